// Pseudo-terminal fixtures for the serial tests.
//
// PtyPair is a fresh pseudo-terminal: the test plays the instrument on the master side, the
// code under test opens the slave by its path (through set_serial_device_path in unit tests, or
// through a DeviceLink at /dev/ttyM<n> in end-to-end tests). The pair keeps one descriptor of
// the slave open for its whole life: Linux keeps a slave's settings only while some descriptor
// of the pair holds the terminal, and a master whose slave side has no open descriptor reports
// EIO on read, so without it what the program wrote before its close could be lost. The slave
// starts in raw mode (no echo, no line editing), so bytes written to the master before the
// program opens the slave wait in its input queue unchanged and nothing is echoed back.
//
// DeviceLink puts a symbolic link at a fixed device name (/dev/ttyM0, /dev/ttyM1) that points
// at a pty slave, and removes it again. Usage in a test:
//
//     PtyPair pty;
//     std::string why;
//     if (!DeviceLink::can_link("/dev/ttyM0", &why)) {
//         GTEST_SKIP() << why;
//     }
//     DeviceLink link("/dev/ttyM0", pty.slave_path());
//     ASSERT_TRUE(link.ok()) << link.error();
//
// Tests that use DeviceLink are added with collector_device_test (tests/CMakeLists.txt).
#pragma once

#include "handles.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <termios.h>

class PtyPair {
  public:
    // Opens a new pair; a failure aborts the test that creates it (ADD_FAILURE, and the
    // pair's master() is then -1).
    PtyPair();
    PtyPair(PtyPair&&) noexcept = default;
    PtyPair& operator=(PtyPair&&) noexcept = default;
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    ~PtyPair() = default;

    // The master descriptor, non-blocking.
    int master() const { return master_.get(); }
    // The slave's device path, e.g. "/dev/pts/3".
    const std::string& slave_path() const { return slave_path_; }

    // Sends `bytes` to the slave (what the instrument says); waits up to 5 s for room.
    void write_master(std::string_view bytes);
    // What the program wrote to the slave: waits up to `timeout_ms` for the first byte, then
    // takes everything that follows with gaps below 100 ms. Empty when nothing came.
    std::string read_master(int timeout_ms);

    // The slave's current settings (tcgetattr on the pair's own slave descriptor).
    termios slave_settings() const;
    // Applies `settings` to the slave at once (tcsetattr TCSANOW); fails the test on error.
    void set_slave_settings(const termios& settings) const;
    // Received bytes waiting in the slave's input queue (FIONREAD on the slave).
    std::size_t slave_input_pending() const;
    // Waits up to `timeout_ms` until at least `count` bytes wait in the slave's input queue;
    // the master's writes reach that queue asynchronously.
    bool wait_slave_input(std::size_t count, int timeout_ms) const;

  private:
    UniqueFd master_;
    UniqueFd slave_;
    std::string slave_path_;
};

class DeviceLink {
  public:
    // Whether a link may be made at `path`: the process must be root, and the device-link rule
    // (device_link.hpp) must allow it; otherwise `why` tells the reason.
    static bool can_link(const std::string& path, std::string* why);

    // Makes `path` a symbolic link to `target` under the rule (as root only). Check ok();
    // nothing is made when the rule refuses.
    DeviceLink(std::string path, std::string target);
    DeviceLink(DeviceLink&& other) noexcept;
    DeviceLink& operator=(DeviceLink&&) = delete;
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;
    // Removes the link, but only while it still points at our target.
    ~DeviceLink();

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string target_;
    bool ok_ = false;
    std::string error_;
};
