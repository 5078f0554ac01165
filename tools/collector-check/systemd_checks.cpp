// collector-check's checks of systemd: the timer and the last collection.
#include "check_report.hpp"
#include "station_checks.hpp"

#include <string>
#include <vector>

namespace {

constexpr const char* kTimerUnit = "collector.timer";

} // namespace

namespace {

// The two lines from what systemd shows of the timer and of the service.
void systemd_state(CheckReport& r, const std::string& timer, const std::string& service) {
    const std::string what = "timer " + std::string(kTimerUnit);
    // Only the first state that is wrong is reported, so the order runs from installed to enabled
    // to active and the line carries the one mend that comes first.
    if (timer.empty()) {
        skip(r, what, "systemctl show gives no answer");
    } else if (property(timer, "LoadState") != "loaded") {
        fail(r, what, "not installed (" + property(timer, "LoadState") + ")",
             "install the collector package, which brings the timer");
    } else if (property(timer, "UnitFileState") != "enabled") {
        // A timer that is active but disabled also fails here, since it would not come back after
        // a restart of the machine. The --now in the mend starts it too, so one step serves both
        // states.
        fail(r, what, "not enabled (" + property(timer, "UnitFileState") + ")",
             "systemctl enable --now " + std::string(kTimerUnit));
    } else if (property(timer, "ActiveState") != "active") {
        fail(r, what, "enabled but " + property(timer, "ActiveState"),
             "systemctl start " + std::string(kTimerUnit));
    } else {
        const std::string next = property(timer, "NextElapseUSecRealtime");
        ok(r, what, "enabled and active" + (next.empty() ? std::string() : ", next " + next));
    }

    // The collection is judged whatever the timer's line said: a stopped timer can still have a
    // good last run.
    if (service.empty()) {
        skip(r, "last collection", "systemctl show gives no answer");
        return;
    }
    const std::string started = property(service, "ExecMainStartTimestamp");
    const std::string result = property(service, "Result");
    // A run under way has no end yet, so it is told apart before the end time and the exit status
    // are looked at.
    if (property(service, "ActiveState") == "activating") {
        ok(r, "last collection", "one is running, started " + started);
        return;
    }
    if (started.empty()) {
        // A start that failed before run was started leaves no start time, only its result.
        if (result.empty() || result == "success") {
            ok(r, "last collection", "none since the machine started");
        } else {
            fail(r, "last collection", "the last start failed with " + result + " before run began",
                 "read what systemctl status " + std::string(kServiceUnit) + " says");
        }
        return;
    }
    const std::string status = property(service, "ExecMainStatus");
    const std::string ended = property(service, "ExecMainExitTimestamp");
    // Both are needed. Result also covers ends such as a timeout or a signal, and a nonzero status
    // that the unit counts as success is still a FAIL here.
    if (result != "success" || status != "0") {
        fail(r, "last collection",
             "started " + started + ", ended " + ended + " with " + result + ", exit status " +
                 status,
             "read the event log below and try one with collector-try");
    } else {
        ok(r, "last collection", "ended " + ended + " with exit status 0");
    }
}

} // namespace

// Judges texts that are handed in, without calling systemctl. The report is a fresh one, so the
// return value speaks of these two lines alone and not of what `out` held before.
int systemd_lines(const std::string& timer, const std::string& service, std::string& out) {
    CheckReport r;
    systemd_state(r, timer, service);
    out += r.out;
    return r.failed ? 1 : 0;
}

void check_systemd(CheckReport& r) {
    if (!systemd_running()) {
        skip(r, "timer " + std::string(kTimerUnit),
             "systemd does not run here (collections started by cron?)");
        skip(r, "last collection", "systemd does not run here, so it keeps no record of runs");
        return;
    }
    // Each list must name every property that systemd_state looks up in that text; a new test
    // there needs its name added here.
    systemd_state(
        r,
        systemctl_show(kTimerUnit,
                       {"LoadState", "UnitFileState", "ActiveState", "NextElapseUSecRealtime"}),
        systemctl_show(kServiceUnit, {"Result", "ExecMainStatus", "ExecMainStartTimestamp",
                                      "ExecMainExitTimestamp", "ActiveState"}));
}
