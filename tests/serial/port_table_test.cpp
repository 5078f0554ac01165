// Port table and lifecycle: open, lookup and close on pseudo-terminals.
#include "serial_fixture.hpp"

#include "line_settings.hpp"
#include "port_io.hpp"
#include "temp_dir.hpp"

#include <climits>
#include <cstdlib>
#include <iostream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The terminal device behind `fd` is the one at `path`.
bool same_device(int fd, const std::string& path) {
    struct stat a {};
    struct stat b {};
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_rdev == b.st_rdev;
}

// Settings unlike the base ones in every field a pseudo-terminal keeps.
termios distinctive_settings(const termios& from) {
    termios t = from;
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | CSTOPB | PARODD | HUPCL;
    t.c_lflag = ICANON | ECHO;
    t.c_cc[VMIN] = 5;
    t.c_cc[VTIME] = 7;
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
    return t;
}

} // namespace

// Runs in a process of its own (re-executed, not forked), so the table is as the program
// starts with it whatever ran before in this binary.
TEST(SerialFreshTable, NoPortOpenAndRecordsZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int failures = 0;
            auto check = [&failures](bool ok, const char* what) {
                if (!ok) {
                    std::cerr << "failed: " << what << "\n";
                    ++failures;
                }
            };
            check(FindFD(0) == -1, "FindFD(0) == -1");
            check(FindFD(1) == -1, "FindFD(1) == -1");
            check(SerialClose(0) == -1, "SerialClose(0) == -1");
            check(SerialClose(1) == -1, "SerialClose(1) == -1");
            // A table that started at 0 would have closed standard input just now.
            check(::fcntl(0, F_GETFD) != -1 || errno != EBADF, "descriptor 0 still open");
            check(same_settings(*SerialWorkingSettings(0), termios{}), "newtio[0] zero");
            check(same_settings(*SerialWorkingSettings(1), termios{}), "newtio[1] zero");
            std::exit(failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SerialTest, OpensEachPortOnItsOwnDevice) {
    const int fd0 = open_port(0);
    const int fd1 = open_port(1);
    ASSERT_GE(fd0, 0);
    ASSERT_GE(fd1, 0);
    EXPECT_NE(fd0, fd1);
    EXPECT_EQ(FindFD(0), fd0);
    EXPECT_EQ(FindFD(1), fd1);
    EXPECT_TRUE(same_device(fd0, pty[0].slave_path()));
    EXPECT_TRUE(same_device(fd1, pty[1].slave_path()));
    // Handed out in blocking mode, and not inherited by the programs the run starts later.
    EXPECT_FALSE(nonblocking(fd0));
    EXPECT_NE(::fcntl(fd0, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(SerialTest, SecondOpenKeepsDescriptorAndLeavesDeviceAlone) {
    const termios before = pty[0].slave_settings();
    const int fd = open_port(0);
    ASSERT_GE(fd, 0);

    // Changed behind the module's back: a second open must neither re-apply the base
    // settings nor save these as the ones to restore.
    termios changed = pty[0].slave_settings();
    cfsetispeed(&changed, B2400);
    cfsetospeed(&changed, B2400);
    pty[0].set_slave_settings(changed);
    changed = pty[0].slave_settings();

    EXPECT_EQ(SerialOpen(0), -2);
    EXPECT_EQ(FindFD(0), fd);
    EXPECT_TRUE(same_settings(pty[0].slave_settings(), changed));
    EXPECT_TRUE(same_settings(*SerialWorkingSettings(0), base_settings()));

    EXPECT_EQ(SerialClose(0), 0);
    EXPECT_TRUE(same_settings(pty[0].slave_settings(), before));
}

TEST_F(SerialTest, MissingDeviceIsRefusedAndTriedAgainLater) {
    TempDir dir;
    set_serial_device_path(0, dir.file("ttyM0"));
    EXPECT_EQ(SerialOpen(0), -2);
    EXPECT_EQ(FindFD(0), -1);
    EXPECT_EQ(SerialClose(0), -1);

    set_serial_device_path(0, pty[0].slave_path());
    EXPECT_GE(open_port(0), 0);
}

TEST_F(SerialTest, OpenAppliesBaseSettingsAndDiscardsEarlierInput) {
    pty[0].write_master("stale bytes");
    ASSERT_TRUE(pty[0].wait_slave_input(11, 5000));

    const int fd = open_port(0);
    ASSERT_GE(fd, 0);

    EXPECT_TRUE(same_settings(*SerialWorkingSettings(0), base_settings()));
    EXPECT_EQ(SerialWorkingSettings(0)->c_cflag, 04275u);

    // A pseudo-terminal reports 8 data bits and no parity whatever it is given; the rest of
    // what it reports is what the module applied.
    const termios dev = pty[0].slave_settings();
    EXPECT_EQ(dev.c_iflag, 0u);
    EXPECT_EQ(dev.c_oflag, 0u);
    EXPECT_EQ(dev.c_lflag, 0u);
    EXPECT_EQ(dev.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB),
              static_cast<tcflag_t>(B9600 | CREAD | CLOCAL));
    EXPECT_EQ(cfgetispeed(&dev), B9600);
    EXPECT_EQ(cfgetospeed(&dev), B9600);
    EXPECT_EQ(dev.c_cc[VMIN], 1);
    EXPECT_EQ(dev.c_cc[VTIME], 0);

    int waiting = -1;
    EXPECT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(pty[0].slave_input_pending(), 0u);
}

TEST_F(SerialTest, CloseRestoresEarlierSettingsAndPortOpensAgain) {
    pty[0].set_slave_settings(distinctive_settings(pty[0].slave_settings()));
    const termios before = pty[0].slave_settings();

    const int fd = open_port(0);
    ASSERT_GE(fd, 0);
    const termios opened = pty[0].slave_settings();
    ASSERT_EQ(cfgetospeed(&opened), B9600);

    EXPECT_EQ(SerialClose(0), 0);
    EXPECT_EQ(FindFD(0), -1);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor still open";
    EXPECT_TRUE(same_settings(pty[0].slave_settings(), before));
    EXPECT_EQ(SerialClose(0), -1);

    EXPECT_GE(open_port(0), 0);
    const termios reopened = pty[0].slave_settings();
    EXPECT_EQ(cfgetospeed(&reopened), B9600);
    // The saved settings are those the close put back.
    EXPECT_EQ(SerialClose(0), 0);
    EXPECT_TRUE(same_settings(pty[0].slave_settings(), before));
}

TEST_F(SerialTest, LineSettingEditsAreGoneAfterReopen) {
    ASSERT_GE(open_port(0), 0);
    ASSERT_EQ(SerialSetParam(0, 1, 7, 2), 0);
    ASSERT_EQ(SerialSetSpeed(0, 115200), 0);
    ASSERT_EQ(SerialClose(0), 0);

    ASSERT_GE(open_port(0), 0);
    EXPECT_TRUE(same_settings(*SerialWorkingSettings(0), base_settings()));
    const termios dev = pty[0].slave_settings();
    EXPECT_EQ(cfgetospeed(&dev), B9600);
    EXPECT_EQ(dev.c_cflag & (PARODD | CSTOPB), 0u);
    EXPECT_EQ(dev.c_iflag, 0u);
}

// A device that is not a terminal opens, and every operation runs on it: the terminal calls
// fail unnoticed, as the port's results do not depend on them.
TEST_F(SerialTest, DeviceThatIsNotATerminalStillOpens) {
    TempDir dir;
    const std::string plain = dir.file("plain");
    write_file(plain, "data");
    for (const std::string& path : {std::string("/dev/null"), plain}) {
        SCOPED_TRACE(path);
        set_serial_device_path(0, path);
        const int fd = SerialOpen(0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(FindFD(0), fd);
        EXPECT_EQ(SerialSetParam(0, 1, 7, 2), 0);
        EXPECT_EQ(SerialSetSpeed(0, 19200), 0);
        EXPECT_EQ(SerialWrite(0, "e", 1), 1);
        EXPECT_EQ(SerialClose(0), 0);
        EXPECT_EQ(FindFD(0), -1);
    }
    set_serial_device_path(0, "/dev/null");
    ASSERT_GE(SerialOpen(0), 0);
    EXPECT_EQ(SerialDataInInputQueue(0), 0) << "a failed query gives 0";
    char buf[4];
    EXPECT_EQ(SerialBlockRead(0, buf, sizeof buf), 0) << "end of input";
}

namespace {

// Every operation on a port index outside the table: refused, nothing touched, even with a
// usable device behind the index.
void expect_out_of_table(int port, const std::string& usable_device) {
    SCOPED_TRACE(port);
    set_serial_device_path(port, usable_device);
    EXPECT_EQ(SerialOpen(port), -2);
    EXPECT_EQ(FindFD(port), -1);
    EXPECT_EQ(SerialClose(port), -1);
    EXPECT_EQ(SerialSetSpeed(port, 50), -1);
    EXPECT_EQ(SerialSetParam(port, 2, 5, 2), -1);
    EXPECT_EQ(SerialWrite(port, "e", 1), -1);
    unsigned char buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(SerialBlockRead(port, buf, sizeof buf), -1);
    EXPECT_EQ(SerialNonBlockRead(port, buf, sizeof buf), -1);
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_EQ(SerialDataInInputQueue(port), -1);
    EXPECT_EQ(SerialWorkingSettings(port), nullptr);
}

} // namespace

TEST_F(SerialTest, IndexOutsideTheTableIsNeverOpenAndTouchesNothing) {
    const int indexes[] = {-1, 2, 3, INT_MIN, INT_MAX};
    for (const int port : indexes) {
        expect_out_of_table(port, pty[0].slave_path());
    }
    EXPECT_EQ(FindFD(0), -1);
    EXPECT_EQ(FindFD(1), -1);

    const int fd0 = open_port(0);
    const int fd1 = open_port(1);
    ASSERT_EQ(SerialSetParam(0, 1, 7, 2), 0);
    const termios work0 = *SerialWorkingSettings(0);
    const termios work1 = *SerialWorkingSettings(1);
    for (const int port : indexes) {
        expect_out_of_table(port, pty[0].slave_path());
    }
    EXPECT_EQ(FindFD(0), fd0);
    EXPECT_EQ(FindFD(1), fd1);
    EXPECT_TRUE(same_settings(*SerialWorkingSettings(0), work0));
    EXPECT_TRUE(same_settings(*SerialWorkingSettings(1), work1));
    EXPECT_EQ(pty[0].read_master(200), "") << "nothing was written to the ports";
}
