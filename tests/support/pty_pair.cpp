/*
 * Stands in for a serial device with a pseudo terminal: the test writes and reads at the master,
 * and the other side uses the slave as its port. The constructor sets the slave to raw mode and
 * the master to non-blocking, which the time limits in write_master() and read_master() depend on.
 * DeviceLink is separate: it makes a link at a device path for as long as the object lives, which
 * needs root.
 */
#include "pty_pair.hpp"

#include "device_link.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

std::string errno_text() {
    return std::strerror(errno);
}

// Waits up to `timeout_ms` for `events` on `fd`; true when they came.
bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // A hangup or error without the wanted event counts as not ready.
        return r > 0 && (p.revents & events) != 0;
    }
}

} // namespace

PtyPair::PtyPair() {
    int master = -1;
    int slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << errno_text();
        return;
    }
    master_.reset(master);
    slave_.reset(slave);
    slave_path_ = name;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // A blocking write would hang once the terminal's buffer is full; this way it returns EAGAIN
    // and write_master() can watch its deadline.
    const int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
        ADD_FAILURE() << "master O_NONBLOCK: " << errno_text();
    }
    termios raw{};
    if (::tcgetattr(slave, &raw) != 0) {
        ADD_FAILURE() << "tcgetattr on the slave: " << errno_text();
        return;
    }
    ::cfmakeraw(&raw);
    // A read on the slave waits for at least one byte, with no timer. Raw mode passes line ends
    // and control characters unchanged and echoes nothing back.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    set_slave_settings(raw);
}

void PtyPair::write_master(std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A write may take only part of the text, so the rest is offered again. The deadline covers
    // the whole text but is looked at only when nothing was taken.
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            ADD_FAILURE() << "write to the master: " << errno_text();
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "write to the master: no room for 5 s";
            return;
        }
        wait_for(master_.get(), POLLOUT, 100);
    }
}

std::string PtyPair::read_master(int timeout_ms) {
    std::string got;
    // The full timeout applies to the first bytes only; after each chunk 100 ms of silence ends
    // the reading. With 2000, an answer in pieces 50 ms apart returns about 100 ms after its last
    // piece.
    int wait_ms = timeout_ms;
    while (wait_for(master_.get(), POLLIN, wait_ms)) {
        char buf[4096];
        const ssize_t n = ::read(master_.get(), buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            wait_ms = 100;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    return got;
}

termios PtyPair::slave_settings() const {
    termios t{};
    if (::tcgetattr(slave_.get(), &t) != 0) {
        ADD_FAILURE() << "tcgetattr on the slave: " << errno_text();
    }
    return t;
}

void PtyPair::set_slave_settings(const termios& settings) const {
    if (::tcsetattr(slave_.get(), TCSANOW, &settings) != 0) {
        ADD_FAILURE() << "tcsetattr on the slave: " << errno_text();
    }
}

std::size_t PtyPair::slave_input_pending() const {
    int count = 0;
    // A failed query counts as nothing pending, so wait_slave_input() goes on until its timeout.
    if (::ioctl(slave_.get(), FIONREAD, &count) != 0 || count < 0) {
        return 0;
    }
    return static_cast<std::size_t>(count);
}

bool PtyPair::wait_slave_input(std::size_t count, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // A `count` of 0 is met at once.
    while (slave_input_pending() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool DeviceLink::can_link(const std::string& path, std::string* why) {
    if (::geteuid() != 0) {
        if (why != nullptr) {
            *why = "linking " + path + " needs root";
        }
        return false;
    }
    // Any answer but a refusal counts as possible.
    return device_link_check(path, why) != kLinkRefused;
}

DeviceLink::DeviceLink(std::string path, std::string target)
    : path_(std::move(path)), target_(std::move(target)) {
    if (::geteuid() != 0) {
        error_ = "linking " + path_ + " needs root";
        return;
    }
    ok_ = device_link_make(path_, target_, &error_) == 0;
}

// Taking ok_ from the source leaves one object responsible for removing the link.
DeviceLink::DeviceLink(DeviceLink&& other) noexcept
    : path_(std::move(other.path_)), target_(std::move(other.target_)),
      ok_(std::exchange(other.ok_, false)), error_(std::move(other.error_)) {}

DeviceLink::~DeviceLink() {
    // Without a link made by this object there is nothing to undo, and whatever is at the path
    // stays.
    if (ok_) {
        (void)device_link_remove(path_, target_);
    }
}
