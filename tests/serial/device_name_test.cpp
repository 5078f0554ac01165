// The program's own device names: port 0 is /dev/ttyM0, port 1 is /dev/ttyM1. Pseudo-terminals
// are linked at those names for the test, which is skipped when anything else is there.
#include "device_path.hpp"
#include "port_io.hpp"
#include "port_table.hpp"
#include "pty_pair.hpp"

#include <gtest/gtest.h>

TEST(SerialDeviceName, FollowsThePortIndex) {
    EXPECT_EQ(serial_device_path(0), "/dev/ttyM0");
    EXPECT_EQ(serial_device_path(1), "/dev/ttyM1");
}

TEST(SerialDeviceName, PortsOpenTheirFixedDeviceNodes) {
    std::string why;
    for (const char* path : {"/dev/ttyM0", "/dev/ttyM1"}) {
        if (!DeviceLink::can_link(path, &why)) {
            GTEST_SKIP() << why;
        }
    }
    PtyPair pty0;
    PtyPair pty1;
    DeviceLink link0("/dev/ttyM0", pty0.slave_path());
    DeviceLink link1("/dev/ttyM1", pty1.slave_path());
    ASSERT_TRUE(link0.ok()) << link0.error();
    ASSERT_TRUE(link1.ok()) << link1.error();

    ASSERT_GE(SerialOpen(0), 0);
    ASSERT_GE(SerialOpen(1), 0);
    EXPECT_EQ(SerialWrite(0, "0", 1), 1);
    EXPECT_EQ(SerialWrite(1, "1", 1), 1);
    EXPECT_EQ(pty0.read_master(5000), "0");
    EXPECT_EQ(pty1.read_master(5000), "1");
    EXPECT_EQ(SerialClose(0), 0);
    EXPECT_EQ(SerialClose(1), 0);
}
