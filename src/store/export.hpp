// Export of the newest row as the day's XML file, and its hand-off copy.
//
// The command-line client /usr/bin/mysql writes the newest row of the table named by
// LOCAL_TABS, in its XML output mode, into "<SAVEDATA>/<FILENAME>_<YYYY-MM-DD>.<FILEEXTEND>";
// /bin/cp then copies that file into SENDDATA. Both are started directly with an argument
// vector, never through a shell, and every value travels attached to its option in one
// argument. The password reaches the client only through a private option file named by the
// first argument, which is removed as soon as the client has ended; the client's system
// configuration still applies. Outcomes are neither examined nor logged.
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

// Writes the newest row into the day's export file and copies that file into the hand-off
// folder. When the export file cannot be created, or the password file cannot be written,
// the client is not started; the copy runs in every case.
void export_records();
