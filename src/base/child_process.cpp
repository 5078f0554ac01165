/*
 * Starts other programs with posix_spawn, waits for them under a time limit, and prepares the
 * option text and files a database client reads. run_child wires up the descriptors, drops
 * MYSQL_PWD from the environment and hands the new process to wait_child, which watches for its
 * exit, the deadline and a stop signal together. A refused start, a timeout, a stop signal and
 * death by a signal all come back as kChildFailed. ClientOptionFile keeps its text on disk for as
 * long as the object lives.
 */
#include "child_process.hpp"

#include "handles.hpp"
#include "stop_signals.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The collector's environment for a started program: everything but a password variable.
std::vector<char*> child_environment() {
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // The ten characters compared include the equals sign, so a variable such as MYSQL_PWD_X=1
        // is kept.
        if (std::strncmp(*e, "MYSQL_PWD=", 10) != 0) {
            env.push_back(*e);
        }
    }
    env.push_back(nullptr);
    return env;
}

// An exit with code 3 gives 3; a program ended by a signal has no exit code and gives
// kChildFailed.
int exit_status_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : kChildFailed;
}

// Kills `pid` and collects it: no program outlives the wait for it.
int kill_and_collect(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught or ignored, so this wait needs no limit. The status is dropped:
    // even a program that ended just before the kill counts as failed.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return kChildFailed;
}

// Waits for `pid` without a process descriptor; a stop signal still stops it.
int blocking_wait(pid_t pid) {
    int status = 0;
    for (;;) {
        // An interrupted waitpid (EINTR) leads back to this check.
        if (stop_requested()) {
            return kill_and_collect(pid);
        }
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) {
            return exit_status_of(status);
        }
        if (r < 0 && errno != EINTR) {
            return kChildFailed;
        }
    }
}

// Waits for `pid` at most `seconds`, or until a stop signal came, then kills it; its exit
// status or kChildFailed.
int wait_child(pid_t pid, double seconds) {
    // The descriptor becomes readable when the process ends, so one poll can cover both the exit
    // and the stop signal.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // A kernel without process descriptors: wait without a limit.
        return blocking_wait(pid);
    }
    UniqueFd owner(pidfd);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    for (;;) {
        if (stop_requested()) {
            return kill_and_collect(pid);
        }
        // Rounded up, so that 0.4 ms left polls for 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return kill_and_collect(pid);
        }
        std::array<pollfd, 2> p{pollfd{pidfd, POLLIN, 0}, pollfd{stop_signal_fd(), POLLIN, 0}};
        const nfds_t count = p[1].fd >= 0 ? 2 : 1;
        // The cap keeps the milliseconds within poll's int; a limit of 150 s takes rounds of 60,
        // 60 and 30 s.
        const int r =
            ::poll(p.data(), count, static_cast<int>(std::min<long long>(left.count(), 60000)));
        // The exit is looked at before the next stop check, so a program that has already ended
        // keeps its real status. A wake-up by the stop descriptor alone falls through to the top
        // of the loop.
        if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0) {
                if (errno != EINTR) {
                    return kChildFailed;
                }
            }
            return exit_status_of(status);
        }
        if (r < 0 && errno != EINTR) {
            return blocking_wait(pid);
        }
    }
}

} // namespace

int run_child(const std::vector<std::string>& argv, int stdout_fd, double time_limit_seconds,
              int stdin_fd, int passed_fd) {
    // Written as a negated comparison so that a NaN limit is refused too.
    if (argv.empty() || !(time_limit_seconds > 0) || stop_requested()) {
        return kChildFailed;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        // The pointers borrow from argv, which outlives the spawn; posix_spawn does not modify the
        // strings.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t spawn_actions;
    if (posix_spawn_file_actions_init(&spawn_actions) != 0) {
        return kChildFailed;
    }
    const SpawnActionsPtr actions(&spawn_actions);
    if (stdout_fd >= 0 && posix_spawn_file_actions_adddup2(actions.get(), stdout_fd, 1) != 0) {
        return kChildFailed;
    }
    if (stdin_fd >= 0 && posix_spawn_file_actions_adddup2(actions.get(), stdin_fd, 0) != 0) {
        return kChildFailed;
    }
    // A descriptor that already has the number would keep its close-on-exec flag through a
    // dup2 onto itself: a copy of it under another number goes in its place.
    UniqueFd moved;
    if (passed_fd == kPassedDescriptor) {
        // Takes the lowest free number above kPassedDescriptor, so the dup2 below works on two
        // different numbers and leaves its target open across the exec.
        moved.reset(::fcntl(passed_fd, F_DUPFD_CLOEXEC, kPassedDescriptor + 1));
        if (!moved) {
            return kChildFailed;
        }
        passed_fd = moved.get();
    }
    if (passed_fd >= 0 &&
        posix_spawn_file_actions_adddup2(actions.get(), passed_fd, kPassedDescriptor) != 0) {
        return kChildFailed;
    }
    std::vector<char*> env = child_environment();
    pid_t pid = -1;
    // args[0] is used as a path, without a PATH search. Failure is the returned error number, and
    // then there is no child to collect.
    if (posix_spawn(&pid, args[0], actions.get(), nullptr, args.data(), env.data()) != 0) {
        return kChildFailed;
    }
    return wait_child(pid, time_limit_seconds);
}

// Quotes keep characters such as # and trailing spaces part of the value. For example, a"b becomes
// "a\"b", and a real line break becomes backslash and n, so the value stays on one line.
std::string option_file_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        default:
            out += c;
            break;
        }
    }
    out += '"';
    return out;
}

// Names and include paths with a line break are refused, since the rest would be read as a line of
// its own; values need no such check because they are quoted. On false, text is left untouched.
bool client_option_text(const std::vector<std::string>& includes,
                        const std::vector<ClientOption>& options, std::string& text) {
    std::string out;
    const auto one_line = [](std::string_view name) {
        return name.find_first_of("\r\n") == std::string_view::npos;
    };
    for (const std::string& file : includes) {
        if (!one_line(file)) {
            return false;
        }
        out += "!include " + file + "\n";
    }
    out += "[client]\n";
    for (const ClientOption& option : options) {
        if (!one_line(option.name)) {
            return false;
        }
        out += option.name;
        // An option without a value is written as its bare name, while an empty value still gives
        // name="".
        if (option.value) {
            out += "=" + option_file_quoted(*option.value);
        }
        out += "\n";
    }
    text = std::move(out);
    return true;
}

ClientOptionFile::~ClientOptionFile() {
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
}

// A write may take only part of the text: after 10 of 25 bytes the loop goes on with the other 15.
// A result of 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until end of file; a read error other than EINTR also ends it, returning what had arrived.
std::string read_all(int fd) {
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

bool ClientOptionFile::create(std::string_view text, const std::string& folder) {
    const char* dir = std::getenv("TMPDIR");
    // A given folder wins, then TMPDIR if it is an absolute path, then /tmp.
    std::string name = !folder.empty() ? folder : (dir != nullptr && dir[0] == '/') ? dir : "/tmp";
    name += "/collector-XXXXXX";
    // mkostemp creates the file exclusively with mode 0600.
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        return false;
    }
    path_ = name;
    // The close is checked because a delayed write error can surface there; release comes first so
    // that the descriptor is not closed twice.
    if (!write_all(fd.get(), text) || ::close(fd.release()) != 0) {
        const int error = errno; // the caller may tell why
        ::unlink(path_.c_str());
        // With the path empty, the destructor does not unlink the name a second time.
        path_.clear();
        errno = error;
        return false;
    }
    return true;
}
