/*
 * Replaces a file's content by writing a hidden neighbour in the same folder and renaming it over
 * the name. The calls run create, then set_mode and write, then commit; write_whole_file runs that
 * chain and stops at the first step that fails. The steps share the folder's descriptor, the
 * hidden file's descriptor and hidden_, which tells the destructor whether a file is left to
 * remove. A failing step returns 1 with its text in `why`.
 */
#include "whole_file.hpp"

#include "child_process.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kSuffixChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string random_suffix() {
    unsigned char bytes[kUnfinishedSuffixLength];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Without randomness the exclusive create still refuses every existing name.
        const auto t =
            static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] =
                static_cast<unsigned char>((t >> (i * 5)) ^ static_cast<unsigned>(::getpid()));
        }
    }
    std::string out;
    for (const unsigned char b : bytes) {
        out += kSuffixChars[b % kSuffixChars.size()];
    }
    return out;
}

// errno is read first and put back last, since building the text may change it. That lets create
// on a path call this twice: the second call still finds the first cause and replaces `why` with a
// text that names the folder.
int failed(std::string& why, const std::string& what) {
    const int error = errno;
    why = what + ": " + std::strerror(error);
    errno = error;
    return 1;
}

} // namespace

// The body runs before the members are destroyed, so own_folder_ is still open when folder_ refers
// to it and unlinkat can use it.
PendingFile::~PendingFile() {
    fd_.reset();
    if (!hidden_.empty()) {
        ::unlinkat(folder_, hidden_.c_str(), 0);
    }
}

int PendingFile::create(int folder, std::string_view name, unsigned int mode, std::string& why) {
    folder_ = folder;
    name_ = std::string(name);
    if (folder_ < 0 || name_.empty() || name_.find('/') != std::string::npos) {
        errno = EINVAL;
        return failed(why, "cannot create a file named '" + name_ + "'");
    }
    // Only a name already taken is worth a new suffix; any other error ends the loop at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string hidden = "." + name_ + "." + random_suffix();
        const int fd =
            ::openat(folder_, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(mode));
        if (fd >= 0) {
            fd_.reset(fd);
            hidden_ = std::move(hidden);
            return 0;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return failed(why, "cannot create a file beside " + name_);
}

int PendingFile::create(const std::string& target, unsigned int mode, std::string& why) {
    const std::string folder = folder_of(target);
    own_folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own_folder_ && errno == EACCES) {
        // A folder that may be written but not read: no sync of it, the file all the same.
        own_folder_.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!own_folder_) {
        return failed(why, "cannot open the folder " + folder);
    }
    if (create(own_folder_.get(), name_of(target), mode, why) != 0) {
        return failed(why, "cannot create a file in " + folder);
    }
    return 0;
}

int PendingFile::set_mode(unsigned int mode, std::string& why) {
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) {
        return failed(why, "cannot set the mode of " + name_);
    }
    return 0;
}

int PendingFile::write(std::string_view bytes, std::string& why) {
    if (!write_all(fd_.get(), bytes)) {
        return failed(why, "cannot write " + name_);
    }
    return 0;
}

int PendingFile::commit(std::string& why) {
    if (!fd_) {
        errno = EBADF;
        return failed(why, "no new content for " + name_);
    }
    struct stat held {};
    struct stat named {};
    if (::fdatasync(fd_.get()) != 0 || ::fstat(fd_.get(), &held) != 0) {
        return failed(why, "cannot write " + name_);
    }
    const bool named_here = ::fstatat(folder_, hidden_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    // Device and inode together identify a file, so a match shows that the hidden name still leads
    // to the file held open here.
    if (!named_here || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        hidden_.clear(); // what has the name now is somebody else's
        if (named_here) {
            errno = ESTALE;
        }
        return failed(why, "cannot put " + name_ + " in place");
    }
    // Released first, so that fd_ does not close the same number again. close can report a late
    // write error; hidden_ is still set then, and the destructor removes the file.
    if (::close(fd_.release()) != 0) {
        return failed(why, "cannot write " + name_);
    }
    // rename replaces the name itself: a link there is replaced, never followed.
    if (::renameat(folder_, hidden_.c_str(), folder_, name_.c_str()) != 0) {
        return failed(why, "cannot put " + name_ + " in place");
    }
    hidden_.clear();
    // A folder opened only as a path cannot be synced; its rename stands all the same.
    (void)::fsync(folder_);
    return 0;
}

int write_whole_file(const std::string& target, std::string_view text, unsigned int mode,
                     std::string& why) {
    PendingFile file;
    if (file.create(target, mode, why) != 0 || file.set_mode(mode, why) != 0 ||
        file.write(text, why) != 0 || file.commit(why) != 0) {
        why = target + ": " + why;
        return 1;
    }
    return 0;
}

// For the name "a.txt" the entry ".a.txt.Ab3dE6gH" fits: 1 + 5 + 1 + 8 = 15 characters, dots at 0
// and 6, the random part from 7 on. The length is compared before anything is indexed, which keeps
// the later positions in range.
bool unfinished_name_of(std::string_view entry, std::string_view name) {
    if (name.empty() || entry.size() != 1 + name.size() + 1 + kUnfinishedSuffixLength ||
        entry[0] != '.' || entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.') {
        return false;
    }
    for (const char c : entry.substr(2 + name.size())) {
        if (kSuffixChars.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}
