// Event log and time stamps.
//
// The collector reports failures, and nothing else, as single lines appended
// to the event log at "<LOGPATH>/<LOGFILENAME>". A line is
// "|HH:MM:SS YYYY/MM/DD|> text\n". The log is opened, written with one write
// and closed again for every line, so rotating it between runs is safe; when
// it cannot be opened the line is dropped without a report. A log path that
// is not, or cannot become, a regular file (a FIFO, a device, a folder) or
// whose last part is a symbolic link counts as a log that cannot be opened.
//
// The catalogue below holds every line the program writes. Each pattern has
// two "%s": the time stamp, then a detail text. Lines are composed in a buffer
// as long as they need, so a long database error text is kept whole; line
// breaks inside a detail become blanks, so every line is exactly one line.
//
// Results: log_file always gives kLogDone. The log is where failures are told, so a line
// that cannot be written has nobody left to tell and is dropped; the caller's own result
// carries the failure on.
#pragma once

#include <string>
#include <string_view>

namespace log_line {
inline constexpr std::string_view transmit =
    "|%s|> Transmit > no data is aviable on the port: Error: %s\n";
inline constexpr std::string_view parser = "|%s|> Parser > Faild to parser data: Error: %s\n";
inline constexpr std::string_view execute = "|%s|> Error execute: %s\n";
inline constexpr std::string_view read_no_handle =
    "|%s|> Read > Failed to connect to MySQL: Error: %s\n";
inline constexpr std::string_view read_connect =
    "|%s|> Read >Failed to connect to MySQL: Error: %s\n";
inline constexpr std::string_view read_query = "|%s|> Read >Failed to add records: Error: %s\n";
inline constexpr std::string_view write_no_handle =
    "|%s|> Write > Failed to connect to MySQL: Error: %s\n";
inline constexpr std::string_view write_connect =
    "|%s|> Write >Failed to connect to MySQL: Error: %s\n";
inline constexpr std::string_view write_query = "|%s|> Write >Failed to add records: Error: %s\n";

inline constexpr std::string_view transmit_detail = "cable or comport";
inline constexpr std::string_view parser_detail = "data not match";
inline constexpr std::string_view execute_detail = "Database insert";
} // namespace log_line

inline constexpr int kLogDone = 0; // log_file's only result

inline constexpr int kStampDate = 0;    // "%d/%m/%Y"
inline constexpr int kStampLogTime = 1; // "%H:%M:%S %Y/%m/%d"

// Formats the local time by `kind` (0 or 1) into the shared stamp buffer and returns it; any
// other kind returns the buffer unchanged. Valid until the next call.
const char* time_date(int kind);

// Appends `line` exactly as given to the event log; kLogDone in every case.
int log_file(std::string_view line);

// The event log's path, "<log_path>/<log_file_name>".
std::string log_file_path();

// `pattern` with its first "%s" replaced by `stamp` and its second by `detail`.
std::string compose_log_line(std::string_view pattern, std::string_view stamp,
                             std::string_view detail);

// Takes a kind-1 stamp, composes `pattern` with it and `detail`, and appends the line.
void log_event(std::string_view pattern, std::string_view detail);
