// How collector-check reads the timer's and the last collection's state, against
// `systemctl show` answers as a booted systemd gives them (the system stage checks the same
// lines on a real one).
#include "station_checks.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// The answer of a timer with nothing wrong. The cases about the service reuse it, so that a
// difference in their result can come only from the service text.
const std::string kTimerActive = "LoadState=loaded\n"
                                 "UnitFileState=enabled\n"
                                 "ActiveState=active\n"
                                 "NextElapseUSecRealtime=Sat 2026-12-19 06:15:00 UTC\n";
// A collection that has ended well reads ActiveState=inactive, so inactive alone is no fault for
// the service, while for the timer it is (see TimerStopped).
const std::string kServiceSucceeded = "Result=success\n"
                                      "ExecMainStatus=0\n"
                                      "ExecMainStartTimestamp=Sat 2026-12-19 06:00:00 UTC\n"
                                      "ExecMainExitTimestamp=Sat 2026-12-19 06:00:03 UTC\n"
                                      "ActiveState=inactive\n";

// One pair of systemctl answers and what systemd_lines has to make of it.
struct StateCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    std::string timer;
    std::string service;
    // Compared as a prefix: a case can stop before the text it does not care about, as "ok
    // timer" does.
    std::string timer_line;   // the beginning of the timer's line
    std::string service_line; // the beginning of the last collection's line
    // 1 when either line is a FAIL, otherwise 0. Two skip lines also give 0, as in NoAnswer.
    int result;
};

// GoogleTest finds this by the argument's type and prints the case's name in messages, instead of
// the bytes of the struct.
void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

class SystemdState : public ::testing::TestWithParam<StateCase> {};

// Splits the output at its first newline: what stands before it is the timer's line, and what
// follows must begin with the last collection's line.
TEST_P(SystemdState, GivesTheTimerAndTheLastCollection) {
    const auto& c = GetParam();
    std::string out;
    EXPECT_EQ(systemd_lines(c.timer, c.service, out), c.result) << out;
    const auto end = out.find('\n');
    // Has to be an ASSERT. With no newline, end + 1 would wrap round to 0 and the next check would
    // compare the first line again; on empty output, back() below would be undefined.
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_TRUE(out.substr(0, end).starts_with(c.timer_line)) << out;
    EXPECT_TRUE(out.substr(end + 1).starts_with(c.service_line)) << out;
    EXPECT_EQ(out.back(), '\n');
}

// The cases differ from a good station in one respect each, apart from NoAnswer. NoCollectionYet
// and FailedBeforeRunBegan both have empty timestamps and ExecMainStatus=0; only Result and
// ActiveState tell a machine that has just started from a start that failed. OneRunning has a
// start time but no exit time, which must not read as a failure.
INSTANTIATE_TEST_SUITE_P(
    Units, SystemdState,
    ::testing::Values(
        StateCase{
            "AllWell", kTimerActive, kServiceSucceeded,
            "ok   timer collector.timer: enabled and active, next Sat 2026-12-19 06:15:00 UTC",
            "ok   last collection: ended Sat 2026-12-19 06:00:03 UTC with exit status 0", 0},
        StateCase{"TimerNotInstalled",
                  "LoadState=not-found\nUnitFileState=\nActiveState=inactive\n", kServiceSucceeded,
                  "FAIL timer collector.timer: not installed (not-found)",
                  "ok   last collection: ", 1},
        StateCase{"TimerDisabled",
                  "LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\n",
                  kServiceSucceeded, "FAIL timer collector.timer: not enabled (disabled)",
                  "ok   last collection: ", 1},
        StateCase{"TimerStopped", "LoadState=loaded\nUnitFileState=enabled\nActiveState=inactive\n",
                  kServiceSucceeded, "FAIL timer collector.timer: enabled but inactive",
                  "ok   last collection: ", 1},
        StateCase{"NoAnswer", "", "", "skip timer collector.timer: ", "skip last collection: ", 0},
        StateCase{"NoCollectionYet", kTimerActive,
                  "Result=success\nExecMainStatus=0\nExecMainStartTimestamp=\n"
                  "ExecMainExitTimestamp=\nActiveState=inactive\n",
                  "ok   timer", "ok   last collection: none since the machine started", 0},
        StateCase{"OneRunning", kTimerActive,
                  "Result=success\nExecMainStatus=0\n"
                  "ExecMainStartTimestamp=Sat 2026-12-19 06:15:00 UTC\n"
                  "ExecMainExitTimestamp=\nActiveState=activating\n",
                  "ok   timer",
                  "ok   last collection: one is running, started Sat 2026-12-19 06:15:00 UTC", 0},
        StateCase{"FailedWithExit1", kTimerActive,
                  "Result=exit-code\nExecMainStatus=1\n"
                  "ExecMainStartTimestamp=Sat 2026-12-19 06:00:00 UTC\n"
                  "ExecMainExitTimestamp=Sat 2026-12-19 06:00:04 UTC\nActiveState=failed\n",
                  "ok   timer",
                  "FAIL last collection: started Sat 2026-12-19 06:00:00 UTC, ended Sat "
                  "2026-12-19 06:00:04 UTC with exit-code, exit status 1",
                  1},
        StateCase{"StoppedAtItsTimeLimit", kTimerActive,
                  "Result=timeout\nExecMainStatus=15\n"
                  "ExecMainStartTimestamp=Sat 2026-12-19 06:00:00 UTC\n"
                  "ExecMainExitTimestamp=Sat 2026-12-19 06:15:00 UTC\nActiveState=failed\n",
                  "ok   timer", "FAIL last collection: started ", 1},
        StateCase{"FailedBeforeRunBegan", kTimerActive,
                  "Result=resources\nExecMainStatus=0\nExecMainStartTimestamp=\n"
                  "ExecMainExitTimestamp=\nActiveState=failed\n",
                  "ok   timer",
                  "FAIL last collection: the last start failed with resources before run began",
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
