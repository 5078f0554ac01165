// The real `run` program from end to end: the simulated instrument linked at /dev/ttyM0 (or
// /dev/ttyM1), the test suite's own MariaDB server, a port.cfg in a temporary working folder.
// Skipped when not root or when a real device holds one of the two names.
#include "instrument_report.hpp"
#include "mariadb_server.hpp"
#include "process.hpp"
#include "pty_pair.hpp"
#include "sim_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <ostream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

const char* const kPort1 = "/dev/ttyM0";
const char* const kPort2 = "/dev/ttyM1";

const std::regex transmit_line(
    R"(\|\d\d:\d\d:\d\d \d{4}/\d\d/\d\d\|> Transmit > no data is aviable on the port: Error: )"
    R"(cable or comport\n)");

// The sample report's four records as stored, in the table's column order.
const Rows sample_rows = {
    {"A0312", "2.30", "23:59:00", "12:34:00", "2012-03-04", "1.013", "1234.5", "21.4", "22.0",
     "23.1", "1013", "05"},
    {"A0313", "2.31 ", "1:05:00", "13:05:00", "2012-03-05", "1.013", "1258.6", "20.9", "21.7",
     "22.8", "1011", "0 5"},
    {"A0314", "2.29", "24:00:00", "08:15:00", "2012-03-06", "1.012", "1282.7", "19.8", "20.6",
     "21.9", "1009", "12"},
    {"A0315", "2.30", "23:58:00", "08:14:00", "2012-03-07", "1.012", "1306.9", "-1.5", "0.4", "2.2",
     "998", "07"},
};

Rows stored_rows() {
    return db_rows("SELECT " + record_column_list() + " FROM measurement ORDER BY MeasurementId");
}

struct Line {
    int comport = 1;
    int speed = 9600;
    int parity = 0;
    int databits = 8;
    int stopbits = 1;
};

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        for (const char* device : {kPort1, kPort2}) {
            if (!DeviceLink::can_link(device, &why)) {
                GTEST_SKIP() << why;
            }
        }
        db_clear();
        write_config({});
        write_file(dir.file("report.txt"), read_file(sample_report_path()));
    }

    void write_config(const Line& line) {
        const std::string& d = dir.path();
        write_file(dir.file("port.cfg"),
                   "COMPORT = " + std::to_string(line.comport) +
                       "\nSPEEDRATE = " + std::to_string(line.speed) +
                       "\nPARITY_BIT = " + std::to_string(line.parity) +
                       "\nDATABITS = " + std::to_string(line.databits) +
                       "\nSTOP_BIT = " + std::to_string(line.stopbits) + "\nSAVEDATA = " + d +
                       "/out\nSENDDATA = " + d + "/send\nFILENAME = site\nFILEEXTEND = xml\n" +
                       "LOGPATH = " + d + "\nLOGFILENAME = run.log\n" + db_cfg_lines());
        ::mkdir(dir.file("out").c_str(), 0755);
        ::mkdir(dir.file("send").c_str(), 0755);
    }

    ProcessResult collect(std::vector<std::string> args = {}) {
        args.insert(args.begin(), run_binary());
        ProcessOptions options;
        options.cwd = dir.path();
        options.timeout_seconds = 60;
        return run_process(args, options);
    }

    std::string log() const { return read_file(dir.file("run.log")); }

    TempDir dir;
};

#define START_SIM(sim, ...)                                                                        \
    SimProcess sim(__VA_ARGS__);                                                                   \
    ASSERT_TRUE(sim.ready()) << sim.error()

TEST_F(EndToEnd, CompleteReplyIsStoredOnceAndExported) {
    START_SIM(sim, kPort1, dir.file("report.txt"), {"--pace", "960"});
    const ProcessResult first = collect();
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(stored_rows(), sample_rows);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(first.out, "");

    // One export file of the day, holding the newest row, and its copy.
    char day[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(day, sizeof day, "%F", std::localtime(&now));
    const std::string exported = read_file(dir.file("out/site_") + day + ".xml");
    EXPECT_NE(exported.find("<field name=\"stopdate\">2012-03-07</field>"), std::string::npos)
        << exported;
    EXPECT_EQ(exported.find("2012-03-06"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("send/site_") + day + ".xml"), exported);

    const ProcessResult second = collect();
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(stored_rows(), sample_rows);
    EXPECT_EQ(log(), "");
    // Two requests; the set-up after each parse sends nothing.
    EXPECT_EQ(sim.stop(), 2);
}

TEST_F(EndToEnd, ReplyBeginningWithRIsTakenLikeOneWithE) {
    START_SIM(sim, kPort1, dir.file("report.txt"), {"--first-char", "r"});
    const ProcessResult r = collect();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(stored_rows(), sample_rows);
}

struct FailedRequest {
    const char* name;
    std::vector<std::string> options;
};

class EndToEndFailedRequest : public EndToEnd,
                              public ::testing::WithParamInterface<FailedRequest> {};

TEST_P(EndToEndFailedRequest, ExitsOneWithOneTransmitLine) {
    START_SIM(sim, kPort1, dir.file("report.txt"), GetParam().options);
    const ProcessResult r = collect();
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_TRUE(std::regex_match(log(), transmit_line)) << log();
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_EQ(sim.stop(), 1);
}

void PrintTo(const FailedRequest& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Replies, EndToEndFailedRequest,
                         ::testing::Values(FailedRequest{"WrongFirstCharacter",
                                                         {"--first-char", "E"}},
                                           FailedRequest{"Silence", {"--silent"}},
                                           FailedRequest{"AnswerAfterThePause", {"--delay", "3"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, NoEndMarkerWindowClosesAndCompleteRecordsAreStored) {
    START_SIM(sim, kPort1, dir.file("report.txt"), {"--no-end-marker"});
    const ProcessResult r = collect();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(stored_rows(), sample_rows);
    // Only the window ends such a capture: at least 1 s after the 2-second pause.
    EXPECT_GT(r.wall_seconds, 2.9);
}

TEST_F(EndToEnd, SlowPacedReplyRepeatsNoCharacter) {
    // One record at 2400 bit/s, starting shortly before the capture's first read, so that the
    // rest arrives character by character between the reads.
    write_file(dir.file("report.txt"), report_header() + report_record(7) + "o");
    START_SIM(sim, kPort1, dir.file("report.txt"), {"--delay", "1.7", "--pace", "240"});
    const ProcessResult r = collect();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(stored_rows(), Rows{report_row(7)});
}

TEST_F(EndToEnd, OverlongReplyKeepsTheRecordsOfItsFirst1999Characters) {
    const std::string report = report_of(40);
    write_file(dir.file("report.txt"), report);

    // What the capture keeps, and how many complete records its tokens make.
    const std::string kept = report.substr(0, 1999);
    int tokens = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const bool delimiter = kept[i] == '\n' || kept[i] == '\r' || kept[i] == ';';
        const bool starts = !delimiter && (i == 0 || kept[i - 1] == '\n' || kept[i - 1] == '\r' ||
                                           kept[i - 1] == ';');
        tokens += starts ? 1 : 0;
    }
    const int complete = (tokens - 5) / 12;
    // The test's own data: the cut must not fall inside a record's last value.
    ASSERT_NE((tokens - 5) % 12, 0);

    START_SIM(sim, kPort1, dir.file("report.txt"));
    const ProcessResult r = collect();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    Rows expected;
    for (int i = 1; i <= complete; ++i) {
        expected.push_back(report_row(i));
    }
    EXPECT_EQ(stored_rows(), expected);
    EXPECT_EQ(log(), "");
}

TEST_F(EndToEnd, LineSettingsStayOnThePortAfterTheRun) {
    write_config({.comport = 1, .speed = 2400, .parity = 1, .databits = 7, .stopbits = 2});
    START_SIM(sim, kPort1, dir.file("report.txt"));
    const ProcessResult r = collect();
    ASSERT_EQ(r.exit_status, 0) << r.err;

    // The simulator holds the terminal, so what the set-up call applied is still there. A
    // pseudo-terminal keeps no data bits or parity enable; speed, odd parity, the input check
    // and the stop bits it does keep.
    const int fd = ::open(kPort1, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(cfgetospeed(&t), B2400);
    EXPECT_EQ(cfgetispeed(&t), B2400);
    EXPECT_NE(t.c_cflag & PARODD, 0u);
    EXPECT_NE(t.c_iflag & INPCK, 0u);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
}

TEST_F(EndToEnd, SecondPortIsTtyM1) {
    write_config({.comport = 2});
    START_SIM(first, kPort1, dir.file("report.txt"));
    START_SIM(second, kPort2, dir.file("report.txt"));
    const ProcessResult r = collect();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(stored_rows(), sample_rows);
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(second.stop(), 1);
}

TEST_F(EndToEnd, CommandLineArgumentsChangeNothing) {
    START_SIM(sim, kPort1, dir.file("report.txt"));
    const ProcessResult r = collect({"--help", "-c", "other.cfg", "COMPORT = 2"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stored_rows(), sample_rows);
}

} // namespace
