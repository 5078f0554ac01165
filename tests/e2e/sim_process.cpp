/*
 * Runs the simulator as a child process, waits for its first output line, and later ends it and
 * counts the requests it printed. The constructor ends with either ready_ set and slave_ filled or
 * a text in error_; stop() copes with both, since pid_ and out_ show what is still held. All pipe
 * output gathers in output_, which both of them search.
 */
#include "sim_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

std::string sim_binary() {
    return SIM_INSTRUMENT_PATH;
}
std::string sample_report_path() {
    return SAMPLE_REPORT_PATH;
}

SimProcess::SimProcess(const std::string& link, const std::string& report,
                       const std::vector<std::string>& options)
    : link_(link) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 copy at descriptor 1 lacks the
    // flag and survives.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    out_ = pipe_fds[0];
    std::vector<std::string> args = {sim_binary(), "--link", link, "--report", report};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        pid_ = -1;
        error_ = "posix_spawn " + args[0] + ": " + std::strerror(rc);
        return;
    }

    // The first line says "ready" once the link is there; an end of output means it gave up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The line may come in pieces, so the time left is recomputed against one deadline. Bytes
    // after the newline stay in output_ for the count in stop().
    while (output_.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{out_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            error_ = "the simulator did not get ready";
            return;
        }
        char buf[256];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            error_ = "the simulator ended without getting ready (see its standard error)";
            return;
        }
        output_.append(buf, static_cast<std::size_t>(n));
    }
    // "ready LINK -> SLAVE"
    ready_ = output_.rfind("ready ", 0) == 0;
    if (!ready_) {
        error_ = "unexpected first line: " + output_;
        return;
    }
    // For "ready /tmp/a -> /dev/pts/3" the arrow is at 12 and the newline at 26, giving 10
    // characters from 16.
    const std::size_t arrow = output_.find(" -> ");
    slave_ = output_.substr(arrow + 4, output_.find('\n') - arrow - 4);
}

// A repeated call, as from the destructor, signals nothing and returns the same count from
// output_.
int SimProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        char target[256];
        // Checked only after the child was reaped, as it may remove the link while ending.
        // readlink adds no terminator, hence the explicit length.
        const ssize_t n = ::readlink(link_.c_str(), target, sizeof target);
        if (!slave_.empty() && n > 0 &&
            std::string(target, static_cast<std::size_t>(n)) == slave_) {
            ADD_FAILURE() << link_ << " left behind by the simulator";
        }
    }
    if (out_ >= 0) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(out_, buf, sizeof buf)) > 0) {
            output_.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out_);
        out_ = -1;
    }
    int requests = 0;
    for (std::size_t at = output_.find("request "); at != std::string::npos;
         at = output_.find("request ", at + 1)) {
        ++requests;
    }
    return requests;
}

SimProcess::~SimProcess() {
    stop();
}
