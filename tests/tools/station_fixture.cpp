/*
 * Builds the surroundings that the station tests run in: a service account for the whole test
 * program, and for each station a folder tree, a port.cfg and the means to run a program there.
 * `main` registers the environments that googletest sets up before the first test, and the
 * account's name is kept in a file-wide string that Station reads when it hands over its folders.
 * Without root that string stays empty, and stations are built with folders owned by the current
 * user.
 */
#include "station_fixture.hpp"

#include "instrument_report.hpp"
#include "mariadb_server.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string account;

// Creates the throwaway service account for the test program and removes it at the end.
class AccountEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (::geteuid() != 0) {
            return;
        }
        // The process number keeps test programs running side by side apart; process 1234567 gets
        // "cchk34567".
        const std::string name = "cchk" + std::to_string(::getpid() % 100000);
        if (::getpwnam(name.c_str()) == nullptr) {
            const ProcessResult r =
                run_process({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home",
                             "--shell", "/usr/sbin/nologin", "--groups", "dialout", name});
            ASSERT_EQ(r.exit_status, 0) << r.err;
        }
        // Reached only if useradd succeeded or was not needed: a failed ASSERT_EQ returns first,
        // so TearDown then removes nothing.
        account = name;
        created_ = true;
        // The private server keeps its socket in a folder of its own; the account must be
        // able to reach it, as the collector reaches the system server's socket.
        const std::string socket = test_db().socket;
        // Mode 0711 lets other users pass through the folder to the socket without listing it.
        ASSERT_EQ(::chmod(socket.substr(0, socket.rfind('/')).c_str(), 0711), 0);
    }
    void TearDown() override {
        if (created_) {
            run_process({"/usr/sbin/userdel", account});
        }
    }

  private:
    bool created_ = false;
};

} // namespace

std::string good_table() {
    return collector_schema();
}

const std::string& station_account() {
    return account;
}

void make_station_db(const std::string& name, const std::string& table_sql) {
    // Dropped first, so a name used before starts with no old rows.
    db_exec("DROP DATABASE IF EXISTS `" + name + "`");
    db_exec("CREATE DATABASE `" + name + "`");
    // The table's first name is the one it is created by.
    std::string sql = table_sql;
    const std::string plain = "`measurement`";
    const auto at = sql.find(plain);
    if (at != std::string::npos) {
        // Only the first match gets the database name in front; the statement needs it because no
        // default database is chosen here.
        sql.replace(at, plain.size(), "`" + name + "`.`measurement`");
    }
    db_exec(sql);
    db_exec("GRANT SELECT, INSERT ON `" + name + "`.* TO '" + test_db().user + "'@'localhost'");
}

Station::Station(std::string database) : base(std::move(database)) {
    ::chmod(dir.path().c_str(), 0755);
    const passwd* pw = ::getpwnam(account.c_str());
    for (const char* sub : {"out", "send", "log"}) {
        const std::string path = dir.file(sub);
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
        // Null when no account was created; chown to another user needs root in any case.
        if (pw != nullptr) {
            EXPECT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
    }
    write_config();
}

void Station::write_config(const std::string& extra) const {
    const std::string& d = dir.path();
    write_file(config(), "COMPORT = 1\nSPEEDRATE = 9600\nPARITY_BIT = 0\nDATABITS = 8\n"
                         "STOP_BIT = 1\nSAVEDATA = " +
                             d + "/out\nSENDDATA = " + d +
                             "/send\nFILENAME = site\nFILEEXTEND = xml\nLOGPATH = " + d +
                             "/log\nLOGFILENAME = run.log\nLOCAL_USER = " + test_db().user +
                             "\nLOCAL_PASS = " + test_db().password + "\nLOCAL_BASE = " + base +
                             "\nLOCAL_TABS = measurement\n" + extra);
    ::chmod(config().c_str(), 0644);
}

std::vector<std::string> Station::written() const {
    std::vector<std::string> paths;
    for (const char* folder : {"out", "send"}) {
        for (const std::string& name : names_in(dir.file(folder))) {
            paths.push_back(dir.file(folder) + "/" + name);
        }
    }
    return paths;
}

// The working folder is the station's, so a program that defaults to ./port.cfg reads this
// station's file.
ProcessResult Station::start(const std::string& program, std::vector<std::string> args) const {
    args.insert(args.begin(), program);
    ProcessOptions options;
    options.cwd = dir.path();
    options.timeout_seconds = 60;
    return run_process(args, options);
}

std::vector<std::vector<std::string>> station_rows(const std::string& base) {
    // As bytes, so that the reading connection's character set converts nothing.
    return db_rows("SELECT " + record_column_list("CAST(`%s` AS BINARY)") + " FROM `" + base +
                   "`.measurement ORDER BY MeasurementId");
}

std::string collector_check_binary() {
    return COLLECTOR_CHECK_PATH;
}

std::string collector_try_binary() {
    return COLLECTOR_TRY_PATH;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Has to come before AccountEnvironment, whose SetUp calls test_db(): googletest sets
    // environments up in the order they were added and tears them down in reverse. It also takes
    // ownership of them, so the plain `new` needs no delete.
    add_mariadb_environment();
    ::testing::AddGlobalTestEnvironment(new AccountEnvironment);
    return RUN_ALL_TESTS();
}
