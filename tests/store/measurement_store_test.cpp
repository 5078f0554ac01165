// The duplicate check, the insert and store_record against the private server.
#include "measurement_store.hpp"
#include "store_fixture.hpp"

#include <chrono>
#include <thread>

namespace {

using Rows = std::vector<std::vector<std::string>>;

// `columns` is taken by value, so the id goes into a copy and the caller's list keeps its twelve
// entries.
std::vector<std::string> with_id(const std::string& id, std::vector<std::string> columns) {
    columns.insert(columns.begin(), id);
    return columns;
}

// Runs the duplicate check alone, without the insert that store_record would add: 1 means the stop
// date was found, 0 that it was not.
int check(const std::string& stopdate) {
    const TestDb& t = test_db();
    return sql_read(stopdate.c_str(), kLocalDbHost, t.database.c_str(), t.user.c_str(),
                    t.password.c_str());
}

// The test user's connections still open on the server; ended connections may take a moment
// to leave the server's list.
long open_user_connections() {
    long n = -1;
    // Polls at most 200 times with 50 ms between, so about 10 seconds, and stops early at zero. If
    // connections remain, the last count is returned and the caller's expectation fails with that
    // number.
    for (int i = 0; i < 200; ++i) {
        const auto r = db_rows("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = " +
                               sql_text(test_db().user));
        n = std::stol(r.at(0).at(0));
        if (n == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return n;
}

class Store : public DbTest {};

TEST_F(Store, NewRecordIsInsertedWithItsTwelveValuesInColumnOrder) {
    const MeasurementRecord a = make_record("2012-03-04", "10:30", "a");
    EXPECT_EQ(store_record(a), 1);
    // An id of 1 requires the numbering to start afresh for each test, not just the rows to be
    // gone.
    EXPECT_EQ(rows(), (Rows{with_id("1", record_columns(a))}));
    EXPECT_EQ(check("2012-03-04"), 1);
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(Store, KnownStopDateIsSkippedWhateverItsStopTime) {
    const MeasurementRecord a = make_record("2012-03-04", "10:30", "a");
    const MeasurementRecord b = make_record("2012-03-05", "10:30", "b");
    ASSERT_EQ(store_record(a), 1);
    EXPECT_EQ(store_record(a), 0);                                       // the same record again
    EXPECT_EQ(store_record(make_record("2012-03-04", "23:59", "c")), 0); // same date, other time
    EXPECT_EQ(store_record(b), 1);
    EXPECT_EQ(store_record(make_record("2012-03-05", "00:00", "d")), 0);
    // Record b gets id 2 although two calls were skipped before it: a known stop date ends at the
    // check and uses up no id.
    EXPECT_EQ(rows(), (Rows{with_id("1", record_columns(a)), with_id("2", record_columns(b))}));
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(Store, QuotesAndBackslashesAreStoredVerbatimAndFoundAgain) {
    const std::vector<std::string> values = {
        "it's",     "say \"hi\"", "back\\slash", "\\'",          "'; DROP TABLE x; --",
        "\\\\\"\\", "%_*?",       "a`b`c",       "x' OR '1'='1", "\\0\\n"};
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i]);
        // The awkward text serves as stop date too, so it has to survive the check's query as well
        // as the insert.
        MeasurementRecord r = make_record(values[i]);
        r.filter = values[i];
        // The index makes this field differ from the filter, for example "it's" and "it's0", so a
        // mix-up of the two columns would show.
        r.cloggedfilter = values[i] + std::to_string(i);
        EXPECT_EQ(store_record(r), 1);
        EXPECT_EQ(check(values[i]), 1);
        const Rows got =
            db_rows("SELECT * FROM `measurement` WHERE `MeasurementId` = " + std::to_string(i + 1));
        // The id i + 1 holds only if each earlier round added exactly one row; "back\slash" at
        // index 2 must be row 3.
        EXPECT_EQ(got, (Rows{with_id(std::to_string(i + 1), record_columns(r))}));
        EXPECT_EQ(store_record(r), 0);
    }
    EXPECT_EQ(rows().size(), values.size());
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(Store, StopDatesDifferingInCaseOrTrailingBlanksAreDifferent) {
    ASSERT_EQ(store_record(make_record("4-Mar-2012")), 1);
    EXPECT_EQ(check("4-MAR-2012"), 0);
    EXPECT_EQ(check("4-Mar-2012 "), 0);
    EXPECT_EQ(check("4-Mar-201"), 0);
    // The insert succeeds only if the table's own key also tells the trailing blank apart, not
    // just the check.
    EXPECT_EQ(store_record(make_record("4-Mar-2012 ")), 1);
    EXPECT_EQ(rows().size(), 2u);
}

// On a table whose collation matches more loosely (and whose stop date is not unique), the
// server's first row may differ from the stop date; only an exact copy counts as stored.
TEST_F(Store, CheckComparesTheServersRowByteForByte) {
    // Called before the first ALTER, so that TearDown rebuilds the table even when an ASSERT
    // leaves the test early.
    changes_table();
    // This collation ignores case and trailing blanks. The key must lose its uniqueness as well,
    // or the server would refuse the last insert of this test as a duplicate.
    db_exec("ALTER TABLE `measurement` MODIFY `stopdate` VARCHAR(32) NOT NULL "
            "COLLATE utf8mb4_general_ci, DROP KEY `measurement_stopdate`, "
            "ADD KEY `measurement_stopdate` (`stopdate`)");
    ASSERT_EQ(store_record(make_record("4-Mar-2012")), 1);
    // Establishes the precondition: the server does return the row for the differing text, so the
    // zeros below can only come from the comparison made after the query.
    ASSERT_EQ(
        db_rows("SELECT COUNT(*) FROM `measurement` WHERE `stopdate` = '4-MAR-2012 '").at(0).at(0),
        "1"); // the server matches it
    EXPECT_EQ(check("4-MAR-2012 "), 0);
    EXPECT_EQ(check("4-MAR-2012"), 0);
    EXPECT_EQ(check("4-Mar-2012"), 1);
    EXPECT_EQ(store_record(make_record("4-MAR-2012")), 1);
}

// Tables that other installations defined: the stop date read from index 5 must be a text.
TEST_F(Store, RowWithoutATextAtIndexFiveIsNoMatch) {
    changes_table();
    db_exec("DROP TABLE `measurement`");
    // Counting from 0, `e` is index 5 and stopdate index 6. The query finds the row by its stop
    // date, but the value at index 5 is NULL.
    db_exec("CREATE TABLE `measurement` (id INT, a TEXT, b TEXT, c TEXT, d TEXT, e TEXT NULL, "
            "stopdate VARCHAR(32))");
    db_exec("INSERT INTO `measurement` VALUES (1, 'a', 'b', 'c', 'd', NULL, '2012-03-04')");
    EXPECT_EQ(check("2012-03-04"), 0);
    db_exec("DROP TABLE `measurement`");
    // With only two columns the matching row ends before index 5, which must also count as no
    // match.
    db_exec("CREATE TABLE `measurement` (stopdate VARCHAR(32), other TEXT)");
    db_exec("INSERT INTO `measurement` VALUES ('2012-03-04', 'x')");
    EXPECT_EQ(check("2012-03-04"), 0);
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

// One way to make the duplicate check fail. `name` becomes part of the test's name, so it may hold
// only letters, digits and underscores.
struct ReadFailure {
    const char* name;
    std::string sql;          // run as administrator first; empty: a wrong password instead
    std::string detail_start; // the client library's error text begins so
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const ReadFailure& c, std::ostream* os) {
    *os << c.name;
}

class StoreReadFailure : public DbTest, public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(StoreReadFailure, LogsOneLinePerRecordAndStoresNothing) {
    const ReadFailure& c = GetParam();
    changes_table();
    if (c.sql.empty()) {
        // The database lines come first in port.cfg and later lines win, so this replaces only the
        // password.
        configure("LOCAL_PASS = not-the-password\n");
    } else {
        db_exec(c.sql);
    }
    // A failed check gives 0, the same result as a known stop date; only the log tells them apart.
    // The insert is not tried, hence a single "Read >" line per record.
    EXPECT_EQ(store_record(make_record("2012-03-04")), 0);
    EXPECT_EQ(store_record(make_record("2012-03-05")), 0);
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
        // rest of the server's message open.
        EXPECT_EQ(line.rfind(c.detail_start, 0), 0u) << line;
    }
    recreate_measurement_table();
    EXPECT_EQ(rows(), Rows{});
}

// The cases fail at different stages: the first at login, the other two when the server rejects
// the query.
INSTANTIATE_TEST_SUITE_P(
    Store, StoreReadFailure,
    ::testing::Values(
        ReadFailure{"wrong_password", "",
                    "Read >Failed to connect to MySQL: Error: Access denied for user 'collector'"},
        ReadFailure{"missing_table", "DROP TABLE `measurement`",
                    "Read >Failed to add records: Error: Table 'collector_test.measurement' "
                    "doesn't exist"},
        ReadFailure{"no_stopdate_column", "ALTER TABLE `measurement` DROP COLUMN `stopdate`",
                    "Read >Failed to add records: Error: Unknown column 'stopdate'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Store, StoppedServerLogsConnectLinesAndStoresNothing) {
    db_stop();
    EXPECT_EQ(store_record(make_record("2012-03-04")), 0);
    const TestDb& t = test_db();
    const MeasurementRecord r = make_record("2012-03-04");
    // store_record gives up after the failed check, so the insert is called directly to reach its
    // own connect error, which returns -1 rather than 0.
    EXPECT_EQ(sql_insert(r, kLocalDbHost, t.database.c_str(), t.user.c_str(), t.password.c_str()),
              -1);
    // Restarted before the ASSERT, which could otherwise leave the test with the server down, and
    // because rows() needs a connection.
    db_start();
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Read >Failed to connect to MySQL: Error: Can't connect to local", 0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("Write >Failed to connect to MySQL: Error: Can't connect to local", 0),
              0u)
        << lines[1];
    EXPECT_EQ(rows(), Rows{});
}

TEST_F(Store, WrongPasswordOnInsertLogsTheWriteConnectLine) {
    const TestDb& t = test_db();
    // Through store_record this password would already fail in the check, and no "Write >" line
    // would appear.
    EXPECT_EQ(sql_insert(make_record("2012-03-04"), kLocalDbHost, t.database.c_str(),
                         t.user.c_str(), "wrong"),
              -1);
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Write >Failed to connect to MySQL: Error: Access denied for user "
                             "'collector'@'localhost'",
                             0),
              0u)
        << lines[0];
}

TEST_F(Store, FailedInsertLogsTheWriteLineThenTheExecuteLine) {
    changes_table();
    ASSERT_EQ(store_record(make_record("2012-03-04", "10:00", "a")), 1);
    // The check searches by stop date and still works without `pam`; the insert names that column
    // and is refused, so the failure falls in the second step.
    db_exec("ALTER TABLE `measurement` DROP COLUMN `pam`");
    EXPECT_EQ(store_record(make_record("2012-03-05")), -1);
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Write >Failed to add records: Error: Unknown column 'pam'", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1], "Error execute: Database insert");
    // The earlier row stays.
    EXPECT_EQ(db_rows("SELECT `stopdate` FROM `measurement`"), (Rows{{"2012-03-04"}}));
}

// Takes store_record through four outcomes, each leaving by a different path, then counts once at
// the end. The order matters: the insert can be refused only while the table still exists for the
// check.
TEST_F(Store, NoConnectionOutlivesACall) {
    changes_table();
    ASSERT_EQ(store_record(make_record("2012-03-04")), 1); // check and insert
    EXPECT_EQ(store_record(make_record("2012-03-04")), 0); // check finds a row
    db_exec("ALTER TABLE `measurement` DROP COLUMN `tam`");
    EXPECT_EQ(store_record(make_record("2012-03-05")), -1); // insert refused
    db_exec("DROP TABLE `measurement`");
    EXPECT_EQ(store_record(make_record("2012-03-06")), 0); // check refused
    EXPECT_EQ(open_user_connections(), 0);
}

} // namespace
