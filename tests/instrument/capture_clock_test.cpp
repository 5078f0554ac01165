// The capture window while the calendar clock steps, as on a board that sets its time from
// the network after boot. The machine's clock is never set: this program defines the
// calendar-time functions of the C library itself (time, gettimeofday, clock_gettime), so that
// every reading of calendar time in this process, the capture's included, is the real one
// plus an offset the test steps during the capture; other clocks pass through unchanged.
#include "capture.hpp"
#include "device_override.hpp"
#include "port_table.hpp"
#include "pty_pair.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <dlfcn.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace {

std::atomic<long> calendar_offset{0}; // seconds added to every calendar reading

using ClockGettime = int (*)(clockid_t, timespec*);

int real_clock_gettime(clockid_t id, timespec* ts) {
#ifdef __USE_TIME_BITS64
    static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "__clock_gettime64"));
#else
    static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
#endif
    return real(id, ts);
}

bool is_calendar(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

} // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept {
    const int rc = real_clock_gettime(id, ts);
    if (rc == 0 && is_calendar(id)) {
        ts->tv_sec += calendar_offset.load();
    }
    return rc;
}

extern "C" int gettimeofday(timeval* tv, void* /*tz*/) noexcept {
    timespec ts{};
    const int rc = clock_gettime(CLOCK_REALTIME, &ts);
    if (rc == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    }
    return rc;
}

extern "C" time_t time(time_t* out) noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out != nullptr) {
        *out = ts.tv_sec;
    }
    return ts.tv_sec;
}

namespace {

using std::chrono::milliseconds;

// What the instrument does `after_ms` after it has taken the request: write `bytes`, or,
// with `step` not 0, step the calendar clock by `step` seconds.
struct Step {
    int after_ms;
    std::string bytes;
    long step = 0;
};

class CaptureClockStep : public ::testing::Test {
  protected:
    void SetUp() override {
        sResult().fill('\0');
        set_serial_device_path(0, pty.slave_path());
    }
    void TearDown() override {
        calendar_offset = 0;
        SerialClose(0);
        clear_serial_device_paths();
    }

    // One request while the instrument plays `script`; the result of RS_transmit.
    int exchange(const std::vector<Step>& script) {
        std::thread instrument([&] {
            if (pty.read_master(5000).empty()) {
                return;
            }
            // The request has been taken about 0.1 s after it came; the capture's window
            // opens at the end of the 2 s pause, so script times from 2100 ms on fall into it.
            const auto received = std::chrono::steady_clock::now();
            for (const Step& s : script) {
                std::this_thread::sleep_until(received + milliseconds(s.after_ms));
                if (s.step != 0) {
                    calendar_offset += s.step;
                } else {
                    pty.write_master(s.bytes);
                }
            }
        });
        const int result = RS_transmit(0, 9600, 0, 8, 1, 0);
        instrument.join();
        return result;
    }

    PtyPair pty;
};

// Checks that the offset reaches what the capture may read the calendar with.
TEST_F(CaptureClockStep, StepMovesEveryCalendarReading) {
    const std::time_t before = std::time(nullptr);
    calendar_offset = -3600;
    EXPECT_LE(std::time(nullptr), before - 3599);
    EXPECT_LE(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()),
              before - 3599);
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    EXPECT_LE(tv.tv_sec, before - 3599);
}

// An hour back in the middle of the window: the window still closes after its one to two
// seconds, before the rest of the reply comes three seconds later.
TEST_F(CaptureClockStep, StepBackDoesNotStretchTheWindow) {
    EXPECT_EQ(exchange({{0, "e1"}, {2150, "", -3600}, {5200, "2o"}}), 0);
    EXPECT_STREQ(sResult().data(), "e1");
    EXPECT_EQ(FindFD(0), -1);
}

// An hour forward right after the window opened: the rest of the reply, well within the
// window, is still captured.
TEST_F(CaptureClockStep, StepForwardDoesNotCutTheReply) {
    EXPECT_EQ(exchange({{0, "e"}, {2000, "1"}, {2150, "", 3600}, {2300, "2o"}}), 0);
    EXPECT_STREQ(sResult().data(), "e12o");
    EXPECT_EQ(FindFD(0), -1);
}

} // namespace
