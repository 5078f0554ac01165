// The pseudo-terminal fixtures themselves: what the serial tests and the end-to-end tests
// rely on.
#include "device_link.hpp"
#include "pty_pair.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// lstat looks at the link itself, so a dangling link counts as existing; stat would follow it and
// report nothing there. A path that cannot be examined counts as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

// What a program does with the slave outlives its close: the settings it left and the
// bytes it wrote are still there for the test to look at.
TEST(PtyPair, SettingsAndOutputOutliveTheProgramsClose) {
    PtyPair pty;
    {
        // O_NOCTTY keeps the slave from becoming the controlling terminal of the test process. The
        // descriptor closes at the end of this block, before the settings and output are checked.
        UniqueFd fd(::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY));
        ASSERT_TRUE(fd);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd.get(), &t), 0);
        cfsetispeed(&t, B1200);
        cfsetospeed(&t, B1200);
        t.c_cflag |= CSTOPB;
        ASSERT_EQ(::tcsetattr(fd.get(), TCSANOW, &t), 0);
        ASSERT_EQ(::write(fd.get(), "hello", 5), 5);
    }
    const termios after = pty.slave_settings();
    EXPECT_EQ(cfgetospeed(&after), B1200);
    EXPECT_NE(after.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(pty.read_master(5000), "hello");
}

// Carriage return and newline are the bytes a terminal's input translation would alter, and in
// line mode the final "b" would be held back for want of a line end. An echo would come back on
// the master, which the last check expects to be empty.
TEST(PtyPair, MasterBytesArriveUnchangedAndUnechoed) {
    PtyPair pty;
    pty.write_master("a\r\nb");
    ASSERT_TRUE(pty.wait_slave_input(4, 5000));
    UniqueFd fd(::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(fd);
    char buf[8] = {};
    EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "a\r\nb");
    EXPECT_EQ(pty.read_master(200), "");
}

class DeviceLinkTest : public ::testing::Test {
  protected:
    // A skip here also keeps the test body from running, so the tests below can count on being
    // root.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "device links need root";
        }
    }
    TempDir dir;
    PtyPair pty;
};

// Each refused path is tried twice, through can_link and through the constructor, because the
// constructor has to refuse by itself when nobody asked first.
TEST_F(DeviceLinkTest, RefusesAnythingButAFreePathOrALeftoverLink) {
    std::string why;
    EXPECT_TRUE(DeviceLink::can_link(dir.file("free"), &why)) << why;

    const std::string leftover = dir.file("leftover");
    // The target does not exist, and a dangling link into /dev/pts is what counts as a leftover.
    // The later links differ in one point each: `elsewhere` points outside /dev/pts, `in_use` at a
    // live terminal.
    ASSERT_EQ(::symlink("/dev/pts/gone-0", leftover.c_str()), 0);
    EXPECT_TRUE(DeviceLink::can_link(leftover, &why)) << why;

    const std::string plain = dir.file("plain");
    write_file(plain, "x");
    const std::string elsewhere = dir.file("elsewhere");
    ASSERT_EQ(::symlink("/dev/null", elsewhere.c_str()), 0);
    const std::string folder = dir.file("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Has to live until the checks are over: once this terminal is gone, `in_use` would dangle and
    // pass for a leftover.
    PtyPair other;
    const std::string in_use = dir.file("in_use");
    ASSERT_EQ(::symlink(other.slave_path().c_str(), in_use.c_str()), 0);
    for (const std::string& path : {plain, elsewhere, folder, in_use, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        // Emptied for each path, so the message found below belongs to this refusal and not to the
        // one before.
        why.clear();
        EXPECT_FALSE(DeviceLink::can_link(path, &why));
        EXPECT_FALSE(why.empty());
        DeviceLink link(path, pty.slave_path());
        EXPECT_FALSE(link.ok());
    }
    // By now the refused DeviceLink objects have been destroyed too, so this covers both ends:
    // neither the constructor nor the destructor touched what was there.
    EXPECT_EQ(read_file(plain), "x");
    EXPECT_EQ(device_link_target(elsewhere), "/dev/null");
    EXPECT_EQ(device_link_target(in_use), other.slave_path());
}

TEST_F(DeviceLinkTest, LinkReachesThePtyAndGoesAwayAfterwards) {
    const std::string path = dir.file("ttyM0");
    {
        DeviceLink link(path, pty.slave_path());
        ASSERT_TRUE(link.ok()) << link.error();
        EXPECT_EQ(device_link_target(path), pty.slave_path());
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), "e", 1), 1);
        EXPECT_EQ(pty.read_master(5000), "e");
    }
    // The block's end destroyed the link object, and that removes the path.
    EXPECT_FALSE(exists(path));
}

// Pseudo-terminal numbers are used again, so a leftover link may name the terminal that is
// being linked right now: live, but ours.
TEST_F(DeviceLinkTest, TakesOverALeftoverThatNamesItsOwnTerminal) {
    const std::string path = dir.file("ttyM0");
    // The link is live, as `in_use` is in the refusal test, but it names the very terminal passed
    // to DeviceLink, and that makes it acceptable.
    ASSERT_EQ(::symlink(pty.slave_path().c_str(), path.c_str()), 0);
    {
        DeviceLink link(path, pty.slave_path());
        ASSERT_TRUE(link.ok()) << link.error();
        EXPECT_EQ(device_link_target(path), pty.slave_path());
    }
    EXPECT_FALSE(exists(path));
}

TEST_F(DeviceLinkTest, ReplacesALeftoverLinkAndSparesAForeignOne) {
    const std::string path = dir.file("ttyM1");
    ASSERT_EQ(::symlink("/dev/pts/gone-0", path.c_str()), 0);
    {
        DeviceLink link(path, pty.slave_path());
        ASSERT_TRUE(link.ok()) << link.error();
        EXPECT_EQ(device_link_target(path), pty.slave_path());
        // Someone else put their own link there meanwhile: it is not ours to remove.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        // The path now holds a link with another target. The destructor must go by the target and
        // not by the path alone, or it would delete this link when the block ends.
        ASSERT_EQ(::symlink("/dev/pts/gone-1", path.c_str()), 0);
    }
    EXPECT_EQ(device_link_target(path), "/dev/pts/gone-1");
}
