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
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <poll.h>
#include <regex>
#include <sys/inotify.h>
#include <sys/stat.h>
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
// signal it while it works; in a process group of its own, so that it can be killed with the
// programs it started, as a service manager stops a unit.
class BackgroundRun {
  public:
    BackgroundRun(const RunFolder& folder, const std::string& program, const std::string& tmpdir)
        : start_(Clock::now()) {
        ChildStart how;
        how.cwd = folder.dir().path();
        how.env_extra = {"TMPDIR=" + tmpdir};
        how.output_file = folder.dir().file("run.err");
        how.own_group = true;
        child_ = start_child({program}, how);
        EXPECT_TRUE(child_.started()) << child_.error();
        pid_ = child_.pid();
    }

    pid_t pid() const { return pid_; }
    // Waits at most `seconds` (0: looks once) for the end; false when it did not end.
    bool wait(double seconds) {
        if (!ended_ && child_.wait_for(seconds)) {
            ended_ = true;
            end_ = Clock::now();
        }
        return ended_;
    }
    // How it ended, once wait() said so.
    ChildEnd end() { return child_.wait(); }
    Clock::time_point started() const { return start_; }
    double seconds() const { return std::chrono::duration<double>(end_ - start_).count(); }

  private:
    Child child_;
    pid_t pid_ = -1;
    bool ended_ = false;
    Clock::time_point start_, end_;
};

class ExportFault : public FaultWith<FakeInstrument> {
  protected:
    void SetUp() override {
        FaultWith::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        tmp_ = folder.dir().file("tmp");
        ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
        out_file_ = folder.dir().file("out/") + folder.export_name();
        send_file_ = folder.dir().file("send/") + folder.export_name();
    }
    void TearDown() override {
        locker_.reset();
        db_exec("DROP TABLE IF EXISTS held");
        db_exec("DROP TABLE IF EXISTS big");
        FaultWith::TearDown();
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
    EXPECT_EQ(run.end().exit_status, 0);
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
    EXPECT_EQ(run.end().signal, sig);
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

// What the export does in its two folders, seen through inotify: it makes its new file and
// then the day's name is complete (a rename to it, or the end of a write to it), and the copy
// does the same.
enum ExportStep { kExportMade, kExportDone, kCopyMade, kCopyDone, kExportSteps };

class ExportWatch {
  public:
    // Watches `out` and `send` for the day's file `name`; made before the run starts, so that
    // no step is missed.
    ExportWatch(const std::string& out, const std::string& send, std::string name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          out_(::inotify_add_watch(fd_, out.c_str(), kEvents)),
          send_(::inotify_add_watch(fd_, send.c_str(), kEvents)), name_(std::move(name)) {}
    ~ExportWatch() { ::close(fd_); }
    ExportWatch(const ExportWatch&) = delete;
    ExportWatch& operator=(const ExportWatch&) = delete;

    bool ok() const { return fd_ >= 0 && out_ >= 0 && send_ >= 0; }
    // Waits until `step` of `run` was seen: seconds from the run's start to then, or -1 when
    // the run ended or `seconds` passed before.
    double wait_for(ExportStep step, BackgroundRun& run, double seconds) {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (at_[step] < 0 && Clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 2) > 0) {
                read_steps(run);
            } else if (run.wait(0)) {
                break;
            }
        }
        return at_[step];
    }

  private:
    void read_steps(const BackgroundRun& run) {
        const double now = std::chrono::duration<double>(Clock::now() - run.started()).count();
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        for (ssize_t i = 0; i < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + i);
            const bool done = e->len > 0 && e->name == name_ && (e->mask & IN_CREATE) == 0;
            const bool made = e->len > 0 && e->name != name_ && (e->mask & IN_CREATE) != 0;
            const int step = !done && !made   ? -1
                             : e->wd == out_  ? (made ? kExportMade : kExportDone)
                             : e->wd == send_ ? (made ? kCopyMade : kCopyDone)
                                              : -1;
            // In their order only: a step seen before the one it follows is somebody else's
            // (a copy program that outlived a killed run); the copy's new file may be missing.
            const int after = step == kCopyDone ? kExportDone : step - 1;
            if (step >= 0 && at_[step] < 0 && (after < 0 || at_[after] >= 0)) {
                at_[step] = now;
            }
            i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }

    static constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE;
    int fd_, out_, send_;
    std::string name_;
    double at_[kExportSteps] = {-1, -1, -1, -1};
};

// Names in `files` other than `name`.
std::vector<std::string> others(std::vector<std::string> files, const std::string& name) {
    files.erase(std::remove(files.begin(), files.end(), name), files.end());
    return files;
}

// SIGKILL at moments spread over the export and the copy, a large export file making both
// last long enough to be hit in the middle: after every kill, the day's export file and its
// hand-off copy each hold the earlier complete file or the new complete one (the one the
// next run, exporting the same row, writes), and the next run leaves no other file in either
// folder. The export reads a table of its own with one large row (LOCAL_TABS), while the
// store goes on storing one new record per run, so that every run exports.
//
// The kills: every other one with the programs the run started. The moments: counted from
// the run's start over the whole of the export and the copy, as
// the last complete run took them; counted from the moment the export's new file appears,
// over the export's time; and counted from the moment the export file is complete, over the
// copy's time.
TEST_F(ExportFault, KilledAtAnyMomentOfTheExportLeavesACompleteFileAtEachName) {
    db_exec("CREATE TABLE big (MeasurementId INT PRIMARY KEY, payload LONGTEXT CHARACTER SET "
            "latin1)");
    db_exec("INSERT INTO big VALUES (1, '')");
    export_table_ = "big";
    write_cfg();
    const std::string out = folder.dir().file("out");
    const std::string send = folder.dir().file("send");
    const std::string name = folder.export_name();
    int record = 0;
    // The instrument's next report: one record that is not stored yet.
    const auto answer_one = [&] {
        instrument.emplace();
        ASSERT_TRUE(instrument->ok()) << instrument->error();
        instrument->answer(report_header() + report_record(++record) + "o");
    };
    // The row the next export writes: control bytes, three bytes each in the file.
    const auto new_row = [](int tag) {
        db_exec("UPDATE big SET payload = CONCAT('run " + std::to_string(tag) +
                "', REPEAT(CHAR(1 USING latin1), 2000000))");
    };
    // A run to its end, watched: when it took each step.
    double steps[kExportSteps] = {};
    const auto complete_run = [&] {
        ExportWatch watch(out, send, name);
        ASSERT_TRUE(watch.ok());
        BackgroundRun run(folder, run_binary(), tmp_);
        steps[kCopyDone] = watch.wait_for(kCopyDone, run, 90);
        for (int step = kExportMade; step < kCopyDone; ++step) {
            steps[step] = watch.wait_for(static_cast<ExportStep>(step), run, 0);
        }
        ASSERT_TRUE(run.wait(90));
        EXPECT_TRUE(instrument->finish());
        ASSERT_EQ(run.end().exit_status, 0);
        const std::string seen = "steps at " + std::to_string(steps[kExportMade]) + " " +
                                 std::to_string(steps[kExportDone]) + " " +
                                 std::to_string(steps[kCopyMade]) + " " +
                                 std::to_string(steps[kCopyDone]) + " s; " +
                                 read_file(folder.dir().file("run.err")) + folder.log();
        ASSERT_GT(steps[kExportMade], 0) << "no export: " << seen;
        ASSERT_GT(steps[kCopyDone], steps[kExportDone]) << "no copy: " << seen;
    };

    new_row(0);
    answer_one();
    complete_run();
    if (HasFatalFailure()) {
        return;
    }
    std::printf("export from %.3f s to %.3f s, copy from %.3f s to %.3f s after the start\n",
                steps[kExportMade], steps[kExportDone], steps[kCopyMade], steps[kCopyDone]);

    struct Moment {
        int anchor; // an ExportStep, or -1 for the run's start
        double fraction;
        bool with_programs;
    };
    // Most of the moments after the export's end come while the copy program writes, and
    // most kills there take it along, as a partial copy could only be seen then.
    std::vector<Moment> moments;
    for (int j = 0; j < 10; ++j) {
        moments.push_back({-1, j / 9.0, j % 2 == 0});
    }
    for (int j = 0; j < 8; ++j) {
        moments.push_back({kExportMade, j / 7.0, j % 2 == 0});
    }
    for (int j = 0; j < 16; ++j) {
        moments.push_back({kExportDone, j / 15.0, j % 4 != 3});
    }
    int in_export = 0, in_copy = 0;
    for (std::size_t k = 0; k < moments.size(); ++k) {
        const Moment m = moments[k];
        // From the last complete run's steps.
        const double from = m.anchor < 0 ? steps[kExportMade] - 0.02 : 0;
        const double span = m.anchor < 0 ? steps[kCopyDone] + 0.02 - from
                            : m.anchor == kExportMade
                                ? steps[kExportDone] - steps[kExportMade]
                                : 1.2 * (steps[kCopyDone] - steps[kExportDone]);
        const double delay = from + span * m.fraction;
        SCOPED_TRACE("kill " + std::to_string(k));
        const std::string old_out = read_file(out_file_);
        const std::string old_send = read_file(send_file_);
        new_row(static_cast<int>(k) + 1);
        answer_one();
        {
            ExportWatch watch(out, send, name);
            ASSERT_TRUE(watch.ok());
            BackgroundRun run(folder, run_binary(), tmp_);
            const double anchor =
                m.anchor < 0 ? 0 : watch.wait_for(static_cast<ExportStep>(m.anchor), run, 60);
            if (anchor >= 0) {
                std::this_thread::sleep_until(run.started() +
                                              std::chrono::duration<double>(anchor + delay));
            }
            // Every other time with the programs it started, as a service manager stops the
            // unit (and as a power cut stops everything at once); else the run alone, whose
            // programs then run on to their end.
            ::kill(m.with_programs ? -run.pid() : run.pid(), SIGKILL);
            ASSERT_TRUE(run.wait(10));
        }
        EXPECT_TRUE(instrument->finish());
        const std::string killed_out = read_file(out_file_);
        const std::string killed_send = read_file(send_file_);
        const bool export_left = !others(folder.files_in("out"), name).empty();
        const bool copy_left = !others(folder.files_in("send"), name).empty();
        in_export += export_left ? 1 : 0;
        in_copy += copy_left ? 1 : 0;
        // The password file of a client killed with the run: the service's private /tmp
        // takes it (run(8)).
        for (const auto& f : folder.files_in("tmp")) {
            ::unlink((tmp_ + "/" + f).c_str());
        }

        answer_one();
        complete_run();
        if (HasFatalFailure()) {
            return;
        }
        const std::string new_out = read_file(out_file_);
        ASSERT_NE(new_out, old_out) << "the next run exported nothing new";
        EXPECT_TRUE(read_file(send_file_) == new_out) << "the next run's copy";
        EXPECT_TRUE(killed_out == old_out || killed_out == new_out)
            << "export file of " << killed_out.size() << " bytes, neither the earlier ("
            << old_out.size() << ") nor the new one (" << new_out.size() << ")";
        EXPECT_TRUE(killed_send == old_send || killed_send == new_out)
            << "hand-off copy of " << killed_send.size() << " bytes, neither the earlier ("
            << old_send.size() << ") nor the new one (" << new_out.size() << ")";
        EXPECT_EQ(others(folder.files_in("out"), name), std::vector<std::string>{});
        EXPECT_EQ(others(folder.files_in("send"), name), std::vector<std::string>{});
        EXPECT_TRUE(folder.files_in("tmp").empty()) << "the next run left its password file";
        std::printf("kill%s %.3f s after %s: export %s%s, copy %s%s\n",
                    m.with_programs ? " with its programs" : "", delay,
                    m.anchor < 0              ? "the start"
                    : m.anchor == kExportMade ? "the export's new file"
                                              : "the export's end",
                    killed_out == new_out ? "new" : "earlier", export_left ? " + new file" : "",
                    killed_send == new_out ? "new" : "earlier", copy_left ? " + new file" : "");
    }
    std::printf("%d kills left a new export file, %d a new hand-off copy\n", in_export, in_copy);
    // The kills must have come in the middle of both, or the test showed nothing.
    EXPECT_GT(in_export, 0);
    EXPECT_GT(in_copy, 0);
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
    EXPECT_EQ(run.end().exit_status, 0);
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
    EXPECT_EQ(run.end().exit_status, 0);
    EXPECT_EQ(new_stopdates(), dates_of(2));
    EXPECT_EQ(read_file(out_file_), kEarlier);
    EXPECT_EQ(read_file(send_file_), kEarlier);
    expect_nothing_left();
}

} // namespace
