// The starting part of process.hpp: start_child() and Child.
#include "process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// Argument and environment vectors for exec, pointing into texts the caller keeps.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    p.reserve(texts.size() + 1);
    for (auto& t : texts) {
        p.push_back(t.data());
    }
    p.push_back(nullptr);
    return p;
}

// The test's environment with each "NAME=value" of `extra` in place of its own NAME (the first
// entry of a name is the one programs read).
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
            const auto name = x.find('=');
            return name != std::string::npos && entry.substr(0, name + 1) == x.substr(0, name + 1);
        });
        if (!replaced) {
            env.emplace_back(entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

using SpawnAttrPtr = CHandle<posix_spawnattr_t, &::posix_spawnattr_destroy>;

// A pipe whose ends are closed on exec; the write end goes to the child through dup2.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end, std::string& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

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

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ended_(std::exchange(other.ended_, false)),
      end_(other.end_), out_(std::move(other.out_)), err_(std::move(other.err_)),
      error_(std::move(other.error_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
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

bool Child::reap(int options) {
    int status = 0;
    rusage usage{};
    pid_t r = 0;
    while ((r = ::wait4(pid_, &status, options, &usage)) < 0 && errno == EINTR) {
    }
    if (r == 0) {
        return false; // still running
    }
    end_ = r == pid_ ? end_of(status, usage) : ChildEnd{};
    ended_ = true;
    pid_ = -1;
    return true;
}

bool Child::running() {
    return pid_ > 0 && !reap(WNOHANG);
}

ChildEnd Child::wait() {
    if (pid_ > 0) {
        reap(0);
    }
    return end_;
}

bool Child::wait_for(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (!running()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

pid_t Child::release() {
    ended_ = true;
    return std::exchange(pid_, -1);
}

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
    UniqueFd out_w;
    UniqueFd err_w;
    if ((how.pipe_out && !make_pipe(child.out_, out_w, child.error_)) ||
        (how.pipe_err && !make_pipe(child.err_, err_w, child.error_))) {
        return child;
    }
    const std::string input = how.input_file.empty() ? "/dev/null" : how.input_file;
    UniqueFd output;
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
    const int to_err = how.pipe_err ? err_w.get() : output.get();
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_with(how.env_extra);
    const std::vector<char*> argp = pointers(args);
    const std::vector<char*> envp = pointers(env);

    if (how.dies_with_test) {
        const pid_t parent = ::getpid();
        UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) {
            child.error_ = input + ": " + std::strerror(errno);
            return child;
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            child.error_ = std::string("fork: ") + std::strerror(errno);
            return child;
        }
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent || ::dup2(in.get(), 0) < 0 ||
                (how.own_group && ::setpgid(0, 0) != 0) || (to_out >= 0 && ::dup2(to_out, 1) < 0) ||
                (to_err >= 0 && ::dup2(to_err, 2) < 0) ||
                (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0)) {
                ::_exit(127);
            }
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        child.pid_ = pid;
        return child;
    }

    posix_spawn_file_actions_t spawn_actions;
    if (posix_spawn_file_actions_init(&spawn_actions) != 0) {
        child.error_ = "posix_spawn_file_actions_init failed";
        return child;
    }
    const SpawnActionsPtr actions(&spawn_actions);
    posix_spawn_file_actions_addopen(actions.get(), 0, input.c_str(), O_RDONLY, 0);
    if (to_out >= 0) {
        posix_spawn_file_actions_adddup2(actions.get(), to_out, 1);
    }
    if (to_err >= 0) {
        posix_spawn_file_actions_adddup2(actions.get(), to_err, 2);
    }
    if (!how.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(actions.get(), how.cwd.c_str());
    }
    posix_spawnattr_t spawn_attr;
    if (posix_spawnattr_init(&spawn_attr) != 0) {
        child.error_ = "posix_spawnattr_init failed";
        return child;
    }
    const SpawnAttrPtr attr(&spawn_attr);
    if (how.own_group) {
        posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(attr.get(), 0);
    }
    pid_t pid = 0;
    const int rc =
        ::posix_spawn(&pid, argp[0], actions.get(), attr.get(), argp.data(), envp.data());
    if (rc != 0) {
        child.error_ = "posix_spawn " + argv[0] + ": " + std::strerror(rc);
        return child;
    }
    child.pid_ = pid;
    return child;
}
