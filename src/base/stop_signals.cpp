#include "stop_signals.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read by the run: the first stop signal that came, 0 for none.
volatile std::sig_atomic_t caught_signal = 0;
// The self-pipe: the handler writes to the one end, the wait for a program polls the other.
int wake_read = -1;
volatile int wake_write = -1;

std::array<struct sigaction, kStopSignals.size()> earlier{};
std::array<bool, kStopSignals.size()> installed{};

extern "C" void on_stop_signal(int sig) {
    const int saved_errno = errno;
    if (caught_signal == 0) {
        caught_signal = sig;
    }
    const int fd = wake_write;
    if (fd >= 0) {
        const char byte = 1;
        (void)!::write(fd, &byte, 1); // a full pipe is awake already
    }
    errno = saved_errno;
}

} // namespace

StopSignals::StopSignals() {
    caught_signal = 0;
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_read = ends[0];
        wake_write = ends[1];
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int sig : kStopSignals) {
        sigaddset(&action.sa_mask, sig);
    }
    action.sa_flags = 0; // no restart: a blocking wait returns and looks at the signal
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        installed[i] = false;
        if (::sigaction(kStopSignals[i], nullptr, &earlier[i]) != 0 ||
            earlier[i].sa_handler == SIG_IGN) {
            continue;
        }
        installed[i] = ::sigaction(kStopSignals[i], &action, nullptr) == 0;
    }
}

StopSignals::~StopSignals() {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        if (installed[i]) {
            (void)::sigaction(kStopSignals[i], &earlier[i], nullptr);
            installed[i] = false;
        }
    }
    // No handler is left that could write to the pipe.
    const int write_end = wake_write;
    wake_write = -1;
    if (write_end >= 0) {
        ::close(write_end);
    }
    if (wake_read >= 0) {
        ::close(wake_read);
        wake_read = -1;
    }
    const int sig = caught_signal;
    caught_signal = 0;
    if (sig != 0) {
        (void)std::raise(sig);
    }
}

bool stop_requested() {
    return caught_signal != 0;
}

int stop_signal_fd() {
    return wake_read;
}
