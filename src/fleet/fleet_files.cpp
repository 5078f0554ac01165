#include "fleet_files.hpp"

#include "child_process.hpp"
#include "handles.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string error_text(int error) {
    return std::strerror(error);
}

} // namespace

PreparedFile::~PreparedFile() {
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
    }
}

int PreparedFile::prepare(const std::string& target, std::string_view text, unsigned int mode,
                          std::string* why) {
    std::string temp = folder_of(target) + "/.collector-fleet.XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        *why = "cannot write into " + folder_of(target) + ": " + error_text(errno);
        return 1;
    }
    temp_ = temp;
    target_ = target;
    if (!write_all(fd.get(), text) || ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0 ||
        ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        *why = "cannot write " + temp + ": " + error_text(errno);
        ::unlink(temp_.c_str());
        temp_.clear();
        return 1;
    }
    return 0;
}

int PreparedFile::commit(std::string* why) {
    if (temp_.empty()) {
        *why = "no new text prepared for " + target_;
        return 1;
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        *why = "cannot put the new " + target_ + " in place: " + error_text(errno);
        return 1;
    }
    temp_.clear();
    UniqueFd dir(::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) {
        *why = "cannot sync the folder of " + target_ + ": " + error_text(errno);
        return 1;
    }
    return 0;
}

int replace_file(const std::string& target, std::string_view text, unsigned int mode,
                 std::string* why) {
    PreparedFile file;
    if (file.prepare(target, text, mode, why) != 0) {
        return 1;
    }
    return file.commit(why);
}

PrivateDir::~PrivateDir() {
    if (path_.empty()) {
        return;
    }
    for (const std::string& f : files_) {
        ::unlink((path_ + "/" + f).c_str());
    }
    ::rmdir(path_.c_str());
}

namespace {

constexpr std::string_view kPrivatePrefix = "collector-fleet.";

std::string temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

// The process id in a private folder's name collector-fleet.PID.XXXXXX, or 0.
pid_t owner_of(std::string_view name) {
    if (!name.starts_with(kPrivatePrefix)) {
        return 0;
    }
    name.remove_prefix(kPrivatePrefix.size());
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 9 || name.size() != dot + 7) {
        return 0;
    }
    pid_t pid = 0;
    for (const char c : name.substr(0, dot)) {
        if (c < '0' || c > '9') {
            return 0;
        }
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

} // namespace

int remove_stale_private_dirs() {
    const std::string folder = temp_folder();
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) {
        return 0;
    }
    std::vector<std::string> stale;
    // One thread; readdir_r is deprecated in its favour.
    // cppcheck-suppress readdirCalled
    while (const dirent* e = ::readdir(d)) {
        const pid_t pid = owner_of(e->d_name);
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
            stale.emplace_back(e->d_name);
        }
    }
    ::closedir(d);
    int removed = 0;
    for (const std::string& name : stale) {
        std::string path = folder;
        path += '/';
        path += name;
        struct stat st {};
        // Only a folder of this user's that holds plain files, as PrivateDir makes it.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            continue;
        }
        if (DIR* inner = ::opendir(path.c_str())) {
            // cppcheck-suppress readdirCalled
            while (const dirent* e = ::readdir(inner)) {
                const std::string_view n = e->d_name;
                if (n != "." && n != "..") {
                    ::unlinkat(::dirfd(inner), e->d_name, 0);
                }
            }
            ::closedir(inner);
        }
        if (::rmdir(path.c_str()) == 0) {
            ++removed;
        }
    }
    return removed;
}

int PrivateDir::create(std::string* why) {
    std::string name =
        temp_folder() + "/" + std::string(kPrivatePrefix) + std::to_string(::getpid()) + ".XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) {
        *why = "cannot make a private folder in " + folder_of(name) + ": " + error_text(errno);
        return 1;
    }
    path_ = name;
    return 0;
}
