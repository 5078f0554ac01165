// Faults around the real `run`: a database that stops mid-report, export, hand-off and log
// folders that cannot be used, a port.cfg that cannot be read, a serial device that goes
// away, and replies that are too long, empty or odd. Every case must end the way
// docs/testing.md states, within its time limit, without a crash, and without losing the row
// stored before it.
// Skipped when not root or when /dev/ttyM0 is a real device.
#include "device_link.hpp"
#include "fault_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class Fault : public FaultWith<FakeInstrument> {
  protected:
    // The day's export file and its copy, both holding the newest row.
    void expect_exported(const std::string& newest_date) {
        const std::string exported = read_file(folder.dir().file("out/") + folder.export_name());
        EXPECT_NE(exported.find("<field name=\"stopdate\">" + newest_date + "</field>"),
                  std::string::npos)
            << exported;
        EXPECT_EQ(read_file(folder.dir().file("send/") + folder.export_name()), exported);
    }
};

// The server stops while the second record of a report is being inserted: the first row
// stays, the insert failure is logged with its three lines, the run ends with 1, nothing
// later is stored and nothing is exported.
class DatabaseStop : public Fault {
  protected:
    void TearDown() override {
        db_start();
        db_exec("DROP TRIGGER IF EXISTS fault_hold_second");
        Fault::TearDown();
    }
};

TEST_F(DatabaseStop, StoppedAfterTheFirstRecordKeepsItAndEndsWithOne) {
    // The second record's insert waits inside the server, so that the stop comes exactly
    // after the first record was stored, whatever the machine's speed.
    db_exec("CREATE TRIGGER fault_hold_second BEFORE INSERT ON measurement FOR EACH ROW "
            "BEGIN IF NEW.stopdate = '" +
            report_stopdate(2) + "' THEN DO SLEEP(120); END IF; END");
    folder.write();
    instrument->answer(report_of(3));
    auto running = std::async(std::launch::async, [this] { return folder.run(240); });

    ASSERT_TRUE(wait_for_session_state("User sleep", std::chrono::seconds(90)))
        << "the second insert never started";
    EXPECT_EQ(new_stopdates(), dates_of(1));
    db_stop();

    const ProcessResult r = running.get();
    EXPECT_TRUE(instrument->finish());
    db_start();
    expect_clean_end(r);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(new_stopdates(), dates_of(1));
    const std::regex lines(kLogStamp + "Write >Failed to add records: Error: [^\n]+\n" + kLogStamp +
                           "Error execute: Database insert\n" + kLogStamp +
                           "Parser > Faild to parser data: Error: data not match\n");
    EXPECT_TRUE(std::regex_match(folder.log(), lines)) << folder.log();
    EXPECT_TRUE(folder.files_in("out").empty());
    EXPECT_TRUE(folder.files_in("send").empty());
}

// The export folder exists but cannot take a file. As root a folder without write bits is
// still writable, so the test then uses /sys, where no file can be created by anybody.
TEST_F(Fault, ExportFolderNotWritableStillStoresAndEndsWithZero) {
    const std::string out = folder.dir().file("out");
    ::chmod(out.c_str(), 0555);
    const bool writable = ::access(out.c_str(), W_OK) == 0;
    folder.set("SAVEDATA", writable ? "/sys" : out);
    folder.write();
    instrument->answer(report_of(2));

    const ProcessResult r = folder.run();
    EXPECT_TRUE(instrument->finish());
    expect_clean_end(r);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(new_stopdates(), dates_of(2));
    EXPECT_EQ(folder.log(), "") << "export failures are not logged";
    EXPECT_FALSE(path_exists("/sys/" + folder.export_name()));
    EXPECT_TRUE(folder.files_in("send").empty()) << "nothing to hand off";
    const std::string path = (writable ? std::string("/sys") : out) + "/" + folder.export_name();
    EXPECT_NE(r.err.find("run: cannot create regular file '" + path + "': "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("cp: cannot stat '" + path + "': No such file or directory\n"),
              std::string::npos)
        << r.err;
    ::chmod(out.c_str(), 0755);
}

TEST_F(Fault, HandOffFolderMissingStillExportsAndEndsWithZero) {
    folder.set("SENDDATA", folder.dir().file("gone/send"));
    folder.write();
    instrument->answer(report_of(2));

    const ProcessResult r = folder.run();
    EXPECT_TRUE(instrument->finish());
    expect_clean_end(r);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(new_stopdates(), dates_of(2));
    EXPECT_EQ(folder.log(), "");
    const std::string exported = read_file(folder.dir().file("out/") + folder.export_name());
    EXPECT_NE(exported.find(report_stopdate(2)), std::string::npos) << exported;
    EXPECT_FALSE(path_exists(folder.dir().file("gone"))) << "the copy made a folder or file";
    // The one trace of the missing copy, in the journal under the service.
    EXPECT_EQ(r.err, "cp: cannot create regular file '" + folder.dir().file("gone/send") +
                         "': No such file or directory\n");
}

TEST_F(Fault, LogFolderMissingFailureStillEndsWithOne) {
    folder.set("LOGPATH", folder.dir().file("nolog"));
    folder.write();
    instrument->answer(""); // the instrument stays silent: a request failure to log

    const ProcessResult r = folder.run();
    EXPECT_TRUE(instrument->finish());
    expect_clean_end(r);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_FALSE(path_exists(folder.dir().file("nolog")));
    EXPECT_TRUE(new_stopdates().empty());
}

// port.cfg that opens but cannot be read (a folder), cannot be opened (a link to itself,
// missing), or is no regular file.
struct BadCfg {
    const char* name;
    void (*make)(const std::string& path);
};

void PrintTo(const BadCfg& c, std::ostream* os) {
    *os << c.name;
}

class PortCfgUnreadable : public Fault, public ::testing::WithParamInterface<BadCfg> {};

TEST_P(PortCfgUnreadable, EndsWithOneAndTouchesNothing) {
    const std::string cfg = folder.dir().file("port.cfg");
    GetParam().make(cfg);

    const ProcessResult r = folder.run();
    expect_clean_end(r);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind("run: cannot read port.cfg: ", 0), 0U) << r.err;
    EXPECT_EQ(instrument->received(300), "") << "the serial port was used";
    EXPECT_TRUE(new_stopdates().empty());
    EXPECT_TRUE(folder.files_in("out").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PortCfgUnreadable,
    ::testing::Values(
        BadCfg{"Folder", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }},
        BadCfg{"LinkLoop",
               [](const std::string& p) { EXPECT_EQ(::symlink(p.c_str(), p.c_str()), 0); }},
        BadCfg{"Missing", [](const std::string&) {}},
        // Neither may hang the run: a FIFO without a writer, an endless device.
        BadCfg{"Fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }},
        BadCfg{"EndlessDevice",
               [](const std::string& p) { EXPECT_EQ(::symlink("/dev/zero", p.c_str()), 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The device name goes away after the request, before the closing set-up: the capture holds
// its descriptor, so the records are stored and exported; the set-up finds no device, which
// does not change the result.
TEST_F(Fault, DeviceVanishesBeforeSetUpStillStoresAndEndsWithZero) {
    folder.write();
    instrument->answer(report_of(3), [](FakeInstrument& i) { i.remove_link(); });

    const ProcessResult r = folder.run();
    EXPECT_TRUE(instrument->finish());
    expect_clean_end(r);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(new_stopdates(), dates_of(3));
    EXPECT_EQ(folder.log(), "");
    expect_exported(report_stopdate(3));
    EXPECT_NE(device_link_target(kDevice), instrument->slave_path()) << "the link came back";
    struct stat st {};
    EXPECT_TRUE(::lstat(kDevice, &st) != 0 || S_ISLNK(st.st_mode))
        << "the set-up made something at the device name";
}

// The pseudo-terminal is closed on both sides right after the request: no reply.
TEST_F(Fault, DeviceUnpluggedDuringCaptureIsARequestFailure) {
    folder.write();
    instrument->answer(report_of(3), [](FakeInstrument& i) { i.unplug(); });

    const ProcessResult r = folder.run();
    EXPECT_TRUE(instrument->finish());
    expect_clean_end(r);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_TRUE(std::regex_match(folder.log(), kTransmitLine)) << folder.log();
    EXPECT_TRUE(new_stopdates().empty());
}

// Replies of odd sizes and contents.
struct OddReply {
    const char* name;
    std::string (*reply)();
    std::size_t length; // characters of the reply, 0 when it does not matter
    int exit_status;
    std::vector<std::string> dates; // new rows (a prefix of them when `at_least`)
    bool at_least;
    bool transmit_line; // the log holds the one Transmit line; otherwise it stays empty
};

void PrintTo(const OddReply& c, std::ostream* os) {
    *os << c.name;
}

// Header, records 1 to 25, then `filler` characters of one more value, so that the first
// `length` characters end exactly with that value.
std::string records_then_filler(std::size_t length) {
    std::string text = report_header();
    for (int i = 1; i <= 25; ++i) {
        text += report_record(i);
    }
    return text + std::string(length - text.size(), 'Z');
}

std::string reply_1999() {
    std::string text = records_then_filler(1997);
    return text + "\no"; // the end marker is the 1999th character: everything is kept
}

std::string reply_5000() {
    // The first 1999 characters end inside a value; what follows never reaches the parser.
    std::string text = records_then_filler(1999) + "\r\n";
    for (int i = 26; text.size() < 4900; ++i) {
        text += report_record(i);
    }
    return text + std::string(4999 - text.size(), 'Y') + "o";
}

std::string reply_delimiters() {
    std::string text = "e";
    while (text.size() < 1998) {
        text += ";\r\n;;";
    }
    text.resize(1998);
    return text + "o";
}

std::string reply_zero_bytes() {
    return std::string(64, '\0');
}

std::string reply_zero_bytes_inside() {
    std::string text = report_header() + report_record(1) + report_record(2);
    text += std::string(3, '\0');
    return text + report_record(3) + report_record(4) + "o";
}

class Replies : public Fault, public ::testing::WithParamInterface<OddReply> {};

TEST_P(Replies, EndAsDocumented) {
    const OddReply& c = GetParam();
    const std::string reply = c.reply();
    if (c.length != 0) {
        ASSERT_EQ(reply.size(), c.length);
    }
    folder.write();
    instrument->answer(reply);

    const ProcessResult r = folder.run();
    EXPECT_TRUE(instrument->finish());
    expect_clean_end(r);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    const std::vector<std::string> dates = new_stopdates();
    if (c.at_least) {
        ASSERT_GE(dates.size(), c.dates.size());
        EXPECT_EQ(std::vector<std::string>(dates.begin(),
                                           dates.begin() + static_cast<long>(c.dates.size())),
                  c.dates);
    } else {
        EXPECT_EQ(dates, c.dates);
    }
    if (c.transmit_line) {
        EXPECT_TRUE(std::regex_match(folder.log(), kTransmitLine)) << folder.log();
    } else {
        EXPECT_EQ(folder.log(), "");
    }
    if (!c.dates.empty() && !c.at_least) {
        expect_exported(c.dates.back());
    } else if (!c.dates.empty()) {
        EXPECT_FALSE(folder.files_in("out").empty()) << "no export after a store";
    } else {
        EXPECT_TRUE(folder.files_in("out").empty()) << "an export without a store";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Replies,
    ::testing::Values(OddReply{"Of1999", reply_1999, 1999, 0, dates_of(25), false, false},
                      OddReply{"Of5000", reply_5000, 5000, 0, dates_of(25), false, false},
                      OddReply{"FullOfDelimiters", reply_delimiters, 1999, 0, {}, false, false},
                      OddReply{"OnlyZeroBytes", reply_zero_bytes, 0, 1, {}, false, true},
                      OddReply{"ZeroBytesInside", reply_zero_bytes_inside, 0, 0, dates_of(2), true,
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
