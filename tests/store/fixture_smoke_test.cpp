// The private server is there, both kinds of client reach it, and it stops and starts again.
#include "db_session.hpp"
#include "instrument_report.hpp"
#include "mariadb_server.hpp"
#include "measurement_record.hpp"
#include "process.hpp"

#include <gtest/gtest.h>
#include <mysql.h>

#include <string>
#include <vector>

namespace {

// Logs in as the test user with the store's own connection: host "localhost", no socket named.
std::string user_login_error() {
    const TestDb& t = test_db();
    DbConnection connection;
    DbError error;
    if (db_connect(connection,
                   DbTarget{kLocalDbHost, t.database.c_str(), t.user.c_str(), t.password.c_str()},
                   error) != kDbDone) {
        // Callers read an empty string as a successful login, so a failure that carries no text
        // must still return something.
        return error.text.empty() ? "failed" : error.text;
    }
    return "";
}

TEST(PrivateServer, HasTheEmptyTableInStoreOrder) {
    db_clear();
    const auto cols = db_rows("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE "
                              "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'measurement' "
                              "ORDER BY ORDINAL_POSITION");
    std::vector<std::string> names;
    for (const auto& c : cols) {
        names.push_back(c.at(0));
    }
    // The id column is not among kRecordColumns, so it is put in front by hand; the comparison
    // then covers both the names and their order.
    std::vector<std::string> expected{std::string(kIdColumn)};
    for (const auto& column : kRecordColumns) {
        expected.emplace_back(column.name);
    }
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(db_rows("SELECT * FROM measurement").empty());
    // Checks db_rows itself: a NULL must come back as the kDbNull marker beside an ordinary text.
    EXPECT_EQ(db_rows("SELECT NULL, 'x'"),
              (std::vector<std::vector<std::string>>{{std::string(kDbNull), "x"}}));
}

TEST(PrivateServer, TestUserLogsInThroughTheDefaultLocalConnection) {
    EXPECT_EQ(user_login_error(), "");
}

TEST(PrivateServer, CommandLineClientReachesThePrivateSocket) {
    // No socket is named here, so the client has to find it through its own defaults. The two
    // output options leave just the value and a newline, which allows the exact comparison.
    const ProcessResult r = run_process({"/usr/bin/mysql", "--user=root", "--batch",
                                         "--skip-column-names", "--execute=SELECT @@socket"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, test_db().socket + "\n");
}

TEST(PrivateServer, StopsAndStartsAgainWithItsData) {
    db_clear();
    // The id is left to the server; the fifth value, '2012-03-04', is the one in stopdate's place.
    db_exec("INSERT INTO measurement (" + record_column_list() +
            ") VALUES ('a','b','c','d','2012-03-04','f','g','h','i','j','k','l')");
    db_stop();
    // A login that succeeded now would mean that the connection reaches some other server than the
    // one just stopped.
    EXPECT_NE(user_login_error(), "");
    db_start();
    EXPECT_EQ(user_login_error(), "");
    EXPECT_EQ(db_rows("SELECT stopdate FROM measurement").size(), 1u);
    db_clear();
}

} // namespace
