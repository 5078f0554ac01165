// The simulated instrument (tools/sim-instrument) as a background process of a test.
//
// The constructor starts it with its slave linked at `link` and waits until it reports that
// the link is in place; stop() (or the destructor) ends it with SIGTERM, after which it has
// removed its link (a link still pointing at its terminal fails the test), and collects what
// it printed.
#pragma once

#include "process.hpp"

#include <string>
#include <vector>

class SimProcess {
  public:
    // `options` are passed on after --link and --report.
    SimProcess(const std::string& link, const std::string& report,
               const std::vector<std::string>& options = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // True once it reported ready; otherwise error() tells why.
    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }

    // Ends it and returns the number of requests it received.
    int stop();
    // What it printed, complete after stop(): the ready line, "request N at T" lines.
    const std::string& output() const { return output_; }

  private:
    std::string link_;
    std::string slave_; // the terminal it linked, from its ready line
    Child child_;
    bool stopped_ = false;
    bool ready_ = false;
    std::string error_;
    std::string output_;
};

// The path of the simulator program and of the sample report shipped beside it.
std::string sim_binary();
std::string sample_report_path();
