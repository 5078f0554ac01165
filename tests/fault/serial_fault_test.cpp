// Faults of the real `run` around its serial line and its event log: two collections started
// at the same time on one port, a line that hangs up in the middle of a reply, and event log
// paths that are no regular file or are symbolic links. The instrument is played on a
// pseudo-terminal linked at /dev/ttyM0 from a script of timed steps. The tests run as root,
// as a collection started by hand often does. Skipped when not root or when /dev/ttyM0 is a
// real device.
#include "fault_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;

// What the instrument does `after_ms` after it has taken the first request: write `bytes`,
// or run `action` (when set).
struct Step {
    int after_ms;
    std::string bytes;
    std::function<void()> action = {};
};

// The instrument at /dev/ttyM0, playing a script once the first request has come.
class ScriptedInstrument {
  public:
    ScriptedInstrument() {
        pty_.emplace();
        link_.emplace(kDevice, pty_->slave_path());
    }
    ~ScriptedInstrument() { finish(); }
    ScriptedInstrument(const ScriptedInstrument&) = delete;
    ScriptedInstrument& operator=(const ScriptedInstrument&) = delete;

    bool ok() const { return link_ && link_->ok(); }
    std::string error() const { return link_ ? link_->error() : "no link"; }

    void play(std::vector<Step> script) {
        thread_ = std::thread([this, script = std::move(script)] {
            request_ = pty_->read_master(60000);
            if (request_.empty()) {
                return;
            }
            const auto received = std::chrono::steady_clock::now();
            for (const Step& step : script) {
                std::this_thread::sleep_until(received + milliseconds(step.after_ms));
                if (step.action) {
                    step.action();
                } else if (pty_) {
                    pty_->write_master(step.bytes);
                }
            }
        });
    }
    // Waits for the script's end; what came as the request.
    std::string finish() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return request_;
    }
    // Whatever else the program sent since the request (waits up to `timeout_ms`).
    std::string received_later(int timeout_ms) {
        return pty_ ? pty_->read_master(timeout_ms) : std::string();
    }
    // Pulled out: the device name goes, and both sides of the pseudo-terminal close, so the
    // program's descriptor reports a hang-up from now on.
    void unplug() {
        link_.reset();
        pty_.reset();
    }

  private:
    std::optional<PtyPair> pty_;
    std::optional<DeviceLink> link_;
    std::thread thread_;
    std::string request_;
};

using SerialFault = FaultWith<ScriptedInstrument>;

// Full rows of the records stored besides the seed row, in insert order.
std::vector<std::vector<std::string>> new_rows() {
    return db_rows("SELECT " + record_column_list() +
                   " FROM measurement WHERE stopdate <> '2011-11-11' ORDER BY MeasurementId");
}

// A second collection, started by hand in a folder of its own, comes while the first is
// waiting for its reply, and the reply arrives in pieces during the capture window. The
// second must not take the line: it finds the port held, ends as without a reply, and the
// first stores every record with its own values.
TEST_F(SerialFault, SecondCollectionAtTheSameTimeLeavesThePortToTheFirst) {
    RunFolder second;
    folder.write();
    second.write();
    std::future<ProcessResult> second_run;
    std::vector<Step> script = {
        {0, "", [&] { second_run = std::async(std::launch::async, [&] { return second.run(); }); }},
        {300, report_header()}};
    for (int i = 1; i <= 5; ++i) {
        script.push_back({1900 + 150 * i, report_record(i)});
    }
    script.push_back({2800, "o"});
    instrument->play(std::move(script));

    const ProcessResult first = folder.run();
    EXPECT_EQ(instrument->finish(), "e");
    const ProcessResult other = second_run.get();

    expect_clean_end(first);
    expect_clean_end(other);
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(folder.log(), "");
    EXPECT_EQ(other.exit_status, 1) << other.err;
    EXPECT_TRUE(std::regex_match(second.log(), kTransmitLine)) << second.log();
    EXPECT_EQ(instrument->received_later(300), "") << "the second collection sent a request";
    EXPECT_EQ(new_stopdates(), dates_of(5));
    const auto rows = new_rows();
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        char filter[16];
        (void)std::snprintf(filter, sizeof filter, "F%03d", static_cast<int>(i) + 1);
        EXPECT_EQ(rows[i],
                  (std::vector<std::string>{filter, "2.30", "23:59:00", "12:34:00",
                                            report_stopdate(static_cast<int>(i) + 1), "1.013",
                                            "1234.5", "21.4", "22.0", "23.1", "1013", "05"}))
            << "row " << i + 1;
    }
}

// The line hangs up (the pseudo-terminal closed) after the first part of a reply: the run
// keeps what came, waits out its window as it does on a silent line, and ends. A capture that
// ran its passes back to back instead would spend the rest of the window, at least 0.6 s, on
// the processor; a waiting one spends a few hundredths of a second in the whole run.
TEST_F(SerialFault, LineHangingUpInTheReplyDoesNotSpin) {
    folder.write();
    instrument->play({{0, "e\r\nSAMPLER\r\n"}, {2400, "", [&] { instrument->unplug(); }}});

    const ProcessResult r = folder.run();
    EXPECT_EQ(instrument->finish(), "e");
    expect_clean_end(r);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(folder.log(), "");
    EXPECT_TRUE(new_stopdates().empty());
    EXPECT_LT(r.cpu_seconds, 0.3) << "the capture spun on the hung-up line";
}

// Event log paths that are no regular file, or a symbolic link: the run must neither hang nor
// write anywhere; it ends as it would with a log that cannot be opened (exit 1, line lost).
struct LogTarget {
    const char* name;
    // Makes `log` (the configured log path) and returns what must be unchanged afterwards:
    // a path and its expected content ("" for "must not exist").
    std::pair<std::string, std::string> (*make)(const std::string& log, const TempDir& elsewhere);
};

void PrintTo(const LogTarget& c, std::ostream* os) {
    *os << c.name;
}

class LogPath : public SerialFault, public ::testing::WithParamInterface<LogTarget> {
  protected:
    TempDir elsewhere; // a folder the service account does not own
};

TEST_P(LogPath, IsALogThatCannotBeOpened) {
    const std::string log = folder.dir().file("run.log");
    const auto [kept, content] = GetParam().make(log, elsewhere);
    struct stat before {};
    ASSERT_EQ(::lstat(log.c_str(), &before), 0);
    folder.write();
    instrument->play({}); // silent: a request failure to log

    const ProcessResult r = folder.run(40);
    EXPECT_EQ(instrument->finish(), "e");
    expect_clean_end(r);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    struct stat after {};
    ASSERT_EQ(::lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "the log path was replaced";
    if (content.empty()) {
        EXPECT_FALSE(path_exists(kept)) << kept << " was created through the link";
    } else {
        EXPECT_EQ(read_file(kept), content) << kept << " was written through the link";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LogPath,
    ::testing::Values(
        // Opened for writing, a FIFO nobody reads would block the run for ever.
        LogTarget{"FifoWithoutReader",
                  [](const std::string& log, const TempDir&) {
                      ::mkfifo(log.c_str(), 0644);
                      return std::pair<std::string, std::string>{log + ".none", ""};
                  }},
        LogTarget{"LinkToAFile",
                  [](const std::string& log, const TempDir& elsewhere) {
                      const std::string target = elsewhere.file("passwd");
                      write_file(target, "root:x:0:0\n");
                      EXPECT_EQ(::symlink(target.c_str(), log.c_str()), 0);
                      return std::pair<std::string, std::string>{target, "root:x:0:0\n"};
                  }},
        LogTarget{"LinkToAMissingFile",
                  [](const std::string& log, const TempDir& elsewhere) {
                      const std::string target = elsewhere.file("created");
                      EXPECT_EQ(::symlink(target.c_str(), log.c_str()), 0);
                      return std::pair<std::string, std::string>{target, ""};
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO that somebody reads is no log either: nothing reaches the reader.
TEST_F(SerialFault, LogPathFifoWithAReaderGetsNothing) {
    const std::string log = folder.dir().file("run.log");
    ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    folder.write();
    instrument->play({});

    const ProcessResult r = folder.run(40);
    EXPECT_EQ(instrument->finish(), "e");
    expect_clean_end(r);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    char buf[256];
    EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "a log line went into the FIFO";
    ::close(reader);
}

} // namespace
