// The export's tests' fixture: a private server's table, the export's folders in a folder of
// the test's own, the real /usr/bin/mysql and /bin/cp, and what the run writes on standard error.
#pragma once

#include "export.hpp"

#include "measurement_store.hpp"
#include "process.hpp"
#include "store_fixture.hpp"

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using Args = std::vector<std::string>;

// What the client itself prints, as the administrator, for the export statement of `table` in
// `database` (the test database unless given).
inline std::string client_output(const std::string& table, const std::string& database = "") {
    const ProcessResult r =
        run_process({"/usr/bin/mysql", "--user=root",
                     "--database=" + (database.empty() ? test_db().database : database),
                     "--execute=" + export_statement(table), "--xml"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
}

inline std::vector<std::string> folder_entries(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

// Everything written to standard error while it lives.
class StderrCapture {
  public:
    explicit StderrCapture(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text() {
        restore();
        return read_file(path_);
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::string path_;
    int saved_ = -1;
};

class Export : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        out_ = dir_.file("out");
        send_ = dir_.file("send");
        tmp_ = dir_.file("tmp");
        ASSERT_EQ(::mkdir(out_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(send_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
        // The password file goes where only this test looks.
        const char* old = std::getenv("TMPDIR");
        old_tmpdir_ = old != nullptr ? old : "";
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        use("");
    }
    void TearDown() override {
        if (old_tmpdir_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        }
        DbTest::TearDown();
    }

    // Export settings for the folders above, then `extra` lines.
    void use(const std::string& extra) {
        configure("SAVEDATA = " + out_ + "\nSENDDATA = " + send_ +
                  "\nFILENAME = site\nFILEEXTEND = xml\n" + extra);
    }

    // Runs the export; fails the test when it spans midnight, as the name would be ambiguous.
    std::string export_today() {
        const std::string before = export_date();
        export_records();
        if (export_date() != before) {
            ADD_FAILURE() << "the export spanned midnight; run the test again";
        }
        return before;
    }

    std::string out_, send_, tmp_, old_tmpdir_;
};
