// Owners for operating-system handles.
//
// Every descriptor and stream the collector opens is held by one of these, so
// it is released on every path out of the function that took it.
#pragma once

#include <cstdio>
#include <memory>
#include <unistd.h>
#include <utility>

// A move-only owner of a file descriptor; -1 means "none".
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership and returns the descriptor.
    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct FileCloser {
    // At scope exit nobody is left to tell about a failed close; a writer that must know
    // whether its data reached the file closes it itself and checks.
    void operator()(std::FILE* f) const { (void)std::fclose(f); }
};
// An owned C stream, closed when it goes out of scope.
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
