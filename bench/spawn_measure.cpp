// bench-spawn DIR PROGRAM [ARG...]: runs PROGRAM in DIR and reports what the run cost, for
// the program itself and together with the programs it started (the collector starts the
// database client and the copy program for its export).
//
// The program's own figures are read from /proc when it is about to end: the spawner attaches
// to it as a tracer that stops it only at its exit, then takes its peak resident memory
// (VmHWM) and its CPU time (schedstat, or utime + stime of stat) and lets it go. The figures
// with the children come from wait4. Kept small on purpose: Linux counts the peak memory of
// the image an exec replaces in the new program's ru_maxrss, so a large parent would show in
// the wait4 figure.
//
// The program is started by the tests' own starter (process.hpp, the small library test_child),
// with its standard input on /dev/null, and handed over to this loop, which must see its stops.
//
// Prints one line: exit status (-1 after a signal), wall seconds, calendar time of the start
// (seconds with fractions, from which the caller works out where the collector's whole-second
// window fell), own CPU seconds, own peak RSS in KiB, then CPU seconds and peak RSS in KiB
// including the children.
#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double seconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string proc_file(pid_t pid, const char* name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// The whole of a small /proc file, empty when it cannot be read.
std::string read_small(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return {};
    }
    char buf[4096];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    (void)std::fclose(f);
    return std::string(buf, n);
}

// The unsigned number at `p`, moving `p` past it; false when there is none.
bool take_number(const char*& p, unsigned long long& value) {
    while (*p == ' ') {
        ++p;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(p, &end, 10);
    if (end == p || errno != 0) {
        return false;
    }
    p = end;
    return true;
}

// Moves `p` past `n` fields separated by spaces; false when the text ends first.
bool skip_fields(const char*& p, int n) {
    for (int i = 0; i < n; ++i) {
        while (*p == ' ') {
            ++p;
        }
        if (*p == '\0') {
            return false;
        }
        while (*p != ' ' && *p != '\0') {
            ++p;
        }
    }
    return true;
}

// VmHWM of `pid` in KiB, or -1.
long peak_rss_kib(pid_t pid) {
    const std::string status = read_small(proc_file(pid, "status"));
    const std::size_t at = status.find("\nVmHWM:");
    if (at == std::string::npos) {
        return -1;
    }
    const char* p = status.c_str() + at + 7;
    unsigned long long kib = 0;
    return take_number(p, kib) ? static_cast<long>(kib) : -1;
}

// CPU seconds `pid` has used itself (threads included, children not), or -1.
double own_cpu_seconds(pid_t pid) {
    const std::string schedstat = read_small(proc_file(pid, "schedstat"));
    const char* s = schedstat.c_str();
    unsigned long long ns = 0;
    if (take_number(s, ns)) {
        return static_cast<double>(ns) / 1e9;
    }
    const std::string stat = read_small(proc_file(pid, "stat"));
    // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    const char* p = stat.c_str() + close + 1;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    if (!skip_fields(p, 11) || !take_number(p, utime) || !take_number(p, stime)) {
        return -1;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: bench-spawn DIR PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    ChildStart how;
    how.cwd = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);

    timespec real_start{};
    timespec start{};
    clock_gettime(CLOCK_REALTIME, &real_start);
    clock_gettime(CLOCK_MONOTONIC, &start);
    Child child = start_child(args, how);
    if (!child.started()) {
        std::fprintf(stderr, "bench-spawn: cannot start %s: %s\n", argv[2], child.error().c_str());
        return 1;
    }
    const pid_t pid = child.release();
    // The program is past its exec here and runs for seconds (its pause) before it ends.
    // ptrace takes its options, like the signal below, in its pointer argument.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void* const trace_exit = reinterpret_cast<void*>(PTRACE_O_TRACEEXIT);
    const bool traced = ptrace(PTRACE_SEIZE, pid, nullptr, trace_exit) == 0;
    if (!traced) {
        std::fprintf(stderr, "bench-spawn: cannot trace: %s\n", std::strerror(errno));
    }

    double own_cpu = -1;
    long own_rss = -1;
    int status = 0;
    rusage usage{};
    for (;;) {
        if (wait4(pid, &status, 0, &usage) != pid) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("bench-spawn: wait4");
            return 1;
        }
        if (!WIFSTOPPED(status)) {
            break;
        }
        int pass_signal = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            own_cpu = own_cpu_seconds(pid);
            own_rss = peak_rss_kib(pid);
        } else {
            pass_signal = WSTOPSIG(status); // a signal for the program: hand it on
        }
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        void* const signal_arg = reinterpret_cast<void*>(static_cast<long>(pass_signal));
        ptrace(PTRACE_CONT, pid, nullptr, signal_arg);
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);

    const double all_cpu =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("%d %.6f %.6f %.6f %ld %.6f %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                seconds(end) - seconds(start), seconds(real_start), own_cpu, own_rss, all_cpu,
                usage.ru_maxrss);
    return 0;
}
