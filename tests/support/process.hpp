// Runs a program as a child process, as a test of the real program would.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
    int exit_status = -1;  // exit status, or -1 when it did not exit normally
    int signal = 0;        // the signal that ended it, 0 when it exited
    bool timed_out = false; // killed after the time limit
    std::string out;       // what it wrote to standard output
    std::string err;       // what it wrote to standard error
    double cpu_seconds = 0; // user + system time of the child
    double wall_seconds = 0;
    long max_rss_kib = 0;   // peak resident memory of the child
};

struct ProcessOptions {
    std::string cwd;                    // working directory; empty: the test's own
    std::vector<std::string> env_extra; // "NAME=value" added to the environment
    double timeout_seconds = 60;        // killed with SIGKILL after this
};

// Starts `argv[0]` (a path) with `argv`, waits for it and reports how it ended.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The path of the collector program under test.
std::string run_binary();
