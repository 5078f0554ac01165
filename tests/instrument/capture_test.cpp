// The request and capture against a pseudo-terminal, with the instrument played on its master
// side by a thread that waits for the request and then answers on a script of timed writes.
// Every request takes at least the two-second pause, so the cases run as separate tests that
// ctest can run side by side.
#include "capture.hpp"
#include "device_override.hpp"
#include "port_table.hpp"
#include "pty_pair.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using namespace std::string_literals;

// One write of the instrument, `after_ms` after it received the request.
struct Step {
    int after_ms;
    std::string bytes;
};

struct Exchange {
    int result = -1;
    std::string request;  // what the instrument received
    termios at_request{}; // the line settings when the request arrived
    std::string reply;    // the text in sResult afterwards
    bool port_open = false;
};

class Capture : public ::testing::Test {
  protected:
    void SetUp() override {
        sResult().fill('\0');
        set_serial_device_path(0, pty.slave_path());
    }
    void TearDown() override {
        SerialClose(0);
        clear_serial_device_paths();
    }

    // Runs one call of RS_transmit while the instrument thread plays `script`.
    Exchange exchange(const std::vector<Step>& script, int mode = 0, int speed = 9600,
                      int parity = 0, int databits = 8, int stopbits = 1) {
        Exchange ex;
        std::thread instrument([&] {
            ex.request = pty.read_master(mode == 0 ? 5000 : 500);
            ex.at_request = pty.slave_settings();
            const auto received = std::chrono::steady_clock::now();
            for (const Step& step : script) {
                std::this_thread::sleep_until(received + milliseconds(step.after_ms));
                pty.write_master(step.bytes);
            }
        });
        ex.result = RS_transmit(0, speed, parity, databits, stopbits, mode);
        ex.port_open = FindFD(0) >= 0;
        instrument.join();
        ex.reply = sResult().data();
        return ex;
    }

    PtyPair pty;
};

struct ReplyCase {
    const char* name;
    std::vector<Step> script;
    int result;
    std::string text; // sResult afterwards
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

// The capture's window opens 2 s after the request and stays open for more than one second
// after that. The script's times count from when the instrument has taken the request (about
// 0.1 s after it came), so writes up to 2300 ms land inside the window even on a slow machine.
const ReplyCase reply_cases[] = {
    {"AllWaitingAfterThePause", {{0, "e\r\nA1;2.5m3/h;-- o\r\n"}}, 0, "e\r\nA1;2.5m3/h;-- o"},
    {"MarkerReadWithFurtherCharacters", {{0, "e1;2o;3;4o"}}, 0, "e1;2o"},
    {"JustEO", {{0, "eo"}}, 0, "eo"},
    {"BeginsWithR", {{0, "r1;2;o\r\n"}}, 0, "r1;2;o"},
    {"UppercaseE", {{0, "E1;2;o"}}, 1, "E1;2;o"},
    {"Space", {{0, " e1;o"}}, 1, " e1;o"},
    {"LineEnd", {{0, "\ne1;o"}}, 1, "\ne1;o"},
    {"OtherLetterWithMarkerInTheSameRead", {{0, "xo"}}, 1, "xo"},
    {"NoReply", {}, 1, ""},
    {"NoMarkerUntilTheWindowCloses", {{0, "e12O34;"}, {2200, "56"}}, 0, "e12O34;56"},
    {"ZeroByteEndsTheRead", {{0, "e12\0xyzo"s}}, 0, "e12"},
    {"ZeroByteThenFurtherReads", {{0, "e12\0xy"s}, {2300, "34o"}}, 0, "e1234o"},
    {"SlowReplyWithGaps",
     {{0, "e"},
      {2000, "1"},
      {2040, "2"},
      {2080, "3"},
      {2120, "4"},
      {2160, ";"},
      {2200, "5"},
      {2240, "6"},
      {2280, "o"}},
     0,
     "e1234;56o"},
};

class CaptureReply : public Capture, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(CaptureReply, EndsAsTheReplyDemands) {
    const ReplyCase& c = GetParam();
    const Exchange ex = exchange(c.script);
    EXPECT_EQ(ex.request, "e");
    EXPECT_EQ(ex.result, c.result);
    EXPECT_EQ(ex.reply, c.text);
    // Closed after a captured reply, left open after a failed one.
    EXPECT_EQ(ex.port_open, c.result != 0);
}

INSTANTIATE_TEST_SUITE_P(Replies, CaptureReply, ::testing::ValuesIn(reply_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Capture, OverlongReplyStaysOneTextOf1999Characters) {
    // The end marker lies beyond what fits, so the window ends the capture.
    const std::string reply = "e" + std::string(4998, 'x') + "o";
    const Exchange ex = exchange({{0, reply}});
    EXPECT_EQ(ex.result, 0);
    EXPECT_EQ(ex.reply, reply.substr(0, 1999));
    EXPECT_EQ(sResult()[1999], '\0');
    EXPECT_FALSE(ex.port_open);
}

TEST_F(Capture, RequestGoesOutWithTheConfiguredLineSettings) {
    const Exchange ex = exchange({{0, "eo"}}, 0, 2400, 1, 8, 2);
    EXPECT_EQ(ex.result, 0);
    EXPECT_EQ(cfgetospeed(&ex.at_request), B2400);
    EXPECT_EQ(cfgetispeed(&ex.at_request), B2400);
    EXPECT_NE(ex.at_request.c_cflag & PARODD, 0u);
    EXPECT_NE(ex.at_request.c_iflag & INPCK, 0u);
    EXPECT_NE(ex.at_request.c_cflag & CSTOPB, 0u);
    // The close put back what the port had before the open: no odd parity.
    EXPECT_EQ(pty.slave_settings().c_cflag & PARODD, 0u);
}

class CaptureSetUp : public Capture, public ::testing::WithParamInterface<int> {};

TEST_P(CaptureSetUp, SendsNothingAndLeavesThePortSetUp) {
    const Exchange ex = exchange({}, GetParam(), 2400, 1, 8, 2);
    EXPECT_EQ(ex.result, 0);
    EXPECT_EQ(ex.request, "");
    ASSERT_TRUE(ex.port_open);
    const termios t = pty.slave_settings();
    EXPECT_EQ(cfgetospeed(&t), B2400);
    EXPECT_NE(t.c_cflag & PARODD, 0u);
    EXPECT_NE(t.c_iflag & INPCK, 0u);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(ex.reply, "");
}

INSTANTIATE_TEST_SUITE_P(Modes, CaptureSetUp, ::testing::Values(1, 2, -1));

TEST_F(Capture, LaterCallReopensAPortLeftOpen) {
    ASSERT_EQ(RS_transmit(0, 2400, 1, 8, 2, 1), 0);
    const int first = FindFD(0);
    ASSERT_GE(first, 0);
    // Parity code 0 clears the parity enable only; odd parity goes only with a fresh open.
    ASSERT_EQ(RS_transmit(0, 9600, 0, 8, 1, 1), 0);
    ASSERT_GE(FindFD(0), 0);
    const termios t = pty.slave_settings();
    EXPECT_EQ(t.c_cflag & PARODD, 0u);
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(cfgetospeed(&t), B9600);

    // And a request after a set-up works as usual.
    const Exchange ex = exchange({{0, "e1o"}});
    EXPECT_EQ(ex.result, 0);
    EXPECT_EQ(ex.reply, "e1o");
}

TEST_F(Capture, PortThatCannotBeOpened) {
    set_serial_device_path(0, "/nonexistent/ttyM0");
    EXPECT_EQ(RS_transmit(0, 9600, 0, 8, 1, 0), 1);
    EXPECT_STREQ(sResult().data(), "");
    EXPECT_EQ(RS_transmit(0, 9600, 0, 8, 1, 1), 0);
    EXPECT_EQ(FindFD(0), -1);
}

} // namespace
