// collector-check on a well-made station and on stations with one fault each: every check
// passes on the first, and each fault gives exactly its own FAIL line with its mend.
#include "mariadb_server.hpp"
#include "pty_pair.hpp"
#include "station_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <grp.h>
#include <memory>
#include <optional>
#include <ostream>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kDevice = "/dev/ttyM0";

// Replaces only the first occurrence of `from`, which must be present: for a text that is not
// found, replace() gets npos and throws std::out_of_range, so a changed table definition cannot
// silently yield an unaltered table.
std::string table_with(std::string sql, const std::string& from, const std::string& to) {
    sql.replace(sql.find(from), from.size(), to);
    return sql;
}

// Lines come without their newline; a last line that lacks one still counts, and empty output
// gives no lines.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The systemd checks look at the units of the machine the tests run on, not at the station
// a test made: where systemd runs without the package, they fail whatever the station.
bool machine_line(const std::string& line) {
    return line.starts_with("FAIL timer collector.timer: ") ||
           line.starts_with("FAIL last collection: ");
}

// The FAIL lines about the station.
std::vector<std::string> fail_lines(const std::string& out) {
    std::vector<std::string> fails;
    for (const auto& line : lines_of(out)) {
        if (line.starts_with("FAIL ") && !machine_line(line)) {
            fails.push_back(line);
        }
    }
    return fails;
}

// The exit status of a check whose station passes every check.
int passing_status(const std::string& out) {
    const auto lines = lines_of(out);
    // A FAIL line about the machine makes the program exit with 1 even when the station is in
    // order, so the expected status is worked out from the output itself.
    return std::any_of(lines.begin(), lines.end(), machine_line) ? 1 : 0;
}

// The pattern is tried on one line at a time, so ^ and $ mean the ends of that line and a match
// can't run across two lines. Without an anchor it may match anywhere in the line.
bool has_line(const std::string& out, const std::string& pattern) {
    const std::regex re(pattern);
    for (const auto& line : lines_of(out)) {
        if (std::regex_search(line, re)) {
            return true;
        }
    }
    return false;
}

// Holds a station in good order, whose device is a pseudo-terminal behind the fixed device name.
// The databases are made once for the suite, the pty, link and station anew for each test; a test
// then spoils what it needs to and calls check().
class CheckStation : public ::testing::Test {
  public:
    // Public, like set_device(), because the functions in the Fault table call it from outside the
    // class. Resetting the optional destroys the DeviceLink, which takes the link away while the
    // pty stays open.
    void remove_link() { link.reset(); }

  protected:
    static void SetUpTestSuite() {
        // The suite's set-up runs before the skip in SetUp(), so it needs its own test for root.
        // CheckStationFault inherits this function, so in a process that runs both suites the same
        // databases are asked for twice.
        if (::geteuid() != 0) {
            return;
        }
        make_station_db("station_good", good_table());
        // Without tam the table has 12 of its 13 columns.
        make_station_db("station_no_tam",
                        table_with(good_table(), "`tam` VARCHAR(32) NOT NULL,", ""));
        make_station_db("station_utf8",
                        table_with(good_table(), "CHARSET = latin1 COLLATE = latin1_nopad_bin",
                                   "CHARSET = utf8mb4 COLLATE = utf8mb4_nopad_bin"));
        // The index stays but no longer forbids two rows with the same stop date, so only the
        // uniqueness is missing.
        make_station_db("station_not_unique", table_with(good_table(), "UNIQUE KEY", "KEY"));
    }

    void SetUp() override {
        if (::geteuid() != 0 || station_account().empty()) {
            GTEST_SKIP() << "needs root, to make the service account and link " << kDevice;
        }
        std::string why;
        if (!DeviceLink::can_link(kDevice, &why)) {
            GTEST_SKIP() << why;
        }
        station = std::make_unique<Station>("station_good");
        // Owner and mode are set on the pty slave itself, since those of the link's target decide
        // who can open the device. Mode 0660 with group dialout lets the service account in
        // through its group.
        set_device("dialout", 0660);
        link.emplace(kDevice, pty.slave_path());
        ASSERT_TRUE(link->ok()) << link->error();
    }

  public:
    // Gives the slave to root and the named group. A failed assertion here leaves only this
    // function, not the test that called it.
    void set_device(const char* group_name, mode_t mode) const {
        const group* g = ::getgrnam(group_name);
        ASSERT_NE(g, nullptr) << group_name;
        ASSERT_EQ(::chown(pty.slave_path().c_str(), 0, g->gr_gid), 0);
        ASSERT_EQ(::chmod(pty.slave_path().c_str(), mode), 0);
    }

  protected:
    // Runs the program as the test's own user, which is root once SetUp() has not skipped, and
    // names the account to check with -u.
    ProcessResult check() const {
        return station->start(collector_check_binary(),
                              {"-c", station->config(), "-u", station_account()});
    }

    // Members are destroyed in reverse order: the station goes first, then the link, and the pty
    // last, so the link is removed while the terminal it points at still exists.
    PtyPair pty;
    std::optional<DeviceLink> link;
    std::unique_ptr<Station> station;
};

// Beyond the status, this pins the text of the passing lines and shows that the check has no side
// effects: nothing exported, no event log created, the settings unchanged and no row in the table.
TEST_F(CheckStation, WellMadeStationPassesEveryCheckAndIsLeftAsItWas) {
    const std::string config_before = read_file(station->config());
    const ProcessResult r = check();
    EXPECT_EQ(r.exit_status, passing_status(r.out)) << r.out << r.err;
    EXPECT_EQ(fail_lines(r.out), std::vector<std::string>{}) << r.out;
    // Each line must begin with a known five-character tag or with seven blanks, which mark a
    // continuation such as a quoted log line. A new kind of line therefore fails here until it is
    // added.
    for (const auto& line : lines_of(r.out)) {
        EXPECT_TRUE(line.starts_with("ok   ") || line.starts_with("skip ") ||
                    line.starts_with("       ") || machine_line(line))
            << line;
    }
    // The name goes into the patterns as it is, so it must not hold characters with a meaning in a
    // regular expression.
    const std::string a = station_account();
    // The plain literals are wrapped in std::string because the elements of a braced list in a
    // range-for must all have one type, and those joined with the account name are already
    // strings.
    for (const std::string& pattern :
         {"^ok   account " + a + ": the checks run as " + a + " \\(groups .*dialout",
          std::string("^ok   settings .*/port\\.cfg: read as ") + a,
          std::string("^ok   device /dev/ttyM0 \\(COMPORT = 1\\): character device .*"
                      "group dialout, mode 0660; ") +
              a + " can open it",
          std::string("^ok   database station_good as collector: reachable"),
          std::string("^ok   table measurement: 13 columns, stopdate at index 5"),
          std::string("^ok   table measurement character set: columns 1 to 12 take every "
                      "byte \\(latin1\\)"),
          std::string("^ok   table measurement unique stop date: unique index"),
          std::string("^ok   table measurement rights: "),
          "^ok   export folder .*/out \\(SAVEDATA\\): " + a + " can write it",
          "^ok   hand-off folder .*/send \\(SENDDATA\\): " + a + " can write it",
          "^ok   log folder .*/log \\(LOGPATH\\): " + a + " can write it",
          std::string("^ok   event log .*/log/run\\.log: no file yet")}) {
        EXPECT_TRUE(has_line(r.out, pattern)) << pattern << "\n" << r.out;
    }
    // This folder exists only where systemd is the running init. Where it is missing both checks
    // must be skipped; where it exists their result depends on the machine, so nothing is asserted
    // about them.
    struct stat st {};
    if (::stat("/run/systemd/system", &st) != 0) {
        EXPECT_TRUE(has_line(r.out, "^skip timer collector\\.timer: systemd does not run here"))
            << r.out;
        EXPECT_TRUE(has_line(r.out, "^skip last collection: ")) << r.out;
    }
    // Nothing made or changed.
    EXPECT_EQ(station->written(), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(station->dir.file("log/run.log")));
    EXPECT_EQ(read_file(station->config()), config_before);
    EXPECT_TRUE(station_rows("station_good").empty());
}

// Here the program is already the account it is told to check, so it has no root rights to give up
// and must still reach the same result.
TEST_F(CheckStation, StartedAsTheServiceAccountChecksTheSame) {
    // The -- ends runuser's own options; the second -u belongs to collector-check.
    const ProcessResult r = station->start("/usr/sbin/runuser",
                                           {"-u", station_account(), "--", collector_check_binary(),
                                            "-c", station->config(), "-u", station_account()});
    EXPECT_EQ(r.exit_status, passing_status(r.out)) << r.out << r.err;
    EXPECT_EQ(fail_lines(r.out), std::vector<std::string>{}) << r.out;
}

// A user that is neither root nor the account can't speak for the account's rights, so the refusal
// must be the single FAIL line and no other check may report.
TEST_F(CheckStation, StartedAsAnotherUserRefusesWithOneFailLine) {
    const ProcessResult r =
        station->start("/usr/sbin/runuser", {"-u", "nobody", "--", collector_check_binary(), "-c",
                                             station->config(), "-u", station_account()});
    // The checks cannot be made at all: wrong use, not a failed check.
    EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
    EXPECT_EQ(fail_lines(r.out).size(), 1U) << r.out;
    EXPECT_TRUE(has_line(r.out, "^FAIL account " + station_account() +
                                    ": started as nobody.*; mend: start it as root"))
        << r.out;
}

// One fault of a station, and the one FAIL line it must give.
struct Fault {
    // Also becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    // Called after SetUp() on a station that passes, so the fault it makes is the only one.
    std::function<void(CheckStation&, Station&)> make;
    std::string fail; // pattern of the FAIL line ("%A" is the account)
};

void PrintTo(const Fault& f, std::ostream* os) {
    *os << f.name;
}

class CheckStationFault : public CheckStation, public ::testing::WithParamInterface<Fault> {};

// The count of FAIL lines matters as much as the text: a fault that also upset a second check
// would give two lines and fail here.
TEST_P(CheckStationFault, GivesItsOneFailLine) {
    const Fault& f = GetParam();
    f.make(*this, *station);
    const ProcessResult r = check();
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    std::string pattern = f.fail;
    // A pattern can hold %A more than once, as the hand-off folder's does for owner and group, so
    // the loop runs until none is left. It searches from the start each time and would not end if
    // the account's name held %A itself.
    for (auto at = pattern.find("%A"); at != std::string::npos; at = pattern.find("%A")) {
        pattern.replace(at, 2, station_account());
    }
    const auto fails = fail_lines(r.out);
    // Fatal, because fails[0] is read next and must exist.
    ASSERT_EQ(fails.size(), 1U) << r.out;
    EXPECT_TRUE(std::regex_search(fails[0], std::regex(pattern))) << pattern << "\n" << fails[0];
}

// Each case pairs a change to the good station with its expected line. The patterns are raw
// strings split over several literals that the compiler joins, so a backslash reaches the regular
// expression as written and a blank at a break must be kept.
INSTANTIATE_TEST_SUITE_P(
    Faults, CheckStationFault,
    ::testing::Values(
        Fault{"DeviceMissing", [](CheckStation& t, Station&) { t.remove_link(); },
              R"(^FAIL device /dev/ttyM0 \(COMPORT = 1\): missing \(No such file or directory\); )"
              R"(mend: load the board's serial driver)"},
        Fault{"DeviceOfAnotherGroup", [](CheckStation& t, Station&) { t.set_device("tty", 0620); },
              R"(^FAIL device /dev/ttyM0 \(COMPORT = 1\): %A cannot open /dev/ttyM0 -> /dev/pts/)"
              R"(\d+ for reading and writing \(owner root, group tty, mode 0620\); mend: give the )"
              R"(device the group dialout)"},
        Fault{"DeviceForbiddenToTheGroup",
              [](CheckStation& t, Station&) { t.set_device("dialout", 0600); },
              R"(^FAIL device .*group dialout, mode 0600\); mend: let the group read and write )"
              R"(it: chmod g\+rw /dev/ttyM0)"},
        Fault{"WrongPassword",
              [](CheckStation&, Station& s) { s.write_config("LOCAL_PASS = wrong\n"); },
              R"(^FAIL database station_good as collector: cannot connect \(Access denied for )"
              R"(user 'collector'@'localhost'.*\); mend: set LOCAL_PASS in port\.cfg)"},
        Fault{"MissingColumn",
              [](CheckStation&, Station& s) {
                  // The settings written by SetUp() still name station_good, so base is changed
                  // first and the file written again after it.
                  s.base = "station_no_tam";
                  s.write_config();
              },
              R"(^FAIL table measurement: no column tam .*; mend: load the table from )"
              R"(/usr/share/collector/schema\.sql)"},
        Fault{
            "ColumnsNotTakingEveryByte",
            [](CheckStation&, Station& s) {
                s.base = "station_utf8";
                s.write_config();
            },
            R"(^FAIL table measurement character set: not every byte is a character in )"
            R"(column filter \(utf8mb4\), flowrate \(utf8mb4\).*cloggedfilter \(utf8mb4\).*; )"
            R"(mend: convert the table, keeping its rows, as the database's administrator: mysql )"
            R"(station_utf8 < /usr/share/collector/convert-table\.sql$)"},
        Fault{"StopDateNotUnique",
              [](CheckStation&, Station& s) {
                  s.base = "station_not_unique";
                  s.write_config();
              },
              R"(^FAIL table measurement unique stop date: no unique index on stopdate alone.*; )"
              R"(mend: convert the table, .*: mysql station_not_unique < )"
              R"(/usr/share/collector/convert-table\.sql)"},
        Fault{"ExportFolderNotWritableForTheAccount",
              [](CheckStation&, Station& s) {
                  // With root as owner and mode 0755 the account falls under the last digit, 5,
                  // which is read and search without write.
                  ASSERT_EQ(::chown(s.dir.file("out").c_str(), 0, 0), 0);
              },
              R"(^FAIL export folder .*/out \(SAVEDATA\): %A cannot write it \(owner root, group )"
              R"(root, mode 0755\); mend: chown %A .*/out$)"},
        Fault{"HandOffFolderMissing",
              [](CheckStation&, Station& s) { ASSERT_EQ(::rmdir(s.dir.file("send").c_str()), 0); },
              R"(^FAIL hand-off folder .*/send \(SENDDATA\): missing .*; mend: install -d -o %A )"
              R"(-g %A .*/send$)"},
        // SENDDATA naming a file is the copy's own name: its folder is what must be writable.
        Fault{"HandOffFileInAFolderTheAccountCannotWrite",
              [](CheckStation&, Station& s) {
                  // rmdir removes only an empty folder, and it must go first because the file made
                  // next takes the same name.
                  ASSERT_EQ(::rmdir(s.dir.file("send").c_str()), 0);
                  write_file(s.dir.file("send"), "an earlier copy");
                  // The folder above now belongs to root with mode 0755: the account can still
                  // enter it and reach its settings, but can't create or replace a file in it.
                  // That leaves the hand-off copy as the one thing that fails.
                  ASSERT_EQ(::chown(s.dir.path().c_str(), 0, 0), 0);
                  ASSERT_EQ(::chmod(s.dir.path().c_str(), 0755), 0);
              },
              R"(^FAIL hand-off file .*/send, its folder .* \(SENDDATA\): %A cannot write it )"
              R"(\(owner root, group root, mode 0755\); mend: chown %A )"},
        Fault{"LogFileNotWritableForTheAccount",
              [](CheckStation&, Station& s) {
                  // The file is created by root, and mode 0644 then lets the account read it but
                  // not append.
                  write_file(s.dir.file("log/run.log"), "|00:00:00 2000/01/01|> a line\n");
                  ASSERT_EQ(::chmod(s.dir.file("log/run.log").c_str(), 0644), 0);
              },
              R"(^FAIL event log .*/log/run\.log: %A cannot append to it \(owner root.*; mend: )"
              R"(chown %A )"},
        Fault{"SettingThatSetsNothing",
              [](CheckStation&, Station& s) { s.write_config("LOGPATH=/tmp\n"); },
              R"(^FAIL settings .*/port\.cfg: line \d+ "LOGPATH=/tmp" sets nothing: no blank )"
              R"(between the key and "=".*; mend: correct it in .*/port\.cfg)"},
        Fault{"SettingsUnreadableForTheAccount",
              [](CheckStation&, Station& s) { ASSERT_EQ(::chmod(s.config().c_str(), 0600), 0); },
              R"(^FAIL settings .*/port\.cfg: %A cannot read .*Permission denied; mend: )"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckStation, TableOfTheSchemaPassesTheTableChecks) {
    // The test server's own database holds the table of db/schema.sql.
    station->base = test_db().database;
    station->write_config();
    const ProcessResult r = check();
    EXPECT_EQ(r.exit_status, passing_status(r.out)) << r.out << r.err;
    EXPECT_EQ(fail_lines(r.out), std::vector<std::string>{}) << r.out;
    EXPECT_TRUE(has_line(r.out, "^ok   table measurement character set: columns 1 to 12 take "
                                "every byte \\(latin1\\)"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "^ok   table measurement unique stop date: ")) << r.out;
}

TEST_F(CheckStation, EventLogShowsItsLastLinesEscaped) {
    std::string log;
    for (int i = 1; i <= 7; ++i) {
        log += "|12:00:0" + std::to_string(i) + " 2026/01/01|> line " + std::to_string(i) + "\n";
    }
    // The byte 0xe9 followed by a newline is not valid UTF-8; the output must show it as the four
    // characters \xe9, hence the doubled backslash in the expected text.
    log += "|12:00:08 2026/01/01|> bad byte \xe9\n";
    write_file(station->dir.file("log/run.log"), log);
    const passwd* pw = ::getpwnam(station_account().c_str());
    ASSERT_NE(pw, nullptr);
    // write_file() made the log as root. Without the change of owner the account could not append
    // to it, and the event log check would give a FAIL line.
    ASSERT_EQ(::chown(station->dir.file("log/run.log").c_str(), pw->pw_uid, pw->pw_gid), 0);
    const ProcessResult r = check();
    EXPECT_EQ(r.exit_status, passing_status(r.out)) << r.out;
    const std::string expected = "the last 5 lines:\n"
                                 "       |12:00:04 2026/01/01|> line 4\n"
                                 "       |12:00:05 2026/01/01|> line 5\n"
                                 "       |12:00:06 2026/01/01|> line 6\n"
                                 "       |12:00:07 2026/01/01|> line 7\n"
                                 "       |12:00:08 2026/01/01|> bad byte \\xe9\n";
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
}

} // namespace
