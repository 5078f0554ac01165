// The fleet's central library against a private server: connections from client options,
// the refused password options, the states of links and stations, the facts of a table.
#include "child_process.hpp"
#include "fleet_central.hpp"
#include "fleet_facts.hpp"
#include "fleet_files.hpp"
#include "fleet_secret.hpp"
#include "fleet_stations.hpp"
#include "mariadb_server.hpp"
#include "record_rows.hpp"
#include "whole_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The option --no-defaults keeps the machine's own option files out. The client library takes it
// only as the first option, so callers that add options append them at the end.
std::vector<std::string> admin_options() {
    return {"--no-defaults", "--socket=" + test_db().socket, "--user=root"};
}

// True needs both a zero return and a handle that is set, so a call that reports success without a
// connection counts as a failure.
bool connects(const std::vector<std::string>& options, std::string& why) {
    MysqlPtr c;
    return client_connect(options, c, why) == 0 && c;
}

// Client programs accept unambiguous short forms of long options and the prefix --loose-, so a
// check for the exact word --password would miss some of these. Each form is added to options that
// connect without it, and the message is checked too, so that some other connection failure cannot
// pass for the refusal.
TEST(CentralConnect, RefusesEveryFormOfAPasswordOption) {
    for (const char* o :
         {"--password=x", "--passw=x", "--pa=x", "--password", "-px", "-p", "--loose-password=x"}) {
        std::string why;
        std::vector<std::string> options = admin_options();
        options.emplace_back(o);
        EXPECT_FALSE(connects(options, why)) << o;
        EXPECT_NE(why.find("no password on the command line"), std::string::npos) << o;
    }
    // The control: the same options without a password form do connect.
    std::string why;
    EXPECT_TRUE(connects(admin_options(), why)) << why;
}

// The file names a socket that does not exist. The first connection can therefore fail only
// through the file being read, and the second can succeed only if the --socket given beside it
// wins. The process id in the path keeps runs at the same time apart.
TEST(CentralConnect, GivenOptionsWinOverTheOptionFile) {
    const std::string file = "/tmp/fleet-central-test-" + std::to_string(::getpid()) + ".cnf";
    {
        // The inner scope closes the stream, so the text is in the file before the client reads
        // it.
        std::ofstream f(file);
        f << "[client]\nsocket=/nonexistent/sock\nuser=root\n";
    }
    std::string why;
    EXPECT_FALSE(connects({"--defaults-file=" + file}, why));
    EXPECT_TRUE(connects({"--defaults-file=" + file, "--socket=" + test_db().socket}, why)) << why;
    ::unlink(file.c_str());
}

// The value holds both quotes and a backslash. In the empty mode a backslash inside a literal must
// be doubled to survive, while under NO_BACKSLASH_ESCAPES a doubled one would come back as two.
// Reading the literal back through the server shows that it fits the mode in force.
TEST(SqlLiteral, HonoursNoBackslashEscapes) {
    std::string why;
    MysqlPtr c;
    ASSERT_EQ(client_connect(admin_options(), c, why), 0) << why;
    const std::string value = "a'b\\c\"d";
    for (const char* mode :
         {"SET SESSION sql_mode = ''", "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'"}) {
        // The mode belongs to the session, so the literal must be made and selected on this same
        // connection after the mode is set.
        ASSERT_EQ(exec_sql(c.get(), mode, why), 0) << why;
        std::string literal;
        ASSERT_EQ(sql_literal(c.get(), value, literal, why), 0) << why;
        std::vector<SqlRow> rows;
        ASSERT_EQ(query_sql(c.get(), "SELECT " + literal, rows, why), 0) << why;
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0].value_or(""), value) << mode;
    }
}

TEST(ExecSql, ErrorsCarryNoStatementText) {
    std::string why;
    MysqlPtr c;
    ASSERT_EQ(client_connect(admin_options(), c, why), 0) << why;
    EXPECT_EQ(exec_sql(c.get(), "SELECT 'Secret-Pw-123' FROM no_such_table_x", why), 1);
    // The error number stays readable on the connection after the failure, so a caller can still
    // tell the cause although the text is reduced.
    EXPECT_NE(mysql_errno(c.get()), 0u);
    EXPECT_EQ(why.find("Secret-Pw-123"), std::string::npos) << why;
    // For a syntax error the server's own message quotes the statement from the place where
    // parsing stopped, which here takes in the password.
    EXPECT_EQ(exec_sql(c.get(), "SELEC 'Secret-Pw-123'", why), 1);
    EXPECT_EQ(why.find("Secret-Pw-123"), std::string::npos) << why;
    // A value too long for its place: the server's text quotes it.
    EXPECT_EQ(
        exec_secret_sql(c.get(), "SELECT CAST('Secret-Pw-123' AS INT) FROM no_such_table_y", why),
        1);
    EXPECT_EQ(why.find("Secret-Pw-123"), std::string::npos) << why;
}

TEST(StationName, OnlyIdentifiersThatAreNoReservedWord) {
    // The last name is the longest one allowed: 26 letters and 6 digits make 32 characters.
    for (const char* good : {"a", "st1", "north_2", "abcdefghijklmnopqrstuvwxyz012345"}) {
        EXPECT_TRUE(valid_station_name(good)) << good;
    }
    // The last name has 33 characters, one too many. 1e5 would read as a number. Words such as
    // global and session already have a meaning before the dot of a server variable, where a
    // station's name stands too, as in north.replicate_rewrite_db.
    for (const char* bad : {"", "1", "123", "1e5", "_a", "select", "global", "session", "default",
                            "local", "A", "st-1", "st 1", "abcdefghijklmnopqrstuvwxyz0123456"}) {
        EXPECT_FALSE(valid_station_name(bad)) << bad;
    }
}

TEST(LinkStates, RegisteredStationsWithoutLinksAndAnEmptyFleet) {
    std::string why;
    MysqlPtr c;
    ASSERT_EQ(client_connect(admin_options(), c, why), 0) << why;
    std::vector<LinkState> states;
    // A server without the fleet's database is an empty fleet, not an error: the call below
    // returns 0 and no states. The drop also clears what a run that ended early may have left.
    ASSERT_EQ(exec_sql(c.get(), "DROP DATABASE IF EXISTS collector_fleet", why), 0) << why;
    ASSERT_EQ(fleet_link_states(c.get(), states, why), 0) << why;
    EXPECT_TRUE(states.empty());
    ASSERT_EQ(exec_sql(c.get(), "CREATE DATABASE collector_fleet", why), 0) << why;
    ASSERT_EQ(exec_sql(c.get(), "CREATE TABLE collector_fleet.station (name VARCHAR(32))", why), 0)
        << why;
    // Inserted in reverse order, so that ab coming first below shows the states sorted by name.
    ASSERT_EQ(exec_sql(c.get(), "INSERT INTO collector_fleet.station VALUES ('zz'), ('ab')", why),
              0)
        << why;
    ASSERT_EQ(fleet_link_states(c.get(), states, why), 0) << why;
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].name, "ab");
    EXPECT_EQ(states[1].name, "zz");
    EXPECT_TRUE(states[0].registered);
    EXPECT_FALSE(states[0].has_link);
    // Without a link there is no delay to measure; -1 keeps that apart from 0, a link that is up
    // to date.
    EXPECT_EQ(states[0].behind, -1);
    EXPECT_EQ(states[0].error, "no replication link on this server (collector-fleet add ab)");
    ASSERT_EQ(exec_sql(c.get(), "DROP DATABASE collector_fleet", why), 0) << why;
}

TEST(TableFacts, CountsAndTheNewestRowByteForByte) {
    std::string why;
    MysqlPtr c;
    ASSERT_EQ(client_connect(admin_options(), c, why), 0) << why;
    db_clear();
    TableSummary facts;
    ASSERT_EQ(read_table_summary(c.get(), test_db().database, facts, why), 0) << why;
    EXPECT_EQ(facts.rows, 0);
    EXPECT_FALSE(facts.newest);
    // The row inserted last carries the earlier stop date, so the two facts part: the newest row
    // is the one with f2 and 01.01.12, while the greatest stop date is 02.01.12 from the first
    // row. The byte B0 alone is not valid UTF-8 and must come back unchanged, not converted or
    // replaced.
    db_exec("INSERT INTO measurement VALUES (NULL, 'f1', 'a', 'b', 'c', '02.01.12', 'e', 'f', 'g', "
            "'h', 'i', 'j', 'k'), (NULL, CONCAT('f2', X'B0'), 'a', 'b', 'c', '01.01.12', 'e', 'f', "
            "'g', 'h', "
            "'i', 'j', 'k')");
    ASSERT_EQ(read_table_summary(c.get(), test_db().database, facts, why), 0) << why;
    EXPECT_EQ(facts.rows, 2);
    ASSERT_TRUE(facts.newest);
    EXPECT_EQ(facts.newest->filter.view(), "f2\xb0");
    EXPECT_EQ(facts.newest->stopdate.view(), "01.01.12");
    EXPECT_EQ(facts.max_stopdate, "02.01.12");
    // A database that does not exist is an error, not a table with no rows.
    EXPECT_EQ(read_table_summary(c.get(), "no_such_db", facts, why), 1);
    db_clear();
}

} // namespace

namespace {

TEST(NativeHash, IsWhatTheServerMakesOfThePassword) {
    std::string why;
    MysqlPtr c;
    ASSERT_EQ(client_connect(admin_options(), c, why), 0) << why;
    const auto abc = sha1("abc");
    // The first and last of the 20 bytes of the well-known SHA-1 test value for abc.
    EXPECT_EQ(abc[0], 0xa9);
    EXPECT_EQ(abc[19], 0x9d);
    // The 200 characters exceed SHA-1's block of 64 bytes, so the hash has to run over several
    // blocks. The others bring quotes, a backslash and letters of more than one byte.
    for (const std::string& pw :
         std::vector<std::string>{"", "x", "r3pl 'pw' \"x\" \\ #;$(id)", std::string(200, 'z'),
                                  "gr\xc3\xbc\xc3\x9f"
                                  "e-123456"}) {
        std::string literal;
        ASSERT_EQ(sql_literal(c.get(), pw, literal, why), 0) << why;
        std::vector<SqlRow> rows;
        ASSERT_EQ(query_sql(c.get(), "SELECT PASSWORD(" + literal + ")", rows, why), 0) << why;
        const std::string hash = native_password_hash(pw);
        EXPECT_TRUE(valid_native_hash(hash));
        // For an empty password the server's PASSWORD() gives an empty string and no hash, so
        // there is nothing to compare; only the form is checked.
        if (!pw.empty()) {
            EXPECT_EQ(hash, rows[0][0].value_or("")) << pw;
        }
    }
    EXPECT_FALSE(valid_native_hash(""));
    EXPECT_FALSE(valid_native_hash("*abc"));
    EXPECT_EQ(random_password().size(), 32u);
    EXPECT_NE(random_password(), random_password());
}

} // namespace

namespace {

TEST(StationFacts, OnlyValuesOfTheirFormAreTaken) {
    StationFacts facts;
    std::string why;
    // The values come in the order log_bin, format, server id, domain id, strict. 4294967295 is
    // the largest number of 32 bits and must still be taken.
    ASSERT_EQ(parse_station_facts({"1", "ROW", "11", "4294967295", "1"}, facts, why), 0) << why;
    EXPECT_TRUE(facts.log_bin);
    EXPECT_EQ(facts.binlog_format, "ROW");
    EXPECT_EQ(facts.server_id, 11u);
    EXPECT_EQ(facts.domain_id, 4294967295u);
    EXPECT_TRUE(facts.strict);
    // Each row spoils one value of a good answer, and the last one lacks a value. 4294967296 would
    // wrap to 0 in 32 bits, so it must be refused and not cut down.
    const std::vector<std::vector<std::string>> hostile = {
        {"1", "ROW", "11", "5;DROP DATABASE victim_db", "1"},
        {"1", "ROW", "11", "1e5", "1"},
        {"1", "ROW", "11", "-1", "1"},
        {"1", "ROW", "11", "4294967296", "1"},
        {"1", "ROW", "11", "", "1"},
        {"1", "ROW", "11 OR 1=1", "11", "1"},
        {"1", "ROW'", "11", "11", "1"},
        {"yes", "ROW", "11", "11", "1"},
        {"1", "ROW", "11", "11"},
    };
    for (const auto& values : hostile) {
        EXPECT_EQ(parse_station_facts(values, facts, why), 1) << values[3];
        // The message must not repeat the refused text; the semicolon of the first row would give
        // it away.
        EXPECT_EQ(why.find(';'), std::string::npos) << why;
    }
}

TEST(SnapshotPosition, WhereverTheDumpHoldsItAndOnlyGtidsOfTheirForm) {
    std::vector<Gtid> position;
    std::string why;
    // The dump writes the position after its data, far beyond any fixed head.
    const std::string rows(std::size_t{3} * 1024 * 1024, 'x');
    // The same position written twice counts as one. Its two entries belong to the domains 0 and
    // 11, so position[1] is 11-11-4.
    const std::string dump = "-- MariaDB dump\nCREATE TABLE x;\nINSERT INTO x VALUES " + rows +
                             ";\n-- SET GLOBAL gtid_slave_pos='0-1-9,11-11-4';\n"
                             "-- SET GLOBAL gtid_slave_pos='0-1-9,11-11-4';\n-- Dump completed\n";
    ASSERT_EQ(snapshot_position(dump, position, why), 0) << why;
    ASSERT_EQ(position.size(), 2u);
    EXPECT_EQ(gtid_text(position[1]), "11-11-4");
    PrivateDir dir;
    ASSERT_EQ(dir.create(why), 0) << why;
    dir.note("dump.sql");
    // The temporary stream closes at the end of this statement, so the whole dump is in the file
    // before it is read back.
    std::ofstream(dir.path() + "/dump.sql") << dump;
    ASSERT_EQ(snapshot_file_position(dir.path() + "/dump.sql", position, why), 0) << why;
    ASSERT_EQ(position.size(), 2u);
    EXPECT_EQ(gtid_text(position[0]), "0-1-9");
    // A station whose binary log holds nothing yet: an empty position, from the start.
    ASSERT_EQ(snapshot_position("-- SET GLOBAL gtid_slave_pos='';\n", position, why), 0) << why;
    EXPECT_TRUE(position.empty());
    // No position, or two that differ: the snapshot cannot be joined to the log.
    for (const std::string& text :
         {std::string("-- no position here\n") + rows,
          std::string("-- SET GLOBAL gtid_slave_pos='11-11-4';\n-- SET GLOBAL "
                      "gtid_slave_pos='11-11-5';\n"),
          std::string("-- SET GLOBAL gtid_slave_pos='11-11-4'; DROP DATABASE x; --';\n"),
          std::string("-- SET GLOBAL gtid_slave_pos='11-11-x';\n"),
          std::string("-- SET GLOBAL gtid_slave_pos='11--4';\n"),
          std::string("-- SET GLOBAL gtid_slave_pos='11-11-4,';\n"),
          std::string("-- SET GLOBAL gtid_slave_pos='99999999999-1-1';\n")}) {
        // The shortened text keeps the 3 MiB of the first case out of a failure message. In the
        // last case the domain 99999999999 is beyond 32 bits.
        EXPECT_EQ(snapshot_position(text, position, why), 1) << text.substr(0, 80);
        EXPECT_TRUE(position.empty());
    }
    std::ofstream(dir.path() + "/dump.sql") << "-- no position here\n" << rows << "\n";
    EXPECT_EQ(snapshot_file_position(dir.path() + "/dump.sql", position, why), 1);
    EXPECT_NE(why.find("no position"), std::string::npos) << why;
    EXPECT_EQ(snapshot_file_position(dir.path() + "/none.sql", position, why), 1);
}

// The output of the terminal's master side `fd` within `ms` milliseconds, appended to `out`,
// until it holds `until` (empty: until the time is up): true when it does.
bool read_master(int fd, std::string* out, std::string_view until, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        // Looked for before waiting, so text that an earlier call already collected returns at
        // once.
        if (!until.empty() && out->find(until) != std::string::npos) {
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop notice its deadline on a silent terminal.
        if (::poll(&p, 1, 50) > 0) {
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // On Linux, reading the master fails once no process holds the slave side open. That
            // ends the wait early, and the search after the loop still decides the result.
            if (n <= 0) {
                break;
            }
            out->append(buf, static_cast<std::size_t>(n));
        }
    }
    return !until.empty() && out->find(until) != std::string::npos;
}

// A password asked for on the terminal: an answer typed ahead of the prompt is kept, and one
// typed after the prompt is not shown.
TEST(ReadSecret, TheTerminalKeepsWhatWasTypedAheadAndShowsNothingAfterThePrompt) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    // The pipe go holds the child back until the first answer has been typed; the pipe answers
    // brings back what the child read.
    int go[2];
    int answers[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(answers), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The terminal becomes the child's controlling terminal, its /dev/tty.
        ::setsid();
        const int tty = ::open(slave.c_str(), O_RDWR);
        char c = 0;
        // Blocks until the parent sends its byte, so read_secret starts only when the early answer
        // is already waiting in the terminal.
        if (tty < 0 || ::read(go[0], &c, 1) != 1) {
            ::_exit(3);
        }
        for (int i = 0; i < 2; ++i) {
            std::string answer;
            std::string why;
            if (read_secret({"", "password " + std::to_string(i), "a file", false}, answer, why) !=
                0) {
                ::_exit(4);
            }
            answer += '\n';
            (void)write_all(answers[1], answer);
        }
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(answers[1]);
    std::string screen;
    // Typed ahead: echoed as it is typed, as echo is on, and then read as the first answer.
    ASSERT_EQ(::write(master, "early-pw-1\n", 11), 11);
    // Seeing the echo proves that the terminal has taken the line; only then is the child let go.
    EXPECT_TRUE(read_master(master, &screen, "early-pw-1", 3000)) << screen;
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    // The second prompt can appear only after password 0 was answered, and nothing but the early
    // line has been typed so far.
    EXPECT_TRUE(read_master(master, &screen, "password 1: ", 3000))
        << "the answer typed ahead was thrown away: " << screen;
    // The search for a shown password starts here, behind everything that was echoed rightly.
    const std::size_t shown = screen.size();
    // Typed as soon as the prompt is seen, so echo must already be off when the prompt appears.
    ASSERT_EQ(::write(master, "after-prompt-pw-2\n", 18), 18);
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The child ends each answer with a newline, so two newlines mean that both have come.
    while (std::count(got.begin(), got.end(), '\n') < 2 && std::chrono::steady_clock::now() < end) {
        pollfd p{answers[0], POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[64];
            const ssize_t n = ::read(answers[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    // With no text to wait for, this collects output for up to 200 ms more, so that a late echo
    // would still be caught below.
    read_master(master, &screen, "", 200);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(master);
    ::close(go[1]);
    ::close(answers[0]);
    EXPECT_EQ(got, "early-pw-1\nafter-prompt-pw-2\n");
    EXPECT_EQ(screen.find("after-prompt-pw-2", shown), std::string::npos)
        << "the answer after the prompt was shown: " << screen;
}

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// expected text.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The option file of filters as the fleet writes it: whole, with exactly its mode whatever the
// file-creation mask, and nothing left beside it by a replacement that was never put in place.
TEST(FiltersFile, WholeOrNotAtAllWithItsModeAndNoHiddenFileLeft) {
    PrivateDir dir;
    std::string why;
    ASSERT_EQ(dir.create(why), 0) << why;
    const std::string target = dir.path() + "/filters.cnf";
    dir.note("filters.cnf");
    std::ofstream(target) << "old\n";
    // Under this mask a file created with 0644 would end up as 0600, so the mode checked below
    // must have been set explicitly. The mask holds for the whole process and is put back after
    // the call.
    const mode_t mask = ::umask(077);
    const std::vector<Station> stations = {{"north", "10.0.0.11", 3306, "collector", 11, {}}};
    ASSERT_EQ(write_filters(target, stations, why), 0) << why;
    ::umask(mask);
    EXPECT_EQ(file_text(target), filters_text(stations));
    EXPECT_NE(file_text(target).find("north.replicate_rewrite_db = collector->station_north\n"),
              std::string::npos);
    // In this pattern an underscore stands for any one character, so it is escaped to match only
    // itself; the percent sign takes in every table. The pattern names the database as it is
    // called after the rewrite.
    EXPECT_NE(file_text(target).find("north.replicate_wild_do_table = station\\_north.%\n"),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    {
        // Written but never put in place: leaving the scope must remove the prepared file and
        // leave the target as it was.
        PendingFile prepared;
        ASSERT_EQ(prepared.create(target, 0644, why), 0) << why;
        ASSERT_EQ(prepared.write("never\n", why), 0) << why;
    }
    EXPECT_EQ(file_text(target), filters_text(stations));
    EXPECT_EQ(write_filters(dir.path() + "/no/such/folder/f.cnf", stations, why), 1);
    std::size_t files = 0;
    // The iterator lists hidden names too, so a leftover beside filters.cnf would raise the count
    // above 1.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

} // namespace
