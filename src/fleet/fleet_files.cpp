/*
 * Makes a private folder whose name carries the process id, and clears away such folders once
 * their process is gone. PrivateDir::create records the path only after the folder exists, and the
 * destructor deletes the noted files and then the folder. remove_stale_private_dirs scans the same
 * parent folder, reads the id back out of each name and asks the kernel whether that process still
 * exists, so the name built in create and the one parsed in owner_of must keep the same form.
 */
#include "fleet_files.hpp"

#include "whole_file.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string error_text(int error) {
    return std::strerror(error);
}

} // namespace

PrivateDir::~PrivateDir() {
    // The path stays empty until create has succeeded, so an object that never got a folder
    // removes nothing.
    if (path_.empty()) {
        return;
    }
    // rmdir takes an empty folder only: a file that was never passed to note keeps the folder
    // standing.
    for (const std::string& f : files_) {
        ::unlink((path_ + "/" + f).c_str());
    }
    ::rmdir(path_.c_str());
}

namespace {

constexpr std::string_view kPrivatePrefix = "collector-fleet.";

std::string temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is passed over, so the result does not depend on the working directory.
    return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

// The process id in a private folder's name collector-fleet.PID.XXXXXX, or 0.
pid_t owner_of(std::string_view name) {
    if (!name.starts_with(kPrivatePrefix)) {
        return 0;
    }
    name.remove_prefix(kPrivatePrefix.size());
    const std::size_t dot = name.find('.');
    // For collector-fleet.1234.AbC123 the rest is "1234.AbC123": the dot is at 4 and the size is
    // 11, which is 4 + 7 for the dot and six characters. At most nine digits are taken, so the sum
    // below stays within a 32-bit pid_t.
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
    // Names are gathered first and removed after closedir, so the folder is not changed while it
    // is being read.
    std::vector<std::string> stale;
    // One thread; readdir_r is deprecated in its favour.
    // cppcheck-suppress readdirCalled
    while (const dirent* e = ::readdir(d)) {
        const pid_t pid = owner_of(e->d_name);
        // Signal 0 delivers nothing and just tests for the process. EPERM means that it exists
        // under another user, so ESRCH alone counts as gone. The id must be above 0, because kill
        // takes 0 as the caller's whole process group.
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
        // lstat does not follow a symbolic link, so a link with a matching name fails the folder
        // test.
        struct stat st {};
        // Only a folder of this user's that holds plain files, as PrivateDir makes it.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            continue;
        }
        if (DIR* inner = ::opendir(path.c_str())) {
            // cppcheck-suppress readdirCalled
            while (const dirent* e = ::readdir(inner)) {
                const std::string_view n = e->d_name;
                // With flags 0 unlinkat removes no subfolder; a folder that holds one fails at
                // rmdir below and is not counted.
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

int PrivateDir::create(std::string& why) {
    std::string name =
        temp_folder() + "/" + std::string(kPrivatePrefix) + std::to_string(::getpid()) + ".XXXXXX";
    // mkdtemp replaces the six X in place, so name holds the real path afterwards, and the folder
    // is made with mode 0700.
    if (::mkdtemp(name.data()) == nullptr) {
        why = "cannot make a private folder in " + folder_of(name) + ": " + error_text(errno);
        return 1;
    }
    path_ = name;
    return 0;
}
