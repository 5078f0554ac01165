// Owners for operating-system and library handles.
//
// Every descriptor, stream, database handle and spawn attribute the collector takes is held
// by one of these, so it is given back on every path out of the function that took it.
// UniqueFd owns a descriptor; CHandle<T, Release> owns any C handle `T*` that one function
// gives back (FilePtr and SpawnActionsPtr here, MysqlPtr and MysqlResultPtr in
// db_handles.hpp). A result of the release function is dropped: at scope exit
// nobody is left to tell, so a writer that must know whether its data reached a file closes
// the file itself and checks.
#pragma once

#include <cstdio>
#include <memory>
#include <spawn.h>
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

// The deleter of CHandle: hands the pointer to `Release`.
template <auto Release> struct ReleaseWith {
    template <typename T> void operator()(T* handle) const { (void)Release(handle); }
};
// A C handle `T*`, given back with `Release` when it goes out of scope.
template <typename T, auto Release> using CHandle = std::unique_ptr<T, ReleaseWith<Release>>;

// An owned C stream, closed (fclose) when it goes out of scope.
using FilePtr = CHandle<std::FILE, &::fclose>;
// Spawn file actions that posix_spawn_file_actions_init has set up, destroyed at scope end.
using SpawnActionsPtr = CHandle<posix_spawn_file_actions_t, &::posix_spawn_file_actions_destroy>;
