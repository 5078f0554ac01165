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
// Prints one line: exit status (-1 after a signal), wall seconds, calendar time of the start
// (seconds with fractions, from which the caller works out where the collector's whole-second
// window fell), own CPU seconds, own peak RSS in KiB, then CPU seconds and peak RSS in KiB
// including the children.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

double seconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// VmHWM of `pid` in KiB, or -1.
long peak_rss_kib(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(f);
    return kib;
}

// CPU seconds `pid` has used itself (threads included, children not), or -1.
double own_cpu_seconds(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/schedstat", pid);
    if (std::FILE* f = std::fopen(path, "r")) {
        unsigned long long ns = 0;
        const int got = std::fscanf(f, "%llu", &ns);
        std::fclose(f);
        if (got == 1) {
            return static_cast<double>(ns) / 1e9;
        }
    }
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return -1;
    }
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
    const char* p = std::strrchr(buf, ')');
    unsigned long utime = 0;
    unsigned long stime = 0;
    if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                                    &utime, &stime) != 2) {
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, argv[1]);

    timespec real_start{};
    timespec start{};
    clock_gettime(CLOCK_REALTIME, &real_start);
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[2], &actions, nullptr, argv + 2, environ);
    if (rc != 0) {
        std::fprintf(stderr, "bench-spawn: cannot start %s: %s\n", argv[2], std::strerror(rc));
        return 1;
    }
    // The program is past its exec here and runs for seconds (its pause) before it ends.
    const bool traced =
        ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) == 0;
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
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass_signal)));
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
