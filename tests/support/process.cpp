#include "process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace {

// Reads until end of file or an error. On a pipe it blocks as long as a write end is open, so it
// is called after the child has ended.
void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return;
        }
        into.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace

std::string run_binary() {
    return RUN_BINARY_PATH;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    ChildStart how;
    how.cwd = options.cwd;
    how.env_extra = options.env_extra;
    how.input_file = options.input_file;
    how.pipe_out = true;
    how.pipe_err = true;
    const auto start = std::chrono::steady_clock::now();
    Child child = start_child(argv, how);
    if (!child.started()) {
        ADD_FAILURE() << child.error();
        return result;
    }

    pollfd fds[2] = {{child.out(), POLLIN, 0}, {child.err(), POLLIN, 0}};
    bool out_open = true;
    bool err_open = true;
    const auto deadline = start + std::chrono::duration<double>(options.timeout_seconds);
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            child.stop(SIGKILL, 0);
            break;
        }
        fds[0].fd = out_open ? child.out() : -1;
        fds[1].fd = err_open ? child.err() : -1;
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                std::string& into = i == 0 ? result.out : result.err;
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    into.append(buf, static_cast<std::size_t>(n));
                } else {
                    (i == 0 ? out_open : err_open) = false;
                }
            }
        }
    }
    const ChildEnd end = child.wait();
    drain(child.out(), result.out);
    drain(child.err(), result.err);
    result.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.exit_status = end.exit_status;
    result.signal = end.signal;
    const rusage& usage = end.usage;
    result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.max_rss_kib = usage.ru_maxrss;
    return result;
}
