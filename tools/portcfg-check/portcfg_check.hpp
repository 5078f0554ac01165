// Checks a port.cfg the way the collector will read it.
//
// The file goes through ReadParmsReport, the very reader that `run` uses, so
// what is printed is what a run will use: every key in code order with its
// value (the password masked), and what the serial line, the export and the
// log will make of it. Every line that sets nothing is named with the reason,
// as are values that do not fit, a port other than 1 or 2, a speed that the
// line rounds up, framing codes outside their sets, and export, hand-off and
// log folders that are missing or not writable. Relative folders are taken
// from the folder that holds the file, since `run` is started there.
#pragma once

#include <string>
#include <string_view>

// Results of portcfg_check.
inline constexpr int kCheckClean = 0;      // nothing to warn about
inline constexpr int kCheckWarned = 1;     // at least one warning
inline constexpr int kCheckUnreadable = 2; // the file cannot be opened or read

// Reads `file` and appends the report to `out`; returns kCheckClean, kCheckWarned or
// kCheckUnreadable.
int portcfg_check(const std::string& file, std::string& out);

// The listed line speed a request of `speed` bit/s gives: the smallest listed one not below
// it, 50 for 0 to 50, 921600 above the table and for negative requests.
unsigned listed_speed(int speed);

// The folder of `file` ("." for a bare name): where `run` is started, so where relative
// folders of port.cfg lead.
std::string folder_of(const std::string& file);

// A folder setting as `run` uses it: empty is the root folder, relative ones lead from `base`.
std::string folder_path(std::string_view folder, const std::string& base);
