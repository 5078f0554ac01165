// Child processes of the tests and benchmarks: the program under test, the simulated
// instrument, the database server and its installer, the client programs are all started and
// waited for here, never with posix_spawn or fork of their own.
//
// start_child() starts a program by path with an argument vector (never a shell), as ChildStart
// says: its working folder, its environment, standard input from a file (/dev/null unless
// given), its output into pipes or a file, a process group of its own. It does not wait; the
// Child it returns owns the process and reaps it, killing it first when it is still running at
// the end of the Child's life. A child that must not outlive a crashed test (the database
// server, which holds a folder and a socket) asks for dies_with_test: it is then forked and
// asks the kernel to kill it when the thread that started it ends. run_process() is the common
// case on top: start, collect both outputs, wait, with a time limit.
//
// The starting part (start_child and Child) needs neither GoogleTest nor the database client, so
// that the benchmark's spawner, whose own memory shows in its child's figures, stays small
// (library test_child); run_process() and run_binary() come with test_support.
#pragma once

#include "handles.hpp"

#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

struct ProcessResult {
    int exit_status = -1;   // exit status, or -1 when it did not exit normally
    int signal = 0;         // the signal that ended it, 0 when it exited
    bool timed_out = false; // killed after the time limit
    std::string out;        // what it wrote to standard output
    std::string err;        // what it wrote to standard error
    double cpu_seconds = 0; // user + system time of the child
    double wall_seconds = 0;
    long max_rss_kib = 0; // peak resident memory of the child
};

struct ProcessOptions {
    std::string cwd;                    // working directory; empty: the test's own
    std::vector<std::string> env_extra; // "NAME=value" set in the environment (see ChildStart)
    std::string input_file;             // standard input from this file; empty: /dev/null
    double timeout_seconds = 60;        // killed with SIGKILL after this
};

// How start_child() sets a child up.
struct ChildStart {
    std::string cwd; // working directory; empty: the test's own
    // "NAME=value" set in the environment, in place of the test's own value of NAME.
    std::vector<std::string> env_extra;
    std::string input_file;      // standard input from this file; empty: /dev/null
    bool pipe_out = false;       // standard output into a pipe, read at Child::out()
    bool pipe_err = false;       // standard error into a pipe, read at Child::err()
    std::string output_file;     // when not empty: output not piped is appended to this file
    bool own_group = false;      // leader of a process group of its own (kill(-pid) ends all)
    bool dies_with_test = false; // killed when the starting thread ends (see above)
};

// How a child ended.
struct ChildEnd {
    int exit_status = -1; // exit status, or -1 when it did not exit normally
    int signal = 0;       // the signal that ended it, 0 when it exited
    rusage usage{};       // its resources, as wait4 reports them
};

class Child {
  public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills a child that still runs and reaps it.
    ~Child();

    // True when the process was started; otherwise error() tells why.
    bool started() const { return pid_ > 0 || ended_; }
    // Its process id (also its group's with own_group) while it runs; -1 once reaped.
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }
    // The read ends of the piped outputs, -1 when not piped.
    int out() const { return out_.get(); }
    int err() const { return err_.get(); }
    // Closes the read ends (the child then gets SIGPIPE on writing).
    void close_outputs() {
        out_.reset();
        err_.reset();
    }

    // False once the process has ended; reaps it then, without waiting.
    bool running();
    // Waits for the end (at once when it has ended already) and tells how it ended.
    ChildEnd wait();
    // Waits at most `seconds` (0: looks once) for the end; true when it has ended, wait() then
    // tells how.
    bool wait_for(double seconds);
    // Sends `sig`, waits up to `seconds` for the end, then kills it with SIGKILL.
    ChildEnd stop(int sig, double seconds);
    // Hands the process over to the caller, who waits for it from then on (a tracer that must
    // see its stops); the Child then owns nothing.
    pid_t release();

  private:
    friend Child start_child(const std::vector<std::string>& argv, const ChildStart& how);
    // wait4 with `options`; true when the process has ended (or is not ours to wait for).
    bool reap(int options);
    pid_t pid_ = -1;
    bool ended_ = false;
    ChildEnd end_;
    UniqueFd out_;
    UniqueFd err_;
    std::string error_;
};

// Starts `argv[0]` (a path) with `argv` as ChildStart says; check started().
Child start_child(const std::vector<std::string>& argv, const ChildStart& how = {});

// Starts `argv[0]` (a path) with `argv`, waits for it and reports how it ended; a failure to
// start fails the test.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The path of the collector program under test.
std::string run_binary();
