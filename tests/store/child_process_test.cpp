// Starting programs without a shell, and the private password file.
#include "child_process.hpp"

#include "handles.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets an environment variable for one test and puts back what was there.
class ScopedEnv {
  public:
    // A null `value` unsets the variable for the scope. The object keeps the pointer `name` and
    // not a copy, so the text must outlive it; the tests here pass string literals.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) {
            // The old value is copied before `setenv` runs, because the text that `getenv` points
            // to may change with the environment.
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // `had_` tells a variable that was unset from one that was set to empty text, and each
        // goes back to its own state.
        if (had_) {
            ::setenv(name_, old_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

int output_file(const std::string& path) {
    // `O_CLOEXEC` keeps this number out of the child, which then sees the file only under the
    // number that `run_child` gives it.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

TEST(RunChild, ArgumentsArriveWholeAndOutputGoesToTheDescriptor) {
    TempDir dir;
    UniqueFd out(output_file(dir.file("out")));
    ASSERT_TRUE(out);
    // printf repeats its format for each argument left, so each one arrives in brackets on its own
    // line: `[a b]` was not split and `[]` is the empty argument. The `\\n` reaches printf as a
    // backslash and an n.
    EXPECT_EQ(run_child({"/usr/bin/printf", "[%s]\\n", "a b", "$(touch x);`touch y`", "*", ""},
                        out.get()),
              0);
    out.reset();
    EXPECT_EQ(read_file(dir.file("out")), "[a b]\n[$(touch x);`touch y`]\n[*]\n[]\n");
    // A shell would have run both touch commands and left these files in the current folder.
    EXPECT_FALSE(file_exists("x"));
    EXPECT_FALSE(file_exists("y"));
}

TEST(RunChild, GivesTheExitStatusOrMinusOne) {
    EXPECT_EQ(run_child({"/bin/false"}, -1), 1);
    EXPECT_EQ(run_child({"/bin/true"}, -1), 0);
    EXPECT_EQ(run_child({"/no/such/program"}, -1), -1);
    EXPECT_EQ(run_child({"true"}, -1), -1); // no search path
    EXPECT_EQ(run_child({}, -1), -1);
    // `$$` is the shell's own process, so the shell dies by a signal and has no exit status to
    // give.
    EXPECT_EQ(run_child({"/bin/sh", "-c", "kill -9 $$"}, -1), -1);
}

TEST(RunChild, KillsAProgramThatOutlivesItsTimeLimit) {
    EXPECT_EQ(run_child({"/bin/sleep", "60"}, -1, 1), -1);
}

// The descriptor handed over arrives as number 3, also when it has that number in the
// collector already (where, as every descriptor of the collector, it is closed on exec).
TEST(RunChild, PassedDescriptorArrivesAsNumberThree) {
    TempDir dir;
    const UniqueFd opened(output_file(dir.file("passed")));
    // The duplicate gets the lowest free number from 20 up, so the first run must move it to 3
    // from elsewhere.
    UniqueFd file(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 20));
    ASSERT_TRUE(file);
    EXPECT_EQ(run_child({"/bin/sh", "-c", "echo one >&3"}, -1, 10, -1, file.get()), 0);

    // The test process may be using number 3 itself. Its flags and a duplicate are kept, since
    // `dup2` clears the close-on-exec flag when it puts the descriptor back.
    const int flags = ::fcntl(3, F_GETFD);
    const UniqueFd saved(flags >= 0 ? ::fcntl(3, F_DUPFD_CLOEXEC, 10) : -1);
    // This sets up the special case: `dup2` from 3 to 3 does nothing and would leave the
    // close-on-exec flag on, so the child would start without the descriptor.
    ASSERT_EQ(::dup3(file.get(), 3, O_CLOEXEC), 3);
    const int status = run_child({"/bin/sh", "-c", "echo two >&3"}, -1, 10, -1, 3);
    if (saved) {
        ::dup2(saved.get(), 3);
        ::fcntl(3, F_SETFD, flags);
    } else {
        ::close(3);
    }
    EXPECT_EQ(status, 0);
    // The duplicates share one file offset, so the second run writes after the first.
    EXPECT_EQ(read_file(dir.file("passed")), "one\ntwo\n");
}

TEST(RunChild, PasswordVariableIsNotPassedOn) {
    ScopedEnv pwd("MYSQL_PWD", "secret-word");
    ScopedEnv other("COLLECTOR_TEST_VAR", "kept");
    TempDir dir;
    UniqueFd out(output_file(dir.file("env")));
    ASSERT_EQ(run_child({"/usr/bin/env"}, out.get()), 0);
    out.reset();
    const std::string env = read_file(dir.file("env"));
    EXPECT_EQ(env.find("secret-word"), std::string::npos);
    EXPECT_NE(env.find("COLLECTOR_TEST_VAR=kept\n"), std::string::npos);
}

TEST(OptionFileQuoted, EscapesBackslashQuoteAndControlCharacters) {
    EXPECT_EQ(option_file_quoted(""), "\"\"");
    // Inside the quotes a backslash and a double quote each gain a backslash; `#`, `'`, `;` and
    // the backquote stay as they are.
    EXPECT_EQ(option_file_quoted("p#w\"d'\\;`"), "\"p#w\\\"d'\\\\;`\"");
    EXPECT_EQ(option_file_quoted("a\nb\tc\rd"), "\"a\\nb\\tc\\rd\"");
}

TEST(ClientOptionFile, IsPrivateFromTheStartAndRemovedAtScopeEnd) {
    TempDir dir;
    ScopedEnv tmp("TMPDIR", dir.path().c_str());
    // With no mask, the mode found below is the one the file was created with, not one that the
    // mask narrowed.
    const mode_t old_mask = ::umask(0);
    std::string path;
    {
        ClientOptionFile file;
        ASSERT_TRUE(file.create("[client]\npassword=\"x\"\n"));
        path = file.path();
        EXPECT_EQ(path.rfind(dir.path() + "/collector-", 0), 0u) << path;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(read_file(path), "[client]\npassword=\"x\"\n");

        ClientOptionFile second;
        ASSERT_TRUE(second.create("x"));
        EXPECT_NE(second.path(), path);
    }
    ::umask(old_mask);
    EXPECT_FALSE(file_exists(path));
}

TEST(ClientOptionFile, FailsWithoutAWritableFolder) {
    ScopedEnv tmp("TMPDIR", "/nonexistent-collector-dir");
    ClientOptionFile file;
    EXPECT_FALSE(file.create("x"));
    EXPECT_EQ(file.path(), "");
}

TEST(ClientOptionText, IncludesThenTheClientGroupWithValuesQuoted) {
    std::string text;
    ASSERT_TRUE(client_option_text({"/etc/a.cnf", "/root/b.cnf"},
                                   {{"password", "p#w\"d'\\;`Q"}, {"ssl-verify-server-cert", {}}},
                                   text));
    EXPECT_EQ(text, "!include /etc/a.cnf\n!include /root/b.cnf\n[client]\n"
                    "password=\"p#w\\\"d'\\\\;`Q\"\nssl-verify-server-cert\n");
    // A line feed in a path or an option name would begin a line of its own in the option file, so
    // both are refused and the output text stays untouched.
    std::string kept = "kept";
    EXPECT_FALSE(client_option_text({"/etc/a\n.cnf"}, {}, kept));
    EXPECT_FALSE(client_option_text({}, {{"user\nhost", "x"}}, kept));
    EXPECT_EQ(kept, "kept");
}

} // namespace
