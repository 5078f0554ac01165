/*
 * Sets up a throwaway database server for the test process and gives tests administrator access to
 * it. SetUp() first fills in the paths and `db`, because start_server() and admin_connect() read
 * them from these shared variables, then installs the data folder, starts the server, creates the
 * user and loads the schema. The db_ functions that run SQL open a connection of their own for
 * each call and report trouble as a test failure. Stopping the server leaves its folder in place,
 * so it can be started again until TearDown() removes it.
 */
#include "mariadb_server.hpp"

#include "child_process.hpp"
#include "db_handles.hpp"
#include "handles.hpp"
#include "process.hpp"

#include <gtest/gtest.h>
#include <mysql.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kInstallDb = "/usr/bin/mariadb-install-db";
constexpr const char* kServer = "/usr/sbin/mariadbd";
constexpr double kStartSeconds = 120; // a loaded CI machine may take long to start a server
constexpr double kStopSeconds = 60;

TestDb db;
std::string base_dir; // everything of the server: data, socket, logs, client home
std::string data_dir;
std::string error_log;
std::string server_out; // what the server writes before its error log is open
// The one server process. start_server() replaces it, and stop_server() has nothing to do when it
// was never started or has already been reaped.
Child server;

std::string current_user() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : "root";
}

// Keeps the last 3000 bytes, where a failed start usually explains itself. A file that does not
// exist gives an empty text, so this can be called before the server has written its log.
std::string tail_of(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// An administrator connection over the private socket, or null with `error` set.
MysqlPtr admin_connect(std::string& error, unsigned long flags = 0) {
    MysqlPtr m(mysql_init(nullptr));
    if (!m) {
        error = "mysql_init failed";
        return m;
    }
    // Seconds. Bounds a single attempt, so that a server which takes the connection but does not
    // answer cannot hold up the wait in start_server().
    unsigned int timeout = 10;
    mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (mysql_real_connect(m.get(), "localhost", "root", "", nullptr, 0, db.socket.c_str(),
                           flags) == nullptr) {
        // The message belongs to the handle, so it is copied before the handle is closed.
        error = mysql_error(m.get());
        m.reset();
    }
    return m;
}

bool server_running() {
    return server.running();
}

// Starts mariadbd on the data folder and waits until it answers; false with a message when not.
bool start_server(std::string& why) {
    // --no-defaults has to be the first option: MariaDB programs accept it only there. It keeps
    // the machine's own configuration files from changing the test server.
    std::vector<std::string> args = {
        kServer, "--no-defaults", "--skip-networking", "--socket=" + db.socket,
        "--datadir=" + data_dir, "--tmpdir=" + base_dir + "/tmp",
        "--pid-file=" + base_dir + "/server.pid", "--log-error=" + error_log,
        "--innodb-buffer-pool-size=32M", "--innodb-log-file-size=16M", "--innodb-use-native-aio=0",
        // /tmp may be a tmpfs, which refuses direct I/O.
        "--innodb-flush-method=fsync", "--skip-name-resolve",
        // As a Debian installation has it; the table brings its own collation.
        "--character-set-server=utf8mb4"};
    // mariadbd refuses to run as root unless it is told to by name.
    if (::geteuid() == 0) {
        args.push_back("--user=" + current_user());
    }
    // Dies with the test program, so a crashed or killed test leaves no server behind.
    ChildStart how;
    // A file rather than a pipe: nobody reads the output while the tests run, and a full pipe
    // would block the server.
    how.output_file = server_out;
    how.dies_with_test = true;
    server = start_child(args, how);
    if (!server.started()) {
        why = server.error();
        return false;
    }

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kStartSeconds);
    std::string error;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before each attempt, so a server that gives up at once is reported with its
        // output instead of after the full two minutes.
        if (!server_running()) {
            why = "the server ended while starting; its output:\n" + tail_of(server_out) +
                  "\nits log:\n" + tail_of(error_log);
            return false;
        }
        struct stat st {};
        // The socket file alone does not prove that the server answers, so a real login decides.
        // The connection is closed again at once, and the latest error is kept for the message
        // below.
        if (::stat(db.socket.c_str(), &st) == 0 && admin_connect(error)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why = "the server did not accept connections within " + std::to_string(kStartSeconds) + " s (" +
          error + "); its log:\n" + tail_of(error_log);
    server.stop(SIGKILL, 0);
    return false;
}

// Asks the server to end and waits for it; kills it when it takes too long.
void stop_server() {
    server.stop(SIGTERM, kStopSeconds);
}

// Runs one or more statements (the schema file) as the administrator; false with the error.
bool admin_run(const std::string& sql, const char* database, std::string& error) {
    // Without this flag the server rejects a text that holds more than one statement.
    MysqlPtr m = admin_connect(error, CLIENT_MULTI_STATEMENTS);
    if (!m) {
        return false;
    }
    // `database` is null while the database itself is still to be created.
    if (database != nullptr && mysql_select_db(m.get(), database) != 0) {
        error = mysql_error(m.get());
        return false;
    }
    if (mysql_real_query(m.get(), sql.data(), sql.size()) != 0) {
        error = mysql_error(m.get());
        return false;
    }
    int more = 0;
    // mysql_real_query() reports only the first statement's error; those of later ones appear
    // here. mysql_next_result() gives 0 when another result follows, -1 after the last and a
    // positive number on an error. Each result has to be fetched before the next is asked for,
    // even when nobody wants its rows.
    do {
        MysqlResultPtr r(mysql_store_result(m.get()));
        more = mysql_next_result(m.get());
        if (more > 0) {
            error = mysql_error(m.get());
            return false;
        }
    } while (more == 0);
    return true;
}

// Makes an SQL string literal of `text`. The connection is needed because escaping depends on its
// character set.
std::string quoted(MYSQL* m, const std::string& text) {
    // The library asks for room for every character doubled plus a closing zero. For a'b that is 7
    // bytes, of which a\'b uses 4; the resize drops the rest.
    std::string out(text.size() * 2 + 1, '\0');
    const unsigned long n = mysql_real_escape_string(m, out.data(), text.data(), text.size());
    out.resize(n);
    return "'" + out + "'";
}

// GoogleTest calls SetUp() before the first test and TearDown() after the last. A failed ASSERT
// leaves SetUp() at once, so each step can count on those before it, and TearDown() has to cope
// with a setup that stopped anywhere.
class MariaDbEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // mkdtemp() writes the final name over the X's, so it needs a buffer it may change. The
        // path is kept short because a Unix socket's path has room for only about a hundred bytes.
        std::string pattern = "/tmp/mdb-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        base_dir = pattern;
        data_dir = base_dir + "/data";
        error_log = base_dir + "/server.err";
        server_out = base_dir + "/server.out";
        db.socket = base_dir + "/sock";
        db.user = "collector";
        db.password = "p#w\"d'\\;`Q=9";
        db.database = "collector_test";

        // The client library reads MYSQL_UNIX_PORT once, at its first use in the process.
        ::setenv("MYSQL_UNIX_PORT", db.socket.c_str(), 1);
        ASSERT_EQ(::mkdir((base_dir + "/tmp").c_str(), 0700), 0);
        const std::string home = base_dir + "/home";
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        {
            // The block ends the stream's life, so the file is written out and closed before any
            // client can read it.
            std::string text;
            ASSERT_TRUE(client_option_text({}, {{"socket", db.socket}}, text));
            std::ofstream cnf(home + "/my.cnf");
            cnf << text;
            ASSERT_TRUE(cnf) << "cannot write " << home << "/my.cnf";
        }
        ::setenv("MYSQL_HOME", home.c_str(), 1);

        // The "normal" method gives root an empty password, and admin_connect() logs in with just
        // that.
        std::vector<std::string> install = {
            kInstallDb, "--no-defaults", "--auth-root-authentication-method=normal",
            "--datadir=" + data_dir,
            // Its own temporary files, apart from whatever else happens in /tmp.
            "--tmpdir=" + base_dir + "/tmp", "--skip-test-db", "--skip-name-resolve"};
        if (::geteuid() == 0) {
            install.push_back("--user=" + current_user());
        }
        ProcessOptions options;
        options.timeout_seconds = 300;
        const ProcessResult r = run_process(install, options);
        ASSERT_EQ(r.exit_status, 0) << "mariadb-install-db failed:\n" << r.out << r.err;

        std::string why;
        ASSERT_TRUE(start_server(why)) << why;

        const std::string schema = collector_schema();
        ASSERT_FALSE(schema.empty()) << "cannot read " << COLLECTOR_SCHEMA_PATH;

        std::string error;
        // Used only for escaping; admin_run() opens its own connection for the statements.
        MysqlPtr m = admin_connect(error);
        ASSERT_TRUE(m) << error;
        const std::string user = quoted(m.get(), db.user) + "@'localhost'";
        // The user may only read and insert. Tests that need more, such as emptying or locking the
        // table, go through the administrator functions.
        const std::string setup = "CREATE DATABASE `" + db.database + "`;\nCREATE USER " + user +
                                  " IDENTIFIED BY " + quoted(m.get(), db.password) +
                                  ";\nGRANT SELECT, INSERT ON `" + db.database + "`.* TO " + user +
                                  ";\n";
        // The order matters: the schema is loaded with the new database selected, so the database
        // must exist by then.
        ASSERT_TRUE(admin_run(setup, nullptr, error)) << error;
        ASSERT_TRUE(admin_run(schema, db.database.c_str(), error))
            << "loading " << COLLECTOR_SCHEMA_PATH << ": " << error;
    }

    void TearDown() override {
        // The server has to be gone before its folder is removed, or it could still write there.
        stop_server();
        if (!base_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(base_dir, ec);
        }
    }

    // Covers an end without TearDown(); after it, this call does nothing.
    ~MariaDbEnvironment() override { stop_server(); }
};

} // namespace

void add_mariadb_environment() {
    ::testing::AddGlobalTestEnvironment(new MariaDbEnvironment);
}

const TestDb& test_db() {
    return db;
}

std::vector<std::vector<std::string>> db_rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    std::string error;
    MysqlPtr m = admin_connect(error);
    if (!m) {
        ADD_FAILURE() << "db_rows: " << error;
        return rows;
    }
    if (mysql_select_db(m.get(), db.database.c_str()) != 0 ||
        mysql_real_query(m.get(), sql.data(), sql.size()) != 0) {
        ADD_FAILURE() << "db_rows: " << sql << ": " << mysql_error(m.get());
        return rows;
    }
    MysqlResultPtr r(mysql_store_result(m.get()));
    // A null result has two meanings: the statement returns no rows, or fetching them failed. A
    // field count above zero shows that columns were expected, so it was a failure.
    if (!r) {
        if (mysql_field_count(m.get()) != 0) {
            ADD_FAILURE() << "db_rows: " << sql << ": " << mysql_error(m.get());
        }
        return rows;
    }
    const unsigned int n = mysql_num_fields(r.get());
    while (MYSQL_ROW row = mysql_fetch_row(r.get())) {
        // The lengths are valid for the current row only. They are needed because a value may hold
        // zero bytes, at which a plain C string would end.
        const unsigned long* lengths = mysql_fetch_lengths(r.get());
        std::vector<std::string> out;
        for (unsigned int i = 0; i < n; ++i) {
            out.emplace_back(row[i] != nullptr ? std::string(row[i], lengths[i])
                                               : std::string(kDbNull));
        }
        rows.push_back(std::move(out));
    }
    return rows;
}

void db_exec(const std::string& sql) {
    std::string error;
    if (!admin_run(sql, db.database.c_str(), error)) {
        ADD_FAILURE() << "db_exec: " << sql << ": " << error;
    }
}

MysqlPtr admin_session() {
    std::string error;
    MysqlPtr m = admin_connect(error);
    if (m && mysql_select_db(m.get(), db.database.c_str()) != 0) {
        // Taken before the reset, which closes the handle holding the message.
        error = mysql_error(m.get());
        m.reset();
    }
    if (!m) {
        ADD_FAILURE() << "admin_session: " << error;
    }
    return m;
}

void db_clear() {
    // Needs a right the collector's user was not given, hence the administrator. It waits while
    // another session, such as one from admin_session(), holds a lock on the table.
    db_exec("TRUNCATE TABLE `measurement`");
}

std::string collector_schema() {
    std::ifstream in(COLLECTOR_SCHEMA_PATH);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

std::string db_cfg_lines() {
    return "LOCAL_USER = " + db.user + "\nLOCAL_PASS = " + db.password +
           "\nLOCAL_BASE = " + db.database + "\nLOCAL_TABS = measurement\n";
}

void db_stop() {
    stop_server();
}

void db_start() {
    if (server_running()) {
        return;
    }
    // The server dies with the thread that started it, so only the main thread may.
    if (::gettid() != ::getpid()) {
        ADD_FAILURE() << "db_start: call it from the test program's main thread";
        return;
    }
    std::string why;
    // The paths are unchanged, so the data, the user and the environment variables set by SetUp()
    // still fit the new server.
    if (!start_server(why)) {
        ADD_FAILURE() << "db_start: " << why;
    }
}
