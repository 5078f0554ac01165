// Line speed and framing on pseudo-terminals.
#include "serial_fixture.hpp"

#include "line_settings.hpp"
#include "port_io.hpp"

#include <climits>
#include <cstdint>
#include <vector>

namespace {

// `request` has the unsigned type that the cases hand to SerialSetSpeed, so a negative number
// turns into a very large one and ends at the top speed. `code` is the termios constant expected
// for both directions.
struct SpeedCase {
    std::uint32_t request;
    speed_t code;
};

// Requests around the edges of the table, and past its end.
const SpeedCase speed_cases[] = {
    {0, B50},
    {1, B50},
    {50, B50},
    {51, B75},
    {134, B134},
    {135, B150},
    {9600, B9600},
    {9601, B19200},
    {576001, B921600},
    {921600, B921600},
    {921601, B921600},
    {UINT32_MAX, B921600},
    // A negative configured speed, as the caller converts it.
    {static_cast<std::uint32_t>(-9600), B921600},
    {static_cast<std::uint32_t>(INT_MIN), B921600},
};

// Every listed speed, in order; a request of exactly a listed speed selects it, one above it
// the next.
const SpeedCase listed[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600},
};

// The bits of c_cflag that the framing cases compare. CSIZE is a field of several bits, so the
// whole field has to be masked for CS5 to CS8 to be told apart. The input check INPCK lies in
// c_iflag and is compared on its own.
constexpr tcflag_t framing_flags = PARENB | PARODD | CSTOPB | CSIZE;

} // namespace

// All requests run on one open port, so each has to replace the speed left by the one before. The
// module's record and the device are both read back, because a change that stopped at the record
// would not reach the line.
TEST_F(SerialTest, SpeedRequestsSelectTheSmallestListedSpeedNotBelow) {
    ASSERT_GE(open_port(0), 0);
    std::vector<SpeedCase> cases(std::begin(speed_cases), std::end(speed_cases));
    for (std::size_t i = 0; i < std::size(listed); ++i) {
        cases.push_back(listed[i]);
        // The last entry has no successor, so only its exact request is added and listed[i + 1]
        // stays inside the array. Entry 0 gives {50, B50} and {51, B75}; a request past 921600 is
        // among the fixed cases above.
        if (i + 1 < std::size(listed)) {
            cases.push_back({listed[i].request + 1, listed[i + 1].code});
        }
    }
    for (const SpeedCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "request " << c.request);
        ASSERT_EQ(SerialSetSpeed(0, c.request), 0);
        const termios& work = *SerialWorkingSettings(0);
        EXPECT_EQ(cfgetispeed(&work), c.code);
        EXPECT_EQ(cfgetospeed(&work), c.code);
        const termios dev = pty[0].slave_settings();
        EXPECT_EQ(cfgetispeed(&dev), c.code);
        EXPECT_EQ(cfgetospeed(&dev), c.code);
    }
}

TEST_F(SerialTest, SpeedChangesNothingButTheSpeed) {
    ASSERT_GE(open_port(0), 0);
    ASSERT_EQ(SerialSetParam(0, 1, 7, 2), 0);
    // A copy, because the working settings are edited in place by the next call; a reference would
    // follow the speed change and the comparison would prove nothing.
    const termios framed = *SerialWorkingSettings(0);
    ASSERT_EQ(SerialSetSpeed(0, 19200), 0);
    termios expected = framed;
    cfsetispeed(&expected, B19200);
    cfsetospeed(&expected, B19200);
    EXPECT_TRUE(same_settings(*SerialWorkingSettings(0), expected));

    // The other order gives the same settings.
    ASSERT_EQ(SerialClose(0), 0);
    // Reopening starts again from the base settings, so the second order does not inherit the
    // parity, stop bits or speed of the first.
    ASSERT_GE(open_port(0), 0);
    ASSERT_EQ(SerialSetSpeed(0, 19200), 0);
    ASSERT_EQ(SerialSetParam(0, 1, 7, 2), 0);
    EXPECT_TRUE(same_settings(*SerialWorkingSettings(0), expected));
}

namespace {

// The codes given to SerialSetParam after the port, in its order. They are not plain quantities: a
// stop-bit code of 0 leaves the choice to parity codes 3 and 4, and a code outside its set leaves
// its field as it was.
struct Framing {
    int parity;
    int databits;
    int stopbits;
};

// `cflag` covers just the bits in framing_flags. `inpck` is separate because it depends on the
// calls before: odd parity sets it and parity 0 clears it, while even parity leaves it as found.
struct FramingCase {
    const char* what;
    std::vector<Framing> calls; // in order, after an open
    tcflag_t cflag;             // the framing bits expected in c_cflag
    bool inpck;
};

// A traced case: {1, 7, 2} sets PARENB, PARODD, CSTOPB, CS7 and the input check; {0, 0, 0} after
// it clears PARENB and the check, and leaves PARODD, CSTOPB and CS7. In {4, 8, 1} parity 4 asks
// for two stop bits, but stop-bit code 1 decides and leaves one.
const FramingCase framing_cases[] = {
    {"parity 0", {{0, 8, 1}}, CS8, false},
    {"odd, 7 data bits, 1 stop bit", {{1, 7, 1}}, PARENB | PARODD | CS7, true},
    {"even", {{2, 8, 1}}, PARENB | CS8, false},
    {"parity 3 alone: 1 stop bit", {{3, 8, 0}}, CS8, false},
    {"parity 4 alone: 2 stop bits", {{4, 8, 0}}, CSTOPB | CS8, false},
    {"stop-bit code 1 wins over parity 4", {{4, 8, 1}}, CS8, false},
    {"stop-bit code 2 wins over parity 3", {{3, 8, 2}}, CSTOPB | CS8, false},
    {"5 data bits", {{0, 5, 1}}, CS5, false},
    {"6 data bits", {{0, 6, 1}}, CS6, false},
    {"data-bit code 0 leaves 8", {{0, 0, 1}}, CS8, false},
    {"data-bit code 9 leaves 8", {{0, 9, 1}}, CS8, false},
    {"codes outside every set change nothing", {{5, 4, 0}}, CS8, false},
    {"negative codes change nothing", {{-1, -1, -1}}, CS8, false},
    {"extreme codes change nothing", {{INT_MIN, INT_MAX, INT_MIN}}, CS8, false},
    // Edits build on each other until the next open.
    {"odd then even keeps the input check", {{1, 8, 1}, {2, 8, 1}}, PARENB | CS8, true},
    {"7 data bits then code 0 keeps 7", {{0, 7, 1}, {0, 0, 1}}, CS7, false},
    {"parity 5 keeps odd parity", {{1, 8, 1}, {5, 8, 1}}, PARENB | PARODD | CS8, true},
    {"parity -1 keeps even parity", {{2, 8, 1}, {-1, 8, 1}}, PARENB | CS8, false},
    {"parity 3 leaves the odd flag and the check", {{1, 8, 1}, {3, 8, 0}}, PARODD | CS8, true},
    {"parity 0 clears the check, not the odd flag",
     {{1, 7, 2}, {0, 0, 0}},
     PARODD | CSTOPB | CS7,
     false},
    {"stop-bit code 3 keeps 2 stop bits", {{0, 8, 2}, {0, 8, 3}}, CSTOPB | CS8, false},
    {"parity 0 keeps 2 stop bits", {{4, 8, 0}, {0, 8, 0}}, CSTOPB | CS8, false},
    {"parity 3 clears 2 stop bits", {{0, 8, 2}, {3, 8, 0}}, CS8, false},
};

} // namespace

TEST_F(SerialTest, FramingCodesFollowTheirTables) {
    for (const FramingCase& c : framing_cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(open_port(0), 0);
        for (const Framing& f : c.calls) {
            ASSERT_EQ(SerialSetParam(0, f.parity, f.databits, f.stopbits), 0);
        }
        const termios& work = *SerialWorkingSettings(0);
        EXPECT_EQ(work.c_cflag & framing_flags, c.cflag) << std::oct << work.c_cflag;
        EXPECT_EQ((work.c_iflag & INPCK) != 0, c.inpck);

        // Nothing but the framing flags differs from the base settings.
        termios rest = work;
        const termios base = base_settings();
        // Puts the base's framing bits in place of the tested ones, so a whole-struct comparison
        // shows a stray change in another field. Clearing INPCK below works because the base
        // settings have it off.
        rest.c_cflag = (rest.c_cflag & ~framing_flags) | (base.c_cflag & framing_flags);
        rest.c_iflag &= ~static_cast<tcflag_t>(INPCK);
        EXPECT_TRUE(same_settings(rest, base));

        // Applied to the device: the pseudo-terminal keeps all but the data bits and the
        // parity enable.
        const termios dev = pty[0].slave_settings();
        EXPECT_EQ(dev.c_cflag & (PARODD | CSTOPB), c.cflag & (PARODD | CSTOPB));
        EXPECT_EQ((dev.c_iflag & INPCK) != 0, c.inpck);
        // Without this close the next case could not open the port, and its calls would build on
        // this case's edits.
        ASSERT_EQ(SerialClose(0), 0);
    }
}

TEST_F(SerialTest, SetParamDiscardsPendingInputSetSpeedDoesNot) {
    ASSERT_GE(open_port(0), 0);
    pty[0].write_master("abc");
    // The bytes must be in the slave's queue before the settings change; if they came later, their
    // presence would not show that the speed change spared them.
    ASSERT_TRUE(pty[0].wait_slave_input(3, 5000));

    ASSERT_EQ(SerialSetSpeed(0, 19200), 0);
    EXPECT_EQ(SerialDataInInputQueue(0), 3);

    // Codes outside their sets still flush and apply.
    ASSERT_EQ(SerialSetParam(0, 9, 0, 0), 0);
    EXPECT_EQ(SerialDataInInputQueue(0), 0);
    EXPECT_EQ(pty[0].slave_input_pending(), 0u);
}

TEST_F(SerialTest, LineSettingsOnClosedPortChangeNothing) {
    ASSERT_GE(open_port(0), 0);
    ASSERT_EQ(SerialSetParam(0, 1, 7, 2), 0);
    ASSERT_EQ(SerialClose(0), 0);
    // The record can still be read after the close. Both snapshots are taken after it, since the
    // close itself puts the device's earlier settings back.
    const termios work = *SerialWorkingSettings(0);
    const termios dev = pty[0].slave_settings();
    pty[0].write_master("xy");
    ASSERT_TRUE(pty[0].wait_slave_input(2, 5000));

    // Port 0 was opened and closed, port 1 was never opened; both must refuse. The arguments
    // differ from the 1, 7, 2 set above, so an edit made despite the -1 would show in the record.
    EXPECT_EQ(SerialSetSpeed(0, 115200), -1);
    EXPECT_EQ(SerialSetParam(0, 2, 5, 1), -1);
    EXPECT_EQ(SerialSetSpeed(1, 115200), -1);
    EXPECT_EQ(SerialSetParam(1, 2, 5, 1), -1);

    EXPECT_TRUE(same_settings(*SerialWorkingSettings(0), work));
    EXPECT_TRUE(same_settings(pty[0].slave_settings(), dev));
    EXPECT_EQ(pty[0].slave_input_pending(), 2u) << "no flush on a closed port";
}
