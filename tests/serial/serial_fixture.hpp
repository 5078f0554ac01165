// Shared by the serial tests: two fresh pseudo-terminals mapped to ports 0 and 1, and
// helpers for comparing terminal settings. The module's table is process-wide, so every test
// leaves both ports closed.
#pragma once

#include "device_override.hpp"
#include "port_table.hpp"
#include "pty_pair.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>

class SerialTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(pty[0].master(), 0);
        ASSERT_GE(pty[1].master(), 0);
        set_serial_device_path(0, pty[0].slave_path());
        set_serial_device_path(1, pty[1].slave_path());
    }
    void TearDown() override {
        SerialClose(0);
        SerialClose(1);
        clear_serial_device_paths();
    }

    // Opens `port`, failing the test when that does not give a descriptor.
    static int open_port(int port) {
        const int fd = SerialOpen(port);
        EXPECT_GE(fd, 0) << "SerialOpen(" << port << ")";
        return fd;
    }

    PtyPair pty[2];
};

// The settings SerialOpen builds: all zero but these.
inline termios base_settings() {
    termios t{};
    t.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    return t;
}

// Field-by-field equality (the record has padding, so no memcmp).
inline ::testing::AssertionResult same_settings(const termios& a, const termios& b) {
    auto differ = [](const char* field, unsigned long x, unsigned long y) {
        return ::testing::AssertionFailure()
               << field << " differs: 0" << std::oct << x << " vs 0" << y << std::dec;
    };
    if (a.c_iflag != b.c_iflag) {
        return differ("c_iflag", a.c_iflag, b.c_iflag);
    }
    if (a.c_oflag != b.c_oflag) {
        return differ("c_oflag", a.c_oflag, b.c_oflag);
    }
    if (a.c_cflag != b.c_cflag) {
        return differ("c_cflag", a.c_cflag, b.c_cflag);
    }
    if (a.c_lflag != b.c_lflag) {
        return differ("c_lflag", a.c_lflag, b.c_lflag);
    }
    if (a.c_line != b.c_line) {
        return differ("c_line", a.c_line, b.c_line);
    }
    for (int i = 0; i < NCCS; ++i) {
        if (a.c_cc[i] != b.c_cc[i]) {
            return ::testing::AssertionFailure()
                   << "c_cc[" << i << "] differs: " << int{a.c_cc[i]} << " vs " << int{b.c_cc[i]};
        }
    }
    if (cfgetispeed(&a) != cfgetispeed(&b) || cfgetospeed(&a) != cfgetospeed(&b)) {
        return differ("speed", cfgetospeed(&a), cfgetospeed(&b));
    }
    return ::testing::AssertionSuccess();
}

inline bool nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}
