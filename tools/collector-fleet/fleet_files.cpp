/*
 * Replaces a file by writing the new text beside it and renaming that over the target, and keeps a
 * scratch folder for one run. prepare must succeed before commit; temp_ names the file still
 * waiting between them, and the destructor removes whatever it names.
 */
#include "fleet_files.hpp"

#include "child_process.hpp"
#include "handles.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    // Beside the target, since rename cannot cross file systems.
    std::string temp = folder_of(target) + "/.collector-fleet.XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        *why = "cannot write into " + folder_of(target) + ": " + error_text(errno);
        return 1;
    }
    temp_ = temp;
    target_ = target;
    // fchmod sets the mode whatever the umask, where mkostemp gives 0600. The sync comes before
    // the rename, so that the target's name is not moved to text a crash could still lose.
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
    // The target has its new text from here on, so a failed folder sync gives 1 without taking the
    // replacement back.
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
    // rmdir removes only an empty folder, so a file made in it but not passed to note would keep
    // it in place.
    for (const std::string& f : files_) {
        ::unlink((path_ + "/" + f).c_str());
    }
    ::rmdir(path_.c_str());
}

int PrivateDir::create(std::string* why) {
    // A relative TMPDIR is passed over for /tmp.
    const char* tmp = std::getenv("TMPDIR");
    std::string name =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/collector-fleet.XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) {
        *why = "cannot make a private folder in " + folder_of(name) + ": " + error_text(errno);
        return 1;
    }
    path_ = name;
    return 0;
}
