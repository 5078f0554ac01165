/*
 * Starts the simulator with its standard output piped and blocks in the constructor until a whole
 * first line has come, from which the slave's path is cut. All that is read goes into one buffer,
 * so the constructor may take in later lines without losing them for the request count. stop()
 * ends the child first and then drains the pipe to its end, so the count covers its whole output.
 */
#include "sim_process.hpp"

#include "device_link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <unistd.h>

std::string sim_binary() {
    return SIM_INSTRUMENT_PATH;
}
std::string sample_report_path() {
    return SAMPLE_REPORT_PATH;
}

SimProcess::SimProcess(const std::string& link, const std::string& report,
                       const std::vector<std::string>& options)
    : link_(link) {
    std::vector<std::string> args = {sim_binary(), "--link", link, "--report", report};
    args.insert(args.end(), options.begin(), options.end());
    ChildStart how;
    how.pipe_out = true;
    child_ = start_child(args, how);
    if (!child_.started()) {
        error_ = child_.error();
        return;
    }

    // The first line says "ready" once the link is there; an end of output means it gave up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The line may come in pieces. Each poll gets only what is left of the 20 s, so a slow trickle
    // cannot stretch the wait.
    while (output_.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{child_.out(), POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            error_ = "the simulator did not get ready";
            return;
        }
        char buf[256];
        const ssize_t n = ::read(child_.out(), buf, sizeof buf);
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
    // In "ready /dev/ttyM0 -> /dev/pts/3" the arrow is at 16, the path starts at 20 and the
    // newline at 30 gives its length, 10.
    const std::size_t arrow = output_.find(" -> ");
    slave_ = output_.substr(arrow + 4, output_.find('\n') - arrow - 4);
}

int SimProcess::stop() {
    // The destructor calls stop() again after a test has. The flag keeps the signal and the link
    // check to the first call, while the count is made anew from the kept output.
    if (child_.started() && !stopped_) {
        stopped_ = true;
        // It removes its link before it ends; one that hangs is killed after 30 s.
        child_.stop(SIGTERM, 30);
        if (!slave_.empty() && device_link_target(link_) == slave_) {
            ADD_FAILURE() << link_ << " left behind by the simulator";
        }
    }
    if (child_.out() >= 0) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(child_.out(), buf, sizeof buf)) > 0) {
            output_.append(buf, static_cast<std::size_t>(n));
        }
        child_.close_outputs();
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
