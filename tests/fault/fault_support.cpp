/*
 * Plays the instrument on a pseudo-terminal, prepares the folder the program runs in and checks
 * what the run left in the database. A typical case stores the seed row in SetUp, calls write(),
 * starts the instrument's thread with answer(), runs the program and calls finish() before judging
 * the result. The thread and the case share the FakeInstrument without a lock, so joining the
 * thread is what orders their access.
 */
#include "fault_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Same order as record_column_list() and as `want` in seed_row_kept(); the fifth value must equal
// kSeedDate, by which the row is found again.
const char* const kSeedValues = "'SEED', '1.00', '1:00:00', '01:00:00', '2011-11-11', '1.000', "
                                "'1.0', '1.0', '1.0', '1.0', '1000', '01'";
const char* const kSeedDate = "2011-11-11";

// Writes everything, however slowly the program reads; gives up quietly when the other side
// is gone or takes no more for 15 s (a reply longer than the program keeps is not read
// to its end).
void write_all(int fd, std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!bytes.empty() && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // EAGAIN (no room yet) and EINTR are worth another try; other errors end the reply.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        }
        // Waits up to 100 ms for room instead of spinning; the result is ignored because the next
        // write tells the outcome.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
}

} // namespace

FakeInstrument::FakeInstrument() {
    pty_.emplace();
    slave_path_ = pty_->slave_path();
    // Made without asking can_link first: a leftover link may name this very terminal (the
    // numbers are used again), which the rule lets the link take over.
    link_.emplace(kDevice, pty_->slave_path());
}

// The thread uses pty_ and `this`, so it must end before the members go; destroying a joinable
// std::thread would also terminate the process.
FakeInstrument::~FakeInstrument() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string FakeInstrument::error() const {
    return link_ ? link_->error() : std::string("no link at ") + kDevice;
}

void FakeInstrument::answer(std::string reply, std::function<void(FakeInstrument&)> before) {
    // One answer at a time: assigning over a thread not yet joined terminates the process, so
    // finish() comes before another answer().
    thread_ = std::thread([this, reply = std::move(reply), before = std::move(before)] {
        // The program may start slowly (sanitizers, valgrind, a loaded machine).
        const std::string request = pty_->read_master(60000);
        requested_ = request.find('e') != std::string::npos;
        if (!requested_) {
            return;
        }
        if (before) {
            before(*this);
        }
        // `before` may have called unplug(), which empties pty_, so it is tested only now.
        if (pty_ && !reply.empty()) {
            write_all(pty_->master(), reply);
        }
    });
}

bool FakeInstrument::finish() {
    if (thread_.joinable()) {
        thread_.join();
    }
    // Read after the join, so the thread's write is visible; stays false when answer() was never
    // called.
    return requested_;
}

std::string FakeInstrument::received(int timeout_ms) {
    // Reads the same master as the answer() thread, so a call while that thread still waits could
    // take the request from it.
    return pty_ ? pty_->read_master(timeout_ms) : std::string();
}

RunFolder::RunFolder() {
    const std::string& d = dir_.path();
    keys_ = {{"COMPORT", "1"},          {"SPEEDRATE", "9600"},
             {"PARITY_BIT", "0"},       {"DATABITS", "8"},
             {"STOP_BIT", "1"},         {"SAVEDATA", d + "/out"},
             {"SENDDATA", d + "/send"}, {"FILENAME", "site"},
             {"FILEEXTEND", "xml"},     {"LOGPATH", d},
             {"LOGFILENAME", "run.log"}};
    ::mkdir(dir_.file("out").c_str(), 0755);
    ::mkdir(dir_.file("send").c_str(), 0755);
}

// run() does not call this, so a case can put something else at port.cfg or leave it missing.
void RunFolder::write() const {
    std::string cfg;
    for (const auto& [key, value] : keys_) {
        if (!value.empty()) {
            cfg.append(key).append(" = ").append(value).append("\n");
        }
    }
    write_file(dir_.file("port.cfg"), cfg + db_cfg_lines());
}

ProcessResult RunFolder::run(double timeout) const {
    ProcessOptions options;
    options.cwd = dir_.path();
    options.timeout_seconds = timeout;
    return run_process({run_binary()}, options);
}

std::vector<std::string> RunFolder::files_in(const std::string& sub) const {
    return names_in(dir_.file(sub));
}

// Fits the default FILENAME and FILEEXTEND only. The local day is taken at the call: 11 November
// 2011 gives site_2011-11-11.xml.
std::string RunFolder::export_name() const {
    char day[16];
    const std::time_t now = std::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    (void)std::strftime(day, sizeof day, "%F", &local);
    return std::string("site_") + day + ".xml";
}

void store_seed_row() {
    db_clear();
    db_exec("INSERT INTO measurement (" + record_column_list() + ") VALUES (" + kSeedValues + ")");
}

bool seed_row_kept() {
    const auto rows = db_rows("SELECT " + record_column_list() +
                              " FROM measurement WHERE stopdate = '" + kSeedDate + "'");
    const std::vector<std::string> want = {"SEED",    "1.00",  "1:00:00", "01:00:00",
                                           kSeedDate, "1.000", "1.0",     "1.0",
                                           "1.0",     "1.0",   "1000",    "01"};
    // A second row with the seed date fails this as well as a missing or changed one.
    return rows.size() == 1 && rows[0] == want;
}

std::vector<std::string> new_stopdates() {
    std::vector<std::string> dates;
    for (const auto& row : db_rows(std::string("SELECT stopdate FROM measurement WHERE "
                                               "stopdate <> '") +
                                   kSeedDate + "' ORDER BY MeasurementId")) {
        dates.push_back(row.at(0));
    }
    return dates;
}

bool can_use_device(std::string* why) {
    return DeviceLink::can_link(kDevice, why);
}

bool path_exists(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a dangling link counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

void FaultCase::SetUp() {
    std::string why;
    if (!can_use_device(&why)) {
        // Returns from this function only, before the database is touched; a derived SetUp must
        // check IsSkipped() itself.
        GTEST_SKIP() << why;
    }
    store_seed_row();
}

// Needs the database server running, since the seed row is queried; the exit status is left to the
// case.
void FaultCase::expect_clean_end(const ProcessResult& r) {
    EXPECT_FALSE(r.timed_out) << "run hung";
    EXPECT_EQ(r.signal, 0) << "run ended by signal " << r.signal << "\n" << r.err;
    EXPECT_TRUE(seed_row_kept()) << "a stored row was lost";
}

bool wait_for_session_state(std::string_view state, std::chrono::seconds limit) {
    const std::string query = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = "
                              "'" +
                              std::string(state) + "' AND ID <> CONNECTION_ID()";
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;) {
        // With two sessions in the state the count is "2" and the wait goes on.
        if (db_rows(query).at(0).at(0) == "1") {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
