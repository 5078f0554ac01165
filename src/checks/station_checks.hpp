// The checks of collector-check, each of which prints one line.
//
//   ok   WHAT: what was found
//   FAIL WHAT: what is wrong; mend: the one step that mends it
//   skip WHAT: why this check cannot be made here (not a failure)
//
// Every check only looks: it reads files and the systemd state, asks the database about its
// table and tests access rights without opening a device or writing anything. The checks run
// as the service account (see account.hpp), so "can open" and "can write" are that account's
// rights. port.cfg is read with portcfg-check's own checks; each of its warnings is a FAIL
// line, apart from those about the folders, which the folder checks here make for the
// service account.
#pragma once

#include <string>

struct StationCheck {
    std::string config;  // the port.cfg to check
    std::string account; // the service account the checks run as
};

// Runs every check and appends the lines to `out`; 0 when all passed, 1 otherwise.
int check_station(const StationCheck& station, std::string& out);

// One check's line.
std::string ok_line(const std::string& what, const std::string& found);
std::string fail_line(const std::string& what, const std::string& wrong, const std::string& mend);
std::string skip_line(const std::string& what, const std::string& why);

// Why the sandbox of the service, as `systemctl show` gives it in `shown` (KEY=value lines of
// ProtectSystem, ProtectHome, PrivateTmp, ReadWritePaths, ReadOnlyPaths, InaccessiblePaths
// and the StateDirectory, LogsDirectory, CacheDirectory and RuntimeDirectory folders), keeps
// the service from writing below the folder `path`; empty when it may write there.
std::string sandbox_refusal(const std::string& path, const std::string& shown);

// The timer's and the last collection's lines, from what `systemctl show` gives of
// collector.timer in `timer` (LoadState, UnitFileState, ActiveState, NextElapseUSecRealtime)
// and of collector.service in `service` (Result, ExecMainStatus, ExecMainStartTimestamp,
// ExecMainExitTimestamp, ActiveState), each empty when systemctl gave no answer; appended to
// `out`. 0 when neither is a FAIL line, 1 otherwise.
int systemd_lines(const std::string& timer, const std::string& service, std::string& out);
