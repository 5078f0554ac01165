// A private MariaDB server for one test program.
//
// The environment installs a fresh data folder under /tmp, starts its own server on a socket
// of its own without networking, creates the database "collector_test" with the table from
// db/schema.sql and the user 'collector'@'localhost', whose password holds characters that
// option files and shells treat specially (# " ' \ ; and a backquote, but no white space, so
// that port.cfg can carry it). It then points every client of the process at that server:
// MYSQL_UNIX_PORT for the client library, and MYSQL_HOME with a my.cnf naming the socket in
// [client] for /usr/bin/mysql (whose system configuration would otherwise win over
// MYSQL_UNIX_PORT). The server is shut down when the program's tests have ended; it is killed
// when the program dies first, so no server outlives its tests.
//
// Use: link `test_mariadb_main` (a gtest main that installs the environment), or link
// `test_support` and call add_mariadb_environment() from your own main before RUN_ALL_TESTS.
// Register the program with add_test (one server per program), not gtest_discover_tests (one
// server per test case); tests/support/CMakeLists.txt has collector_add_db_test() for that.
#pragma once

#include "db_handles.hpp"

#include <string>
#include <string_view>
#include <vector>

struct TestDb {
    std::string socket;   // the private server's socket
    std::string user;     // "collector"
    std::string password; // hostile characters, no white space, at most 19 characters
    std::string database; // "collector_test"
};

// Installs the private-server environment into GoogleTest (call once, before RUN_ALL_TESTS).
void add_mariadb_environment();

// The test database and its user; valid once the environment has been set up.
const TestDb& test_db();

// A NULL column in db_rows() results: a text no VARCHAR value of the tests holds.
inline constexpr std::string_view kDbNull{"\0NULL", 5};

// Runs `sql` as the server's administrator on the test database and returns every row of its
// result (none for statements without one), NULL columns as kDbNull. Fails the test on error.
std::vector<std::vector<std::string>> db_rows(const std::string& sql);
// Runs `sql` as the administrator on the test database; fails the test on error.
void db_exec(const std::string& sql);
// A session of the administrator of its own on the test database, for holding a lock while
// the program works; null, with a test failure, when it cannot connect. Closed when dropped.
MysqlPtr admin_session();
// Empties `measurement` (TRUNCATE, so MeasurementId starts at 1 again).
void db_clear();

// The collector's table as db/schema.sql defines it (the file's text); empty when it cannot be
// read.
std::string collector_schema();

// port.cfg lines naming the test user, its password, the test database and `measurement`:
// "LOCAL_USER = ...\nLOCAL_PASS = ...\nLOCAL_BASE = ...\nLOCAL_TABS = measurement\n".
std::string db_cfg_lines();

// Stops the server (connections fail from then on) and starts it again on the same socket and
// data; db_start() waits until it accepts connections and fails the test when it does not.
// Call db_start() from the program's main thread: the server is tied to the thread that
// started it and is killed when that thread ends (db_stop() may be called from any thread).
void db_stop();
void db_start();
