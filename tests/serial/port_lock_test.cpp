// A device that another collection holds: SerialOpen must leave it exactly as that collection
// has it (its settings, its waiting input) and report it as a device that does not open; and
// a port this process holds keeps every other open descriptor of the device from taking it.
// "Another collection" is a second open descriptor of the same device holding the lock, as
// another process would; the lock binds whoever holds the descriptor, root included.
#include "serial_fixture.hpp"

#include "handles.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

namespace {

// An open descriptor of the device at `path`, locked as a collection holds its port.
UniqueFd hold_device(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
    if (fd) {
        EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    }
    return fd;
}

// Whether another descriptor of `path` could take the device now.
bool device_free(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// Settings another collection may run the line with: 2400 bit/s, two stop bits.
termios other_collection_settings(const termios& from) {
    termios t = from;
    t.c_cflag = CS7 | CREAD | CLOCAL | CSTOPB | PARENB;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
    return t;
}

class PortLock : public SerialTest {};

TEST_F(PortLock, DeviceHeldElsewhereDoesNotOpenAndKeepsItsSettingsAndInput) {
    const UniqueFd other = hold_device(pty[0].slave_path());
    ASSERT_TRUE(other);
    pty[0].set_slave_settings(other_collection_settings(pty[0].slave_settings()));
    const termios theirs = pty[0].slave_settings(); // as far as a pseudo-terminal keeps them
    ASSERT_FALSE(same_settings(theirs, base_settings()));
    pty[0].write_master("e\r\nSAMP"); // the other collection's reply, not read yet
    ASSERT_TRUE(pty[0].wait_slave_input(7, 2000));

    EXPECT_EQ(SerialOpen(0), -2);
    EXPECT_EQ(FindFD(0), -1);
    EXPECT_TRUE(same_settings(pty[0].slave_settings(), theirs));
    EXPECT_EQ(pty[0].slave_input_pending(), 7u) << "the other collection's input was flushed";
    // Nothing of this process keeps the device: the holder's lock is still the only one.
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(PortLock, OpensOnceTheOtherHolderHasLetGo) {
    {
        const UniqueFd other = hold_device(pty[0].slave_path());
        ASSERT_EQ(SerialOpen(0), -2);
    }
    const int fd = open_port(0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FindFD(0), fd);
    EXPECT_TRUE(same_settings(pty[0].slave_settings(), base_settings()));
}

TEST_F(PortLock, OpenPortKeepsTheDeviceUntilItIsClosed) {
    ASSERT_GE(open_port(0), 0);
    EXPECT_FALSE(device_free(pty[0].slave_path()));
    EXPECT_TRUE(device_free(pty[1].slave_path())) << "port 1 was taken along";
    // The second open of an open port changes nothing, the lock included.
    EXPECT_EQ(SerialOpen(0), -2);
    EXPECT_FALSE(device_free(pty[0].slave_path()));

    ASSERT_EQ(SerialClose(0), 0);
    EXPECT_TRUE(device_free(pty[0].slave_path()));
}

TEST_F(PortLock, HeldDeviceLeavesTheOtherPortUsable) {
    const UniqueFd other = hold_device(pty[0].slave_path());
    EXPECT_EQ(SerialOpen(0), -2);
    EXPECT_GE(open_port(1), 0);
}

} // namespace
