// Other programs started by the collector, and the private file that hands them a secret.
//
// A program is started directly from its fixed path with an argument vector: no shell and no
// search path, so no value inside an argument can change what is run. It gets the collector's
// own environment without MYSQL_PWD, and its standard input and error; its standard output
// can be sent to a descriptor. The collector waits for its end, within a time limit after
// which it is killed, so that a stuck program cannot hang the run; a stop signal that comes
// while a StopSignals lives (stop_signals.hpp) kills it as well.
//
// Results: run_child gives the program's exit status, or kChildFailed when it could not be
// started or did not exit normally; nothing is logged here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// How long a started program may run before it is killed.
inline constexpr int kChildTimeLimitSeconds = 300;

inline constexpr int kChildFailed = -1;

// Starts argv[0] with `argv`, its standard output on `stdout_fd` (-1: the collector's own), and
// waits for it: its exit status, or kChildFailed when it could not be started or did not exit
// normally (killed by a signal, after `time_limit_seconds`, or because a stop signal came).
// Nothing is started when the limit is not above 0 or a stop signal came already.
// Its standard input is `stdin_fd` when that is not -1.
int run_child(const std::vector<std::string>& argv, int stdout_fd,
              double time_limit_seconds = kChildTimeLimitSeconds, int stdin_fd = -1);

// `text` as a double-quoted option-file value: `\`, `"` and control characters escaped, so that
// the client reads back exactly `text` (a `#`, `'`, `;` or backquote needs nothing).
std::string option_file_quoted(std::string_view text);

// A temporary option file holding only a password for the command-line client's [client]
// group, and the character set the client is to use when one is given: created with a unique name
// in $TMPDIR (or /tmp), readable and writable only by the collector's user from the moment it
// exists, and removed when the owner goes out of scope.
class PasswordFile {
  public:
    PasswordFile() = default;
    ~PasswordFile();
    PasswordFile(const PasswordFile&) = delete;
    PasswordFile& operator=(const PasswordFile&) = delete;

    // Creates the file with `password` (and `charset`, when not empty); false (and no file
    // left) when it cannot be written.
    bool create(std::string_view password, std::string_view charset = {});
    // The file's path; empty before a successful create().
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};
