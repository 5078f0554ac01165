/*
 * Starts child processes, follows them and collects how they ended. start_child() uses
 * posix_spawn, or fork when the child has to die with the test, because the death signal must be
 * requested inside the child. Either way a positive pid_ means a process that is still to be
 * reaped. Reaping happens only in Child::reap(), which stores the result and clears pid_, so that
 * a later signal cannot hit an unrelated process that got the same number. run_process() builds on
 * this and reads both pipes while the child runs.
 */
#include "process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// Argument and environment vectors for exec, pointing into texts the caller keeps.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    // The texts must not be changed or destroyed while the pointers are in use. The null at the
    // end is how exec finds the end of the list.
    std::vector<char*> p;
    p.reserve(texts.size() + 1);
    for (auto& t : texts) {
        p.push_back(t.data());
    }
    p.push_back(nullptr);
    return p;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    // Copied at each start, so variables set earlier in the test program reach the child.
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A pipe whose ends are closed on exec; the write end goes to the child through dup2.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end, std::string& error) {
    int fds[2];
    // Without O_CLOEXEC another child could inherit the write end and keep it open, and the reader
    // would wait for an end of file that does not come. The copy made by dup2 does not carry the
    // flag, so it survives exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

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

// Exit status 3 gives {3, 0}; death by SIGKILL leaves exit_status at -1 and sets signal to 9.
ChildEnd end_of(int status, const rusage& usage) {
    ChildEnd end;
    if (WIFEXITED(status)) {
        end.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    }
    end.usage = usage;
    return end;
}

} // namespace

// The source gives up its pid, or its destructor would kill the process that now belongs here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ended_(std::exchange(other.ended_, false)),
      end_(other.end_), out_(std::move(other.out_)), err_(std::move(other.err_)),
      error_(std::move(other.error_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The old process is ended first; once its pid is overwritten nobody could reap it.
        if (pid_ > 0) {
            stop(SIGKILL, 0);
        }
        pid_ = std::exchange(other.pid_, -1);
        ended_ = std::exchange(other.ended_, false);
        end_ = other.end_;
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        error_ = std::move(other.error_);
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0) {
        stop(SIGKILL, 0);
    }
}

// Call it only with a positive pid_: wait4 takes -1 as "any child" and could reap one that another
// Child owns.
bool Child::reap(int options) {
    int status = 0;
    rusage usage{};
    pid_t r = 0;
    while ((r = ::wait4(pid_, &status, options, &usage)) < 0 && errno == EINTR) {
    }
    if (r == 0) {
        return false; // still running
    }
    // When wait4 fails, for example because the child was reaped elsewhere, the end is unknown and
    // stays at the defaults -1 and 0.
    end_ = r == pid_ ? end_of(status, usage) : ChildEnd{};
    ended_ = true;
    pid_ = -1;
    return true;
}

// More than a query: the call that first finds the process ended also stores its result for
// wait().
bool Child::running() {
    return pid_ > 0 && !reap(WNOHANG);
}

ChildEnd Child::wait() {
    if (pid_ > 0) {
        reap(0);
    }
    return end_;
}

// With SIGKILL `seconds` plays no part: the loop is skipped and wait() follows directly. With
// another signal the child is polled every 20 ms and killed if it outlasts the time. A child
// already reaped just gives its stored end.
ChildEnd Child::stop(int sig, double seconds) {
    if (pid_ <= 0) {
        return end_;
    }
    ::kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (sig != SIGKILL && running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0 && sig != SIGKILL && running()) {
        ::kill(pid_, SIGKILL);
    }
    return wait();
}

Child start_child(const std::vector<std::string>& argv, const ChildStart& how) {
    Child child;
    // The write ends close when this function returns. If the parent kept them, reading the pipes
    // would never reach end of file.
    UniqueFd out_w;
    UniqueFd err_w;
    if ((how.pipe_out && !make_pipe(child.out_, out_w, child.error_)) ||
        (how.pipe_err && !make_pipe(child.err_, err_w, child.error_))) {
        return child;
    }
    UniqueFd output;
    // Opened only if at least one output has no pipe. Appending keeps the text of an earlier
    // start.
    if (!how.output_file.empty() && (!how.pipe_out || !how.pipe_err)) {
        output.reset(
            ::open(how.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (!output) {
            child.error_ = how.output_file + ": " + std::strerror(errno);
            return child;
        }
    }
    // Standard output and error: the pipe, else the file, else the test's own.
    const int to_out = how.pipe_out ? out_w.get() : output.get();
    // A negative number means that the child keeps the output it inherits.
    const int to_err = how.pipe_err ? err_w.get() : output.get();
    // Built before the fork, because allocating memory in the child could deadlock if another
    // thread held the allocator's lock.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_with(how.env_extra);
    const std::vector<char*> argp = pointers(args);
    const std::vector<char*> envp = pointers(env);

    if (how.dies_with_test) {
        // If the parent dies before the child has asked for the death signal, that signal does not
        // come. The child then sees a different parent than this one and leaves.
        const pid_t parent = ::getpid();
        UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        const pid_t pid = ::fork();
        if (pid < 0) {
            child.error_ = std::string("fork: ") + std::strerror(errno);
            return child;
        }
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent || !null_in || ::dup2(null_in.get(), 0) < 0 ||
                (to_out >= 0 && ::dup2(to_out, 1) < 0) || (to_err >= 0 && ::dup2(to_err, 2) < 0) ||
                (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0)) {
                ::_exit(127);
            }
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        // A failed exec is not seen here: the child counts as started and ends with status 127.
        child.pid_ = pid;
        return child;
    }

    posix_spawn_file_actions_t spawn_actions;
    if (posix_spawn_file_actions_init(&spawn_actions) != 0) {
        child.error_ = "posix_spawn_file_actions_init failed";
        return child;
    }
    const SpawnActionsPtr actions(&spawn_actions);
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (to_out >= 0) {
        posix_spawn_file_actions_adddup2(actions.get(), to_out, 1);
    }
    if (to_err >= 0) {
        posix_spawn_file_actions_adddup2(actions.get(), to_err, 2);
    }
    if (!how.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(actions.get(), how.cwd.c_str());
    }
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argp[0], actions.get(), nullptr, argp.data(), envp.data());
    // posix_spawn returns the error number itself and does not promise to set errno.
    if (rc != 0) {
        child.error_ = "posix_spawn " + argv[0] + ": " + std::strerror(rc);
        return child;
    }
    child.pid_ = pid;
    return child;
}

std::string run_binary() {
    return RUN_BINARY_PATH;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    ChildStart how;
    how.cwd = options.cwd;
    how.env_extra = options.env_extra;
    how.pipe_out = true;
    how.pipe_err = true;
    // Taken before the start, so the time limit and wall_seconds include starting the program.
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
    // Both pipes are served together. Reading one to its end first could hang: the child would
    // block on the other once it was full.
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Whole milliseconds only, so a remainder of 0.4 ms already counts as time up.
        if (left.count() <= 0) {
            result.timed_out = true;
            child.stop(SIGKILL, 0);
            break;
        }
        // poll skips negative descriptors. A pipe at its end would otherwise report a hangup each
        // time and make the loop spin.
        fds[0].fd = out_open ? child.out() : -1;
        fds[1].fd = err_open ? child.err() : -1;
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup can come with data still in the pipe, so only a read that returns nothing
            // closes the stream.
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
    // Picks up what was still in the pipes when the loop stopped early, as after a timeout.
    drain(child.out(), result.out);
    drain(child.err(), result.err);
    result.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.exit_status = end.exit_status;
    result.signal = end.signal;
    const rusage& usage = end.usage;
    // Microseconds are added before dividing: 0.7 s user and 0.6 s system give 1300000 / 1e6 = 1.3
    // s.
    result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.max_rss_kib = usage.ru_maxrss;
    return result;
}
