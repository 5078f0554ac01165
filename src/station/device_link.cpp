/*
 * Checks, makes and removes symbolic links on the file system, with no state kept between calls.
 * Making a link runs the check first and acts on its answer: a free path is linked directly, a
 * leftover is swapped by rename. Both making and removing compare the link's present target with
 * the caller's, read through the same readlink helper.
 */
#include "device_link.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

int refuse(std::string* why, std::string reason) {
    if (why != nullptr) {
        *why = std::move(reason);
    }
    return kLinkRefused;
}

std::string errno_text() {
    return std::strerror(errno);
}

} // namespace

std::string device_link_target(const std::string& path) {
    char buf[256];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink adds no terminator and cuts a long target silently, so a full buffer counts as no
    // answer: at most 255 bytes are accepted.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        return {};
    }
    return {buf, static_cast<std::size_t>(n)};
}

int device_link_check(const std::string& path, std::string* why) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report the terminal behind it.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return kLinkFree;
        }
        return refuse(why, path + ": " + errno_text());
    }
    if (!S_ISLNK(st.st_mode)) {
        return refuse(why, path + " exists and is not a pseudo-terminal link; it may be a real "
                                  "serial device, so it is left alone");
    }
    const std::string target = device_link_target(path);
    if (target.rfind("/dev/pts/", 0) != 0) {
        return refuse(why, path + " is a link that points outside /dev/pts/");
    }
    // A live pseudo-terminal behind the link means another run is using it right now.
    if (::stat(target.c_str(), &st) == 0) {
        return refuse(why, path + " links the live pseudo-terminal " + target + "; in use");
    }
    return kLinkLeftover;
}

int device_link_make(const std::string& path, const std::string& target, std::string* why) {
    int state = device_link_check(path, why);
    // Pseudo-terminal numbers are used again: a leftover link may name the very terminal that
    // is to be linked now, which is live because it is ours.
    if (state == kLinkRefused && !target.empty() && device_link_target(path) == target) {
        state = kLinkLeftover;
    }
    if (state == kLinkFree) {
        if (::symlink(target.c_str(), path.c_str()) != 0) {
            return refuse(why, "cannot link " + path + ": " + errno_text());
        }
        return 0;
    }
    if (state != kLinkLeftover) {
        return kLinkRefused;
    }
    // The temporary name lies in the same folder as `path`, since rename cannot cross file
    // systems.
    const std::string temp = path + ".link" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    if (::symlink(target.c_str(), temp.c_str()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        // The text is taken before unlink, which may overwrite errno.
        const std::string reason = "cannot link " + path + ": " + errno_text();
        ::unlink(temp.c_str());
        return refuse(why, reason);
    }
    return 0;
}

int device_link_remove(const std::string& path, const std::string& target) {
    // An empty target must be refused first: device_link_target gives empty for a regular file
    // too, so the two would compare equal and the file would be unlinked.
    if (target.empty() || device_link_target(path) != target || ::unlink(path.c_str()) != 0) {
        return kLinkRefused;
    }
    return 0;
}
