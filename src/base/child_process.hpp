// Other programs started by the collector, and the private option file that hands a client of
// the database a secret.
//
// A program is started directly from its fixed path with an argument vector: no shell and no
// search path, so no value inside an argument can change what is run. It gets the collector's
// own environment without MYSQL_PWD and its standard error; its standard input and output can
// be taken from and sent to descriptors, and one more descriptor can be handed to it as number
// kPassedDescriptor (every other descriptor of the collector is closed on exec). The collector
// waits for its end, within a time limit after which it is killed, so that a stuck program cannot
// hang the run; a stop signal that comes while a StopSignals lives (stop_signals.hpp) kills it as
// well.
//
// Results: run_child gives the program's exit status, or kChildFailed when it could not be
// started or did not exit normally; nothing is logged here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How long a started program may run before it is killed.
inline constexpr int kChildTimeLimitSeconds = 300;

inline constexpr int kChildFailed = -1;

// The number under which a started program finds the descriptor passed to it.
inline constexpr int kPassedDescriptor = 3;

// Starts argv[0] with `argv`, its standard output on `stdout_fd` (-1: the collector's own),
// its standard input on `stdin_fd` (-1: the collector's own) and `passed_fd` (-1: none) as its
// descriptor kPassedDescriptor, and waits for it: its exit status, or kChildFailed when it
// could not be started or did not exit normally (killed by a signal, after
// `time_limit_seconds`, or because a stop signal came). Nothing is started when the limit is
// not above 0 or a stop signal came already.
int run_child(const std::vector<std::string>& argv, int stdout_fd,
              double time_limit_seconds = kChildTimeLimitSeconds, int stdin_fd = -1,
              int passed_fd = -1);

// Writes all of `text` to `fd`, again after an interruption: false (errno telling why) when
// the file takes no more (a full disk, a closed terminal or pipe).
bool write_all(int fd, std::string_view text);

// Everything `fd` holds from where it stands to its end (of a file, or a pipe whose writers
// have all closed it), read again after an interruption; what came before a read error.
std::string read_all(int fd);

// `text` as a double-quoted option-file value: `\`, `"` and control characters escaped, so that
// the client reads back exactly `text` (a `#`, `'`, `;` or backquote needs nothing).
std::string option_file_quoted(std::string_view text);

// One option of an option file's [client] group: its name and, when `value` is set, its value
// (written as option_file_quoted gives it).
struct ClientOption {
    std::string name;
    std::optional<std::string> value;
};

// The text of an option file for the command-line client or the client library: an !include
// line for each of `includes`, then the [client] group with `options` in their order. False
// (and `text` untouched) when a name holds a line end, which the file cannot carry.
bool client_option_text(const std::vector<std::string>& includes,
                        const std::vector<ClientOption>& options, std::string& text);

// A temporary option file, for a secret that must not appear on a command line or in the
// environment: created with a unique name in $TMPDIR (or /tmp), readable and writable only by
// the collector's user from the moment it exists, and removed when the owner goes out of
// scope.
class ClientOptionFile {
  public:
    ClientOptionFile() = default;
    ~ClientOptionFile();
    ClientOptionFile(const ClientOptionFile&) = delete;
    ClientOptionFile& operator=(const ClientOptionFile&) = delete;

    // Creates the file holding `text` (client_option_text), in `folder` when one is given;
    // false (and no file left) when it cannot be written.
    bool create(std::string_view text, const std::string& folder = {});
    // The file's path; empty before a successful create().
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};
