// What the fault tests share: a working folder with a port.cfg for the real `run`, an
// instrument played on a pseudo-terminal linked at /dev/ttyM0, generated reports, a row stored
// before every run that no fault may take away, and the fixture FaultCase (FaultWith, with an
// instrument for the whole case) that every fault test is made of.
#pragma once

#include "instrument_report.hpp"
#include "mariadb_server.hpp"
#include "process.hpp"
#include "pty_pair.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

inline constexpr const char* kDevice = "/dev/ttyM0";

// The time stamp that begins every line of the event log, as a regular expression.
inline const std::string kLogStamp = R"(\|\d\d:\d\d:\d\d \d{4}/\d\d/\d\d\|> )";
// The event log of a run that got no reply: its one Transmit line.
inline const std::regex kTransmitLine(kLogStamp +
                                      "Transmit > no data is aviable on the port: Error: cable "
                                      "or comport\n");

// True when anything is at `path`, a link to nothing included.
bool path_exists(const std::string& path);

// Waits up to `limit` until exactly one other session of the private server is in `state`
// (such as "User sleep" inside a trigger); false when none got there.
bool wait_for_session_state(std::string_view state, std::chrono::seconds limit);

// The instrument at /dev/ttyM0: waits in a thread of its own for the request "e", then does
// what it was told. Every test holds one; its link goes when it is destroyed.
class FakeInstrument {
  public:
    FakeInstrument();
    ~FakeInstrument();
    FakeInstrument(const FakeInstrument&) = delete;
    FakeInstrument& operator=(const FakeInstrument&) = delete;

    bool ok() const { return link_ && link_->ok(); }
    // The pseudo-terminal's slave, where the link points.
    const std::string& slave_path() const { return slave_path_; }
    std::string error() const;

    // After the request: `before` (may be empty), then `reply` sent as it is.
    void answer(std::string reply, std::function<void(FakeInstrument&)> before = {});
    // Waits for the thread; true when the request came.
    bool finish();

    // Removes the device name (the program's open descriptor stays valid).
    void remove_link() { link_.reset(); }
    // Closes both sides of the pseudo-terminal as well: the device is gone.
    void unplug() {
        link_.reset();
        pty_.reset();
    }
    // What arrived from the program since the last call (waits up to `timeout_ms`).
    std::string received(int timeout_ms);

  private:
    std::optional<PtyPair> pty_;
    std::optional<DeviceLink> link_;
    std::string slave_path_;
    std::thread thread_;
    bool requested_ = false;
};

// A working folder for one run, with the default settings (COMPORT 1, export into out/,
// hand-off into send/, log run.log in the folder, the test database).
class RunFolder {
  public:
    RunFolder();
    const TempDir& dir() const { return dir_; }
    // Replaces (or, with an empty value, removes) one key of port.cfg; write() writes the file.
    void set(const std::string& key, const std::string& value) { keys_[key] = value; }
    void write() const;
    // Runs the program in the folder, bounded by `timeout` seconds.
    ProcessResult run(double timeout = 90) const;
    std::string log() const { return read_file(dir_.file("run.log")); }
    // Names of the files in `sub` (a folder of the working folder).
    std::vector<std::string> files_in(const std::string& sub) const;
    // The day's export file name, as the program forms it.
    std::string export_name() const;

  private:
    TempDir dir_;
    std::map<std::string, std::string> keys_;
};

// Puts the row that every test expects to find again afterwards.
void store_seed_row();
// True when the seed row is still there, unchanged.
bool seed_row_kept();
// Stop dates of the stored rows other than the seed row, in insert order.
std::vector<std::string> new_stopdates();
// Runs as root and /dev/ttyM0 is free for a link; otherwise `why` tells why not.
bool can_use_device(std::string* why);

// The fixture of every fault test: skipped when not root or when /dev/ttyM0 cannot be linked;
// the seed row stored before the case; a working folder of its own.
class FaultCase : public ::testing::Test {
  protected:
    void SetUp() override;

    // Ended by itself, within its limit, without a signal, and the seed row is still there.
    static void expect_clean_end(const ProcessResult& r);

    RunFolder folder;
};

// FaultCase with an `Instrument` (FakeInstrument, or a test's own with ok() and error()) linked
// at /dev/ttyM0 from the start; the case may make it anew. No link may be left behind.
template <class Instrument> class FaultWith : public FaultCase {
  protected:
    void SetUp() override {
        FaultCase::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        instrument.emplace();
        ASSERT_TRUE(instrument->ok()) << instrument->error();
    }
    void TearDown() override {
        // A skipped case never linked the device, so what is there belongs to somebody else.
        if (!instrument) {
            return;
        }
        instrument.reset();
        EXPECT_FALSE(path_exists(kDevice)) << kDevice << " left behind";
    }

    std::optional<Instrument> instrument;
};
