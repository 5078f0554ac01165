// Faults of the real `run` around the export and its time: a client that fails or stalls, a
// database that stalls, stop signals during the export, and a link where the day's export
// file belongs. Every case must leave the day's earlier file as it was (or the new complete
// one), no temporary or password file, no program running on, and end in time.
// Skipped when not root or when /dev/ttyM0 is a real device.
#include "fault_support.hpp"

#include <gtest/gtest.h>
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <regex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kEarlier = "<?xml version=\"1.0\"?>\n<resultset>earlier</resultset>\n";

// Processes whose argument vector names an option file in `folder`: a client the run started.
std::vector<pid_t> clients_using(const std::string& folder) {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    const std::string option = "--defaults-extra-file=" + folder + "/";
    while (const dirent* e = ::readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string cmdline = read_file("/proc/" + pid + "/cmdline");
        if (cmdline.find(option) != std::string::npos) {
            pids.push_back(std::stoi(pid));
        }
    }
    ::closedir(proc);
    return pids;
}

// The real run, started in the background in `folder` with TMPDIR in it, so that the test can
// signal it while it works.
class BackgroundRun {
  public:
    BackgroundRun(const RunFolder& folder, const std::string& program, const std::string& tmpdir) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder.dir().path().c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string err = folder.dir().file("run.err");
        posix_spawn_file_actions_addopen(&actions, 1, err.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "TMPDIR=", 7) != 0) {
                env_text.emplace_back(*e);
            }
        }
        env_text.push_back("TMPDIR=" + tmpdir);
        std::vector<char*> env;
        for (auto& e : env_text) {
            env.push_back(e.data());
        }
        env.push_back(nullptr);
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        start_ = Clock::now();
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, env.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BackgroundRun() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    pid_t pid() const { return pid_; }
    // Waits at most `seconds` for the end; false when it did not end.
    bool wait(double seconds) {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
            if (r == pid_) {
                ended_ = true;
                end_ = Clock::now();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    int status() const { return status_; }
    double seconds() const { return std::chrono::duration<double>(end_ - start_).count(); }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
    Clock::time_point start_, end_;
};

class ExportFault : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!can_use_device(&why)) {
            GTEST_SKIP() << why;
        }
        store_seed_row();
        instrument.emplace();
        ASSERT_TRUE(instrument->ok()) << instrument->error();
        tmp_ = folder.dir().file("tmp");
        ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
        out_file_ = folder.dir().file("out/") + folder.export_name();
        send_file_ = folder.dir().file("send/") + folder.export_name();
    }
    void TearDown() override {
        locker_.reset();
        db_exec("DROP TABLE IF EXISTS held");
        instrument.reset();
    }

    // Another session holds `table` locked for writing until the test ends.
    void hold_locked(const std::string& table) {
        locker_ = admin_session();
        ASSERT_TRUE(locker_);
        ASSERT_EQ(mysql_query(locker_.get(), ("LOCK TABLES `" + table + "` WRITE").c_str()), 0)
            << mysql_error(locker_.get());
    }

    // The export reads the table `held`, a copy of measurement, which another session locks:
    // the store works, the client waits.
    void stall_the_client() {
        db_exec("CREATE TABLE held LIKE measurement");
        export_table_ = "held";
        hold_locked("held");
    }

    // port.cfg for the run, the export reading `export_table_` (the later line wins).
    void write_cfg() {
        folder.write();
        if (!export_table_.empty()) {
            const std::string cfg = folder.dir().file("port.cfg");
            write_file(cfg, read_file(cfg) + "LOCAL_TABS = " + export_table_ + "\n");
        }
    }

    // The day's export file and its copy as an earlier run of the day left them.
    void earlier_export() {
        write_file(out_file_, kEarlier);
        ::chmod(out_file_.c_str(), 0644);
        write_file(send_file_, kEarlier);
    }

    // Nothing of the export was left behind: no new file beside the export file or its copy,
    // no password file, no client running on.
    void expect_nothing_left() {
        for (const std::string sub : {"out", "send"}) {
            for (const auto& name : folder.files_in(sub)) {
                EXPECT_EQ(name, folder.export_name()) << "left in " << sub;
            }
        }
        EXPECT_TRUE(folder.files_in("tmp").empty()) << "a password file was left";
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (!clients_using(tmp_).empty() && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(clients_using(tmp_).empty()) << "the client runs on";
    }

    // Waits until the run's client is running; false when it does not start in time.
    bool client_started(double seconds) {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            if (!clients_using(tmp_).empty()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    RunFolder folder;
    std::optional<FakeInstrument> instrument;
    std::string tmp_, out_file_, send_file_;
    std::string export_table_;
    MysqlPtr locker_;
};

// The client fails: the day's file and its hand-off copy keep what an earlier run wrote.
TEST_F(ExportFault, FailingClientKeepsTheEarlierFileAndItsCopy) {
    earlier_export();
    export_table_ = "no_such_table";
    write_cfg();
    instrument->answer(report_of(2));
    BackgroundRun run(folder, run_binary(), tmp_);
    ASSERT_TRUE(run.wait(90)) << "run hung";
    EXPECT_TRUE(instrument->finish());
    EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0) << run.status();
    EXPECT_EQ(new_stopdates(), dates_of(2));
    EXPECT_EQ(folder.log(), "");
    EXPECT_EQ(read_file(out_file_), kEarlier);
    EXPECT_EQ(read_file(send_file_), kEarlier);
    struct stat st {};
    ASSERT_EQ(::stat(out_file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    expect_nothing_left();
}

// A stop signal while the client writes the export: the run stops the client, removes the
// password file, leaves the earlier export file and its copy as they were and ends by the
// signal, as a run without an export would.
class StopDuringExport : public ExportFault, public ::testing::WithParamInterface<int> {};

TEST_P(StopDuringExport, StopsTheClientAndLeavesNothingBehind) {
    const int sig = GetParam();
    earlier_export();
    stall_the_client();
    write_cfg();
    instrument->answer(report_of(2));
    BackgroundRun run(folder, run_binary(), tmp_);
    ASSERT_TRUE(client_started(60)) << "the export never started";
    EXPECT_EQ(folder.files_in("tmp").size(), 1u) << "the password file is there meanwhile";
    ASSERT_EQ(::kill(run.pid(), sig), 0);
    ASSERT_TRUE(run.wait(10)) << "the run did not end on the signal";
    EXPECT_TRUE(instrument->finish());
    EXPECT_TRUE(WIFSIGNALED(run.status()) && WTERMSIG(run.status()) == sig) << run.status();
    EXPECT_EQ(new_stopdates(), dates_of(2)) << "the stored records stay";
    EXPECT_EQ(read_file(out_file_), kEarlier);
    EXPECT_EQ(read_file(send_file_), kEarlier);
    expect_nothing_left();
    EXPECT_TRUE(seed_row_kept());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopDuringExport, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM  ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

// Links where the day's export file and its copy belong, to a file that the run must not
// write: the links are replaced by the export and its copy, and their target stays as it was.
TEST_F(ExportFault, LinkAtTheExportFileIsReplacedNotWrittenThrough) {
    const std::string victim = folder.dir().file("victim");
    write_file(victim, "not the collector's");
    ASSERT_EQ(::symlink(victim.c_str(), out_file_.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), send_file_.c_str()), 0);
    const std::string dangling = folder.dir().file("created-through-link");
    write_cfg();
    instrument->answer(report_of(2));
    const ProcessResult r = folder.run();
    EXPECT_TRUE(instrument->finish());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(victim), "not the collector's");
    struct stat st {};
    ASSERT_EQ(::lstat(out_file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the export file is still a link";
    ASSERT_EQ(::lstat(send_file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the hand-off copy is still a link";
    const std::string content = read_file(out_file_);
    EXPECT_NE(content.find("<field name=\"stopdate\">" + report_stopdate(2) + "</field>"),
              std::string::npos)
        << content;
    EXPECT_EQ(read_file(send_file_), content);
    expect_nothing_left();

    // Dangling links: nothing is created where they point.
    for (const std::string& file : {out_file_, send_file_}) {
        ::unlink(file.c_str());
        ASSERT_EQ(::symlink(dangling.c_str(), file.c_str()), 0);
    }
    db_exec("DELETE FROM measurement WHERE stopdate = '" + report_stopdate(2) + "'");
    instrument.emplace(); // the first one's link goes first
    ASSERT_TRUE(instrument->ok()) << instrument->error();
    instrument->answer(report_of(2));
    const ProcessResult again = folder.run();
    EXPECT_TRUE(instrument->finish());
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_FALSE(file_exists(dangling));
    for (const std::string& file : {out_file_, send_file_}) {
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    }
}

// The time budget, with a test build of the program whose whole budget is
// SHORT_BUDGET_SECONDS instead of three minutes.
constexpr double kBudget = SHORT_BUDGET_SECONDS;

// A table that another session holds locked stalls every statement of the store: the run
// still ends within its budget, with one line for every record it could not check.
TEST_F(ExportFault, LockedTableEndsTheRunWithinItsBudget) {
    hold_locked("measurement");
    write_cfg();
    instrument->answer(report_of(25));
    BackgroundRun run(folder, SHORT_BUDGET_RUN_PATH, tmp_);
    ASSERT_TRUE(run.wait(kBudget + 30)) << "the run outlasted its budget by far";
    EXPECT_TRUE(instrument->finish());
    EXPECT_LE(run.seconds(), kBudget) << "the run outlasted its budget";
    EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0) << run.status();
    locker_.reset();
    EXPECT_TRUE(new_stopdates().empty());
    const std::string log = folder.log();
    const std::regex line(
        R"(\|\d\d:\d\d:\d\d \d{4}/\d\d/\d\d\|> Read >Failed to (add records: Error: Query execution was interrupted \(max_statement_time exceeded\)|connect to MySQL: Error: run time limit reached)\n)");
    std::size_t lines = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        ++lines;
    }
    EXPECT_EQ(lines, 25u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 25) << log;
    EXPECT_NE(log.find("max_statement_time exceeded"), std::string::npos) << log;
    EXPECT_TRUE(folder.files_in("out").empty());
    expect_nothing_left();
}

// The client stalls after the records were stored: it is stopped within the budget, the
// earlier export file stays, and the copy still runs.
TEST_F(ExportFault, StalledClientIsStoppedWithinTheBudgetAndKeepsTheEarlierFile) {
    earlier_export();
    stall_the_client();
    write_cfg();
    instrument->answer(report_of(2));
    BackgroundRun run(folder, SHORT_BUDGET_RUN_PATH, tmp_);
    ASSERT_TRUE(run.wait(kBudget + 30)) << "the run outlasted its budget by far";
    EXPECT_TRUE(instrument->finish());
    EXPECT_LE(run.seconds(), kBudget) << "the run outlasted its budget";
    EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0) << run.status();
    EXPECT_EQ(new_stopdates(), dates_of(2));
    EXPECT_EQ(read_file(out_file_), kEarlier);
    EXPECT_EQ(read_file(send_file_), kEarlier);
    expect_nothing_left();
}

} // namespace
