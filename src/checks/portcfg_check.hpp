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
#include <vector>

// Results of portcfg_check.
inline constexpr int kCheckClean = 0;      // nothing to warn about
inline constexpr int kCheckWarned = 1;     // at least one warning
inline constexpr int kCheckUnreadable = 2; // the file cannot be opened or read

// How much a finding weighs: a note does not make the check fail, a warning does.
inline constexpr int kCfgNote = 0;
inline constexpr int kCfgWarning = 1;

// The key of a finding that concerns no key (a line without one).
inline constexpr int kNoCfgKey = -1;

// One thing the check found.
struct CfgFinding {
    int severity; // kCfgNote or kCfgWarning
    int key;      // the key's code (settings.hpp), or kNoCfgKey
    int line;     // the line of the file it is about, 0 when it is about the settings read
    std::string text;
    bool folder; // about a folder as the user running the check finds it (missing, not a
                 // folder, not writable for this user)
};

// What the check of one file gives: the listing of what run will use, and the findings in the
// order they were made; `error` tells why the file could not be read.
struct CfgCheck {
    std::string listing;
    std::vector<CfgFinding> findings;
    std::string error;
};

// Reads `file` into `result`: kCheckClean, kCheckWarned, or kCheckUnreadable (`error` set).
int portcfg_check(const std::string& file, CfgCheck& result);

// The report of portcfg-check: the listing, then the notes and the warnings ("note: ...",
// "warning: ...") and the count of warnings ("no warnings" without).
std::string portcfg_report(const CfgCheck& check);

// The listed line speed a request of `speed` bit/s gives: the smallest listed one not below
// it, 50 for 0 to 50, 921600 above the table and for negative requests.
unsigned listed_speed(int speed);
