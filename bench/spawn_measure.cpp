// bench-spawn DIR PROGRAM [ARG...]: runs PROGRAM in DIR and reports what the run cost.
//
// Kept small on purpose: posix_spawn starts the child without copying this process, and
// Linux records the peak resident memory of the process image that an exec replaces in the
// child's figures, so a large parent would show up in the child's ru_maxrss. This one uses
// the C library alone.
//
// Prints one line: exit status (-1 after a signal), user+system CPU seconds, wall seconds,
// peak resident memory in KiB, and the calendar time of the start in seconds (with
// fractions), from which the caller works out where the collector's whole-second window fell.
#include <cstdio>
#include <ctime>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

double seconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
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
        std::fprintf(stderr, "bench-spawn: cannot start %s\n", argv[2]);
        return 1;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("bench-spawn: wait4");
        return 1;
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);

    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("%d %.6f %.6f %ld %.6f\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, cpu,
                seconds(end) - seconds(start), usage.ru_maxrss, seconds(real_start));
    return 0;
}
