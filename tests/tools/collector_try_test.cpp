// collector-try against the simulated instrument at /dev/ttyM0: it prints the reply and exactly
// the records that `run` then stores, marks the ones already stored, and leaves the table, the
// folders and the event log as they were.
#include "instrument_report.hpp"
#include "mariadb_server.hpp"
#include "pty_pair.hpp"
#include "sim_process.hpp"
#include "station_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

const char* const kDevice = "/dev/ttyM0";

// A printed text with its escapes undone.
std::string unescaped(const std::string& text) {
    // A backslash before a character without a meaning of its own gives that character, which
    // covers an escaped backslash or quote. A single backslash at the very end is kept as it is.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char e = text[++i];
        if (e == 'r') {
            out += '\r';
        } else if (e == 'n') {
            out += '\n';
        } else if (e == 't') {
            out += '\t';
        } else if (e == 'x' && i + 2 < text.size()) {
            // For the four characters \xe9, i is now 1 at the x, and the bound 3 < 4 ensures two
            // digits; "e9" becomes the byte 0xE9. Digits that are not hexadecimal make stoi throw.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += e;
        }
    }
    return out;
}

// verdicts and records run in parallel: the same index means the same record in both.
struct Trial {
    std::string reply;                 // the reply as printed, escapes undone
    std::vector<std::string> verdicts; // "new", "stored", "repeated" per record
    Rows records;                      // fields in column order
    std::string summary;               // the last line
};

// Reads the output line by line, with in_reply telling the indented lines of the reply from the
// indented fields of a record. A record line ends the reply and opens an empty row, which the
// field lines after it fill in their printed order.
Trial read_trial(const std::string& out) {
    Trial t;
    std::istringstream in(out);
    const std::regex record(R"(^record \d+: stop date ".*" (is new|is already stored|came in )"
                            R"(an earlier record of this reply): run .*$)");
    // The delimiter "re" is needed because the pattern itself contains )" and would end a plain
    // raw string there.
    const std::regex field(R"re(^  [a-z]+ +"(.*)"$)re");
    bool in_reply = false;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (line.starts_with("reply: ")) {
            in_reply = true;
        } else if (std::regex_match(line, m, record)) {
            in_reply = false;
            t.verdicts.emplace_back(m[1] == "is new"              ? "new"
                                    : m[1] == "is already stored" ? "stored"
                                                                  : "repeated");
            t.records.emplace_back();
        } else if (in_reply && line.starts_with("  ")) {
            // Only the two blanks of indentation go. The break between printed lines is not part
            // of the reply, whose own line ends are printed as escapes.
            t.reply += unescaped(line.substr(2));
        } else if (!t.records.empty() && std::regex_match(line, m, field)) {
            t.records.back().push_back(unescaped(m[1]));
        } else {
            in_reply = false;
            // Each line of no other kind replaces the one before, so the last such line remains as
            // the summary.
            t.summary = line;
        }
    }
    return t;
}

// Holds no PtyPair, unlike the checker's fixture: the simulator opens its own terminal and makes
// the link at kDevice itself. The database is made once for the suite and emptied before each
// test.
class TryStation : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() == 0) {
            make_station_db("station_try", good_table());
        }
    }

    void SetUp() override {
        if (::geteuid() != 0 || station_account().empty()) {
            GTEST_SKIP() << "needs root, to make the service account and link " << kDevice;
        }
        std::string why;
        if (!DeviceLink::can_link(kDevice, &why)) {
            GTEST_SKIP() << why;
        }
        // A row left by an earlier test would turn a "new" verdict into "stored".
        db_exec("DELETE FROM station_try.measurement");
        station = std::make_unique<Station>("station_try");
    }

    // The simulated instrument answering with `report`, its terminal open to the account.
    std::unique_ptr<SimProcess> instrument(const std::string& report,
                                           const std::vector<std::string>& options = {}) {
        // The report must be on disk before the simulator is started with its path. The terminal
        // can be opened up only after ready(), when the link that leads to it exists. A simulator
        // that did not get ready is returned all the same, so callers check ready() first.
        write_file(station->dir.file("report.txt"), report);
        auto sim = std::make_unique<SimProcess>(kDevice, station->dir.file("report.txt"), options);
        if (sim->ready()) {
            // readlink adds no terminating zero; the zeroed buffer and the byte held back supply
            // it.
            char target[256] = {};
            EXPECT_GT(::readlink(kDevice, target, sizeof target - 1), 0);
            EXPECT_EQ(::chmod(target, 0666), 0);
        }
        return sim;
    }

    ProcessResult trial() const {
        return station->start(collector_try_binary(),
                              {"-c", station->config(), "-u", station_account()});
    }

    std::unique_ptr<Station> station;
};

// The sample report, a record whose stop date repeats the first one's, and one holding bytes
// that are no printable ASCII.
std::string trial_report() {
    // The two records go in front of the end marker, so they count as part of the reply. Were the
    // marker absent from the sample, insert() would throw.
    std::string report = read_file(sample_report_path());
    const std::string extra =
        "B0001;1.00m3/h;1.0;1.0; 1;1;1;1;1;1h00min;09:00;04.03.12;\r\n"
        "B\xe9\x01\x7f;2.00m3/h;2.0;2.0; 2;2;2;2;2;2h00min;10:00;08.03.12;\r\n";
    report.insert(report.find("--end"), extra);
    return report;
}

TEST_F(TryStation, PrintsTheRecordsRunThenStoresAndChangesNothing) {
    const std::string report = trial_report();
    auto sim = instrument(report, {"--pace", "960"});
    ASSERT_TRUE(sim->ready()) << sim->error();
    // The sample's second record is stored already.
    db_exec("INSERT INTO station_try.measurement (" + record_column_list() +
            ") VALUES ('A0313', "
            "'2.31 ', '1:05:00', '13:05:00', '2012-03-05', '1.013', '1258.6', '20.9', '21.7', "
            "'22.8', '1011', '0 5')");
    // Taken after the insert, so it holds the one stored row and serves both as the "unchanged"
    // state and as the start of what run should leave.
    const Rows before = station_rows("station_try");

    const ProcessResult r = trial();
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    const Trial t = read_trial(r.out);

    // The reply as it came, up to and including the end marker.
    EXPECT_EQ(t.reply, report.substr(0, report.find('o', report.find("--end")) + 1)) << r.out;
    // The first four verdicts are for the sample's own records, the last two for the added ones: 4
    // new, 1 stored and 1 repeated make the 6 of the summary.
    EXPECT_EQ(t.verdicts,
              (std::vector<std::string>{"new", "stored", "new", "new", "repeated", "new"}))
        << r.out;
    ASSERT_EQ(t.records.size(), 6U) << r.out;
    // Shows the table's form beside the instrument's: "2.00m3/h" becomes "2.00", "2h00min" becomes
    // "2:00:00" and "08.03.12" becomes "2012-03-08", while the odd bytes of the first field stay
    // unchanged.
    EXPECT_EQ(t.records[5],
              (std::vector<std::string>{"B\xe9\x01\x7f", "2.00", "2:00:00", "10:00:00",
                                        "2012-03-08", "2.0", "2.0", "2", "2", "2", "2", "02"}));
    EXPECT_EQ(t.summary, "6 complete records, 4 new, 1 already stored, 1 repeated in this "
                         "reply: run stores the new ones and exports the newest row");

    // Nothing stored, written or logged.
    EXPECT_EQ(station_rows("station_try"), before);
    EXPECT_EQ(station->written(), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(station->dir.file("log/run.log")));

    // run, with the same reply, stores exactly the records marked new.
    const ProcessResult collected = station->start(run_binary());
    EXPECT_EQ(collected.exit_status, 0) << collected.err << station->log();
    // The comparison includes the order: the earlier row first, then the new records as the reply
    // gave them.
    Rows expected = before;
    for (std::size_t i = 0; i < t.records.size(); ++i) {
        if (t.verdicts[i] == "new") {
            expected.push_back(t.records[i]);
        }
    }
    EXPECT_EQ(station_rows("station_try"), expected);
    // One request came from the trial and one from run, so neither asked twice.
    EXPECT_EQ(sim->stop(), 2);
}

TEST_F(TryStation, MissingReplyEndsWithOneAsRunDoesAndLogsNothing) {
    auto sim = instrument(read_file(sample_report_path()), {"--silent"});
    ASSERT_TRUE(sim->ready()) << sim->error();
    const ProcessResult r = trial();
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("no reply: nothing had arrived when the capture began\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("record "), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(station->dir.file("log/run.log")));
    EXPECT_TRUE(station_rows("station_try").empty());
    // The request did reach the simulator, so it was the answer that was missing.
    EXPECT_EQ(sim->stop(), 1);
}

// Upper-case "E" is refused although "e" is accepted, so the test also shows that case matters.
// The message must quote the character that came.
TEST_F(TryStation, ReplyOfAnotherFirstCharacterIsShownAndRefused) {
    auto sim = instrument(read_file(sample_report_path()), {"--first-char", "E"});
    ASSERT_TRUE(sim->ready()) << sim->error();
    const ProcessResult r = trial();
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("no reply: what came begins with \"E\", not \"e\" or \"r\""),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(file_exists(station->dir.file("log/run.log")));
}

} // namespace
