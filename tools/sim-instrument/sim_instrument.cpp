// sim-instrument: plays the measuring instrument on a pseudo-terminal, for the demo, the
// end-to-end tests and the benchmark.
//
// It opens a new pseudo-terminal, puts both sides in raw mode (nothing the collector writes is
// echoed back, nothing is translated), keeps a descriptor of the slave side for its whole life
// (so the terminal keeps its settings between the collector's opens and closes) and links the
// slave at the path it is given, e.g. /dev/ttyM0. Each "e" that arrives starts an answer: the
// report file as it is, after an optional delay, paced or at once; a new request replaces an
// answer still going out. It ends on SIGTERM, SIGINT or SIGHUP and removes its link.
//
// The link is made only at a free path or over a leftover link to a pseudo-terminal that is
// gone (which only pseudo-terminal tools leave behind); anything else, a real serial device
// above all, is never touched.
//
// Exit status: 0 ended by a stop signal, 2 wrong use or it could not play the instrument (no
// pseudo-terminal, no link, no report); it checks nothing, so it never gives 1.
#include "device_link.hpp"
#include "exit_status.hpp"
#include "numbers.hpp"
#include "options.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(Usage: sim-instrument --link PATH --report FILE [options]

Plays the measuring instrument on a pseudo-terminal whose slave side is linked at PATH
(for example /dev/ttyM0). Every request "e" that arrives is answered with the content of
FILE, sent as it is. Prints "ready PATH -> SLAVE" on standard output once the link is in
place, and "request N at T" for every request it receives (T: calendar time in seconds). Ends on SIGTERM, SIGINT or SIGHUP and
removes its link.

  --link PATH        where to link the slave side; refused when PATH exists, unless it is a
                     link to a pseudo-terminal that is gone (left behind by an earlier run),
                     which is replaced
  --report FILE      the report to answer with (a sample: sample-report.txt)
  --delay SECONDS    wait this long after a request before answering (default 0; decimals
                     allowed). The collector reads 2 s after its request, so a delay of 2.5
                     makes it find nothing.
  --pace BYTES       send BYTES characters per second, one by one (default 0: all at once).
                     A line of N bit/s with 8 data bits and 1 stop bit carries N/10 characters
                     per second: 960 for 9600 bit/s, 240 for 2400 bit/s.
  --first-char C     replace the answer's first character with C (a wrong answer: the
                     collector accepts only "e" or "r")
  --silent           receive requests but never answer
  --stop-after N     send only the first N characters of the answer, then fall silent
  --no-end-marker    end the answer before the line that holds its first lowercase "o" (the
                     end marker), so the collector's window has to close
  --help             show this text

Exit status: 0 after a signal, 2 for a usage error, 1 when the pseudo-terminal or the link
cannot be made.
)";

struct Options {
    std::string link;
    std::string report;
    double delay_seconds = 0;
    long pace = 0;
    std::optional<char> first_char;
    bool silent = false;
    long stop_after = -1;
    bool no_end_marker = false;
};

volatile std::sig_atomic_t stop_signal = 0;

void on_signal(int sig) {
    stop_signal = sig;
}

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "sim-instrument: %s\n(see sim-instrument --help)\n", message.c_str());
    std::exit(kExitUsage);
}

bool parse_number(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && out >= 0;
}

constexpr std::array<OptionSpec, 9> kOptions{{
    {"link", 0, true},
    {"report", 0, true},
    {"delay", 0, true},
    {"pace", 0, true},
    {"first-char", 0, true},
    {"silent", 0, false},
    {"stop-after", 0, true},
    {"no-end-marker", 0, false},
    {"help", 0, false},
}};

Options parse_options(int argc, char** argv) {
    Options o;
    bool help = false;
    const auto each = [&](const OptionSpec& opt, std::string_view value, std::string& why) {
        const std::string_view name = opt.name;
        const std::string v(value);
        if (name == "link") {
            o.link = v;
        } else if (name == "report") {
            o.report = v;
        } else if (name == "delay") {
            if (!parse_number(v.c_str(), o.delay_seconds)) {
                why = "--delay wants a number of seconds, not " + v;
                return 1;
            }
        } else if (name == "pace" || name == "stop-after") {
            if (read_number(value, name == "pace" ? o.pace : o.stop_after, 0L) != 0) {
                why = name == "pace" ? "--pace wants characters per second, not " + v
                                     : "--stop-after wants a count, not " + v;
                return 1;
            }
        } else if (name == "first-char") {
            if (value.size() != 1) {
                why = "--first-char wants one character";
                return 1;
            }
            o.first_char = value[0];
        } else if (name == "silent") {
            o.silent = true;
        } else if (name == "no-end-marker") {
            o.no_end_marker = true;
        } else {
            help = true;
        }
        return 0;
    };
    int first = 0;
    std::string why;
    if (read_options(argc, argv, kOptions, each, first, why) != 0) {
        usage_error(why);
    }
    if (help) {
        std::fputs(kUsage, stdout);
        std::exit(kExitOk);
    }
    if (first < argc) {
        usage_error("unexpected argument " + std::string(argv[first]));
    }
    if (o.link.empty() || o.report.empty()) {
        usage_error("--link and --report are needed");
    }
    return o;
}

// The answer to every request, built once from the report and the options.
std::string build_answer(const Options& o, std::string report) {
    if (o.no_end_marker) {
        const std::size_t marker = report.find('o');
        if (marker != std::string::npos) {
            const std::size_t line = report.rfind('\n', marker);
            report.resize(line == std::string::npos ? marker : line + 1);
        }
    }
    if (o.first_char) {
        if (report.empty()) {
            report.push_back(*o.first_char);
        } else {
            report[0] = *o.first_char;
        }
    }
    if (o.stop_after >= 0 && static_cast<std::size_t>(o.stop_after) < report.size()) {
        report.resize(static_cast<std::size_t>(o.stop_after));
    }
    return report;
}

// Links `slave` at `path` under the device-link rule; on refusal or failure prints why.
bool make_link(const std::string& path, const std::string& slave) {
    std::string why;
    if (device_link_make(path, slave, &why) != 0) {
        std::fprintf(stderr, "sim-instrument: %s\n", why.c_str());
        return false;
    }
    return true;
}

void make_raw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        return;
    }
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    ::tcsetattr(fd, TCSANOW, &t);
}

// Milliseconds from now until `when`, rounded up, at least 0.
int ms_until(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

int serve(const Options& o, const std::string& answer) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave_name[128] = {};
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, slave_name, sizeof slave_name) != 0) {
        std::fprintf(stderr, "sim-instrument: no pseudo-terminal: %s\n", std::strerror(errno));
        return kExitUsage;
    }
    const std::string slave_path = slave_name;
    const int slave = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        std::fprintf(stderr, "sim-instrument: %s: %s\n", slave_name, std::strerror(errno));
        return kExitUsage;
    }
    make_raw(slave);
    make_raw(master);
    ::fcntl(master, F_SETFL, O_NONBLOCK);

    // Signals are let through only while waiting, so none is lost between a test and the wait.
    sigset_t blocked;
    sigset_t waiting;
    sigemptyset(&blocked);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&blocked, sig);
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
    ::sigprocmask(SIG_BLOCK, &blocked, &waiting);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigdelset(&waiting, sig);
    }
    // A test that stopped reading must not end the simulator with its next line.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));

    if (!make_link(o.link, slave_path)) {
        return kExitUsage;
    }
    std::printf("ready %s -> %s\n", o.link.c_str(), slave_path.c_str());
    static_cast<void>(std::fflush(stdout));

    const auto delay =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.delay_seconds));
    bool answering = false;
    Clock::time_point answer_start;
    std::size_t sent = 0;
    long requests = 0;

    while (stop_signal == 0) {
        // How many characters of the answer may be out by now.
        std::size_t due = 0;
        int timeout = -1;
        if (answering) {
            const auto now = Clock::now();
            if (now < answer_start) {
                timeout = ms_until(answer_start);
            } else if (o.pace > 0) {
                const double elapsed = std::chrono::duration<double>(now - answer_start).count();
                due = std::min(answer.size(),
                               static_cast<std::size_t>(elapsed * static_cast<double>(o.pace)) + 1);
                if (due <= sent) {
                    const auto next =
                        answer_start +
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(sent) / static_cast<double>(o.pace)));
                    timeout = std::max(1, ms_until(next));
                }
            } else {
                due = answer.size();
            }
        }
        pollfd pfd{master, static_cast<short>(POLLIN | (due > sent ? POLLOUT : 0)), 0};
        timespec ts{};
        timespec* tsp = nullptr;
        if (timeout >= 0) {
            ts.tv_sec = timeout / 1000;
            ts.tv_nsec = static_cast<long>(timeout % 1000) * 1'000'000L;
            tsp = &ts;
        }
        const int ready = ::ppoll(&pfd, 1, tsp, &waiting);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "sim-instrument: poll: %s\n", std::strerror(errno));
            break;
        }
        if ((pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (pfd.revents & POLLIN) == 0) {
            // Cannot happen while the slave descriptor is held; never spin on it anyway.
            ::usleep(10'000);
        }
        if ((pfd.revents & POLLIN) != 0) {
            char buf[256];
            const ssize_t n = ::read(master, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != 'e') {
                    continue;
                }
                timespec at{};
                ::clock_gettime(CLOCK_REALTIME, &at);
                std::printf("request %ld at %lld.%06ld\n", ++requests,
                            static_cast<long long>(at.tv_sec), at.tv_nsec / 1000);
                static_cast<void>(std::fflush(stdout));
                if (!o.silent) {
                    answering = !answer.empty();
                    answer_start = Clock::now() + delay;
                    sent = 0;
                }
            }
        }
        if ((pfd.revents & POLLOUT) != 0 && due > sent) {
            const ssize_t n = ::write(master, answer.data() + sent, due - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                if (sent == answer.size()) {
                    answering = false;
                }
            }
        }
    }

    (void)device_link_remove(o.link, slave_path);
    ::close(slave);
    ::close(master);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    std::ifstream in(options.report, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "sim-instrument: cannot read %s\n", options.report.c_str());
        return kExitUsage;
    }
    std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return serve(options, build_answer(options, std::move(report)));
}
