// The real run program in a temporary working folder.
#include "process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>

namespace {

// Used with regex_match, which must cover the whole text, so a second log line or any stray
// character fails the test.
const std::regex transmit_line(
    R"(\|\d\d:\d\d:\d\d \d{4}/\d\d/\d\d\|> Transmit > no data is aviable on the port: Error: )"
    R"(cable or comport\n)");

// The program finds port.cfg in its working folder, so this choice of folder decides which
// settings it reads.
ProcessOptions in(const TempDir& dir) {
    ProcessOptions o;
    o.cwd = dir.path();
    return o;
}

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool device_exists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

class RunMain : public ::testing::Test {
  protected:
    // A skip returns from here before port.cfg is written, and the test body does not run.
    void SetUp() override {
        if (device_exists("/dev/ttyM1")) {
            GTEST_SKIP() << "/dev/ttyM1 exists; these tests need a port without a device";
        }
        // COMPORT counts from 1, so 2 stands for /dev/ttyM1, the device checked above.
        write_file(dir.file("port.cfg"),
                   "COMPORT = 2\nLOGPATH = " + dir.path() + "\nLOGFILENAME = events.log\n");
    }
    TempDir dir;
};

TEST_F(RunMain, MissingDeviceExitsOneWithOneTransmitLine) {
    const ProcessResult r = run_process({run_binary()}, in(dir));
    EXPECT_EQ(r.exit_status, 1);
    const std::string log = read_file(dir.file("events.log"));
    EXPECT_TRUE(std::regex_match(log, transmit_line)) << log;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(RunMain, ArgumentsAreIgnored) {
    const ProcessResult r = run_process({run_binary(), "--help", "-v", "port.cfg", "x y"}, in(dir));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(std::regex_match(read_file(dir.file("events.log")), transmit_line));
    EXPECT_EQ(r.out, "");
}

// Replaces the fixture's port.cfg with one that names no log. The event line has nowhere to go,
// yet the exit status stays 1 and nothing moves to standard error.
TEST_F(RunMain, NoLogSettingsStillExitsOne) {
    write_file(dir.file("port.cfg"), "COMPORT = 2\n");
    const ProcessResult r = run_process({run_binary()}, in(dir));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "");
}

// Without the fixture no port.cfg is written, and a device at /dev/ttyM1 does not cause a skip.
TEST(RunMainWithoutConfig, MissingPortCfgSaysSoOnStandardErrorAndExitsOne) {
    TempDir dir;
    const ProcessResult r = run_process({run_binary()}, in(dir));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "run: cannot read port.cfg: No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

TEST(RunMainWithoutConfig, UnreadablePortCfgNamesTheReason) {
    TempDir dir;
    ::mkdir(dir.file("port.cfg").c_str(), 0700); // a folder cannot be read as a file
    // A folder fails to read even for root, which taking away read permission would not achieve.
    // Only the start of the message is compared, leaving the system's reason open.
    const ProcessResult r = run_process({run_binary()}, in(dir));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("run: cannot read port.cfg: "), std::string::npos) << r.err;
}

} // namespace
