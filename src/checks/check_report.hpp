// What the checks of collector-check share among their files: the report their lines go to,
// and the calls that one subject's checks make of another's.
//
// Each check appends its line to a CheckReport (ok, FAIL with the step that mends it, or
// skip), and a FAIL line marks the report failed. station_checks.cpp holds the account,
// port.cfg, the device, the folders and the event log; table_checks.cpp the database and its
// table; systemd_checks.cpp the timer and the last collection; sandbox_checks.cpp the rules of
// the service's sandbox. What systemd shows of a unit is systemctl.hpp's.
#pragma once

#include "settings.hpp"
#include "systemctl.hpp"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

struct CheckReport {
    std::string out;     // the lines so far
    bool failed = false; // a FAIL line was written
    std::string account; // the service account the checks run as
    std::string base;    // the folder of port.cfg: run's working folder
};

inline constexpr const char* kServiceUnit = "collector.service";

// One line of each kind; more() adds a line that belongs to the check above it.
void ok(CheckReport& r, const std::string& what, const std::string& found);
void fail(CheckReport& r, const std::string& what, const std::string& wrong,
          const std::string& mend);
void skip(CheckReport& r, const std::string& what, const std::string& why);
void more(CheckReport& r, const std::string& text);

// "owner NAME, group NAME, mode NNNN" of a file.
std::string owner_text(const struct stat& st);

// The database of the settings `s` and its table `measurement` (table_checks.cpp).
void check_database(CheckReport& r, const RunSettings& s);

// The timer and the last collection (systemd_checks.cpp).
void check_systemd(CheckReport& r);
