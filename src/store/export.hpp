// Export of the newest row as the day's XML file, and its hand-off copy.
//
// The command-line client /usr/bin/mysql writes the newest row of the table named by
// LOCAL_TABS, in its XML output mode, into "<SAVEDATA>/<FILENAME>_<YYYY-MM-DD>.<FILEEXTEND>";
// /bin/cp then copies that file into SENDDATA when SENDDATA names a folder, or to SENDDATA
// itself when it names anything else in a folder that exists (one fixed name that an uploader
// picks up). Both are started directly with an argument vector, never through a shell, and
// every value travels attached to its option in one argument. The password reaches the client
// only through a private option file named by the first argument, which is removed as soon as
// the client has ended; the client's system configuration still applies.
//
// Outcomes are not logged and never change the run's result, but a file that is not made
// leaves one line on standard error (the journal, under collector.service) naming its path and
// the reason: the client's or the copy program's own, or, where the run did not start it, the
// run's in the same form: "run: cannot create regular file '<export file>': <reason>" for the
// export file, and the copy program's words ("cp: cannot stat '<export file>': ...", "cp:
// cannot create regular file '<copy>': ...") for the copy.
//
// The day's file and its hand-off copy are each replaced only by a complete file: the new
// content is written to a new file in the same folder, made exclusively under a hidden name
// ".<name>.<8 letters or digits>", synced, and then renamed to the name (a link of that name is
// replaced, never written through), after which the folder is synced so that the new name is
// on the disk as well. The export's new file takes the output of a client that ended with
// success; the copy program writes the hand-off's new file, which it reaches through a
// descriptor of the run (/proc/self/fd/N), and it takes the name only when the copy program
// ended with success; it reads the export file through another descriptor, opened without
// following a link. Anything else (a client or copy that fails, is killed or outlasts the
// run's time budget, a full disk, a stop signal) leaves the earlier file as it was and no other
// file behind. A run killed outright leaves its new file; the next run that exports removes
// such files, regular files of that hidden form only, from both folders before it starts (from
// a folder that only holds SENDDATA's own name, those of that name alone).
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

// The statement that selects the newest row of `table` by MeasurementId.
std::string export_statement(std::string_view table);

// The client's argument vector with the password file `password_file` and the run's settings.
std::vector<std::string> client_arguments(std::string_view password_file);

// The copy program's argument vector: its source the export file, which the run hands it as its
// standard input, its destination the new file that the run passes to it as descriptor
// kPassedDescriptor (child_process.hpp).
std::vector<std::string> copy_arguments();

// True when `name` is that of a new file of the export or the hand-off copy, of any day, under
// the run's settings (FILENAME, FILEEXTEND): "." then the day's file name, ".", 8 letters or
// digits.
bool is_unfinished_name(std::string_view name);

// The client's output as the export file holds it (see above): bytes 0x80 to 0xFF as the
// UTF-8 of their Latin-1 characters, control bytes but tab, line feed and carriage return as
// U+2400 plus the byte, a carriage return as "&#13;", everything else unchanged.
std::string export_text(std::string_view client_output);

// Removes what a run stopped midway left in the export and hand-off folders, writes the newest
// row into the day's export file and copies that file to the hand-off. When no file can be made
// beside the export file, or the password file cannot be written, the client is not started;
// the copy runs unless there is no regular export file to copy, no file can be made beside the
// copy's name, or a stop signal came (stop_signals.hpp), which ends the run after the export
// has cleaned up.
void export_records();
