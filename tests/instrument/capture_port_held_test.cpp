// The dialogue on a device that another collection holds (a second open descriptor with the
// lock, as another process would have it): neither the request nor the closing set-up of this
// run may touch the line: nothing is sent, the other collection's waiting input and its
// settings stay, and the request ends as one without a reply.
#include "capture.hpp"
#include "device_override.hpp"
#include "handles.hpp"
#include "port_table.hpp"
#include "pty_pair.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>

namespace {

class CapturePortHeld : public ::testing::Test {
  protected:
    void SetUp() override {
        sResult().fill('\0');
        set_serial_device_path(0, pty.slave_path());
        other.reset(::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(other) << std::strerror(errno);
        ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);

        // The other collection runs the line at 2400 bit/s, and its reply is waiting.
        termios t = pty.slave_settings();
        cfsetispeed(&t, B2400);
        cfsetospeed(&t, B2400);
        t.c_cflag |= CSTOPB;
        pty.set_slave_settings(t);
        pty.write_master("e\r\nSAMPLER\r\n");
        ASSERT_TRUE(pty.wait_slave_input(12, 2000));
    }
    void TearDown() override {
        SerialClose(0);
        clear_serial_device_paths();
    }

    // The line is as the other collection left it.
    void expect_untouched() {
        const termios t = pty.slave_settings();
        EXPECT_EQ(cfgetospeed(&t), B2400);
        EXPECT_EQ(cfgetispeed(&t), B2400);
        EXPECT_NE(t.c_cflag & CSTOPB, 0u);
        EXPECT_EQ(pty.slave_input_pending(), 12u) << "its input was taken or flushed";
        EXPECT_EQ(pty.read_master(200), "") << "something was sent to its instrument";
        EXPECT_EQ(FindFD(0), -1);
    }

    PtyPair pty;
    UniqueFd other;
};

TEST_F(CapturePortHeld, SetUpLeavesTheOtherCollectionsLineAlone) {
    EXPECT_EQ(RS_transmit(0, 9600, 0, 8, 1, 1), 0);
    expect_untouched();
}

TEST_F(CapturePortHeld, RequestIsAMissingReply) {
    EXPECT_EQ(RS_transmit(0, 9600, 0, 8, 1, 0), 1);
    EXPECT_STREQ(sResult().data(), "");
    expect_untouched();
}

} // namespace
