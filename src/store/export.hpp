// Export of the newest row as the day's XML file, and its hand-off copy.
//
// The command-line client /usr/bin/mysql writes the newest row of the table named by
// LOCAL_TABS, in its XML output mode, into "<SAVEDATA>/<FILENAME>_<YYYY-MM-DD>.<FILEEXTEND>";
// /bin/cp then copies that file into SENDDATA. Both are started directly with an argument
// vector, never through a shell, and every value travels attached to its option in one
// argument. The password reaches the client only through a private option file named by the
// first argument, which is removed as soon as the client has ended; the client's system
// configuration still applies. Outcomes are neither examined nor logged.
//
// The day's file is replaced only by the complete output of a client that ended with
// success: the output is written to a new file beside it, made exclusively, which then takes
// the export file's name (a link of that name is replaced, never written through). A client
// that fails, is killed or outlasts the run's time budget, a full disk or a stop signal leaves
// the earlier file as it was and no other file behind.
//
// The client reads the table in the store's character set (the option file names it, so the
// locale the run starts in changes nothing), one byte to a character; the file holds that
// output as UTF-8 text in which every byte of a value is the character that byte is in
// Latin-1, except the control bytes that XML 1.0 cannot hold at all (0x01 to 0x1F but tab,
// line feed and carriage return), which show as their CONTROL PICTURES (U+2401 to U+241F),
// and the carriage return, which is written as the reference "&#13;" so that a reader does
// not take it for a line feed. Output of printable ASCII, tabs and line feeds is taken over
// unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kClientProgram = "/usr/bin/mysql";
inline constexpr const char* kCopyProgram = "/bin/cp";

// Today's local date as "%F" (YYYY-MM-DD).
std::string export_date();

// "<save_data>/<file_name>_<date>.<file_ext>" from the run's settings.
std::string export_file_path(std::string_view date);

// `name` as a backquoted identifier, every backquote in it doubled.
std::string quoted_identifier(std::string_view name);

// The statement that selects the newest row of `table` by MeasurementId.
std::string export_statement(std::string_view table);

// The client's argument vector with the password file `password_file` and the run's settings.
std::vector<std::string> client_arguments(std::string_view password_file);

// The copy program's argument vector for `export_path` and the run's hand-off folder.
std::vector<std::string> copy_arguments(std::string_view export_path);

// The client's output as the export file holds it (see above): bytes 0x80 to 0xFF as the
// UTF-8 of their Latin-1 characters, control bytes but tab, line feed and carriage return as
// U+2400 plus the byte, a carriage return as "&#13;", everything else unchanged.
std::string export_text(std::string_view client_output);

// Writes the newest row into the day's export file and copies that file into the hand-off
// folder. When no file can be made beside the export file, or the password file cannot be
// written, the client is not started; the copy runs in every case unless a stop signal came
// (stop_signals.hpp), which ends the run after the export has cleaned up.
void export_records();
