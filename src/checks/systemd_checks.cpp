// collector-check's checks of systemd: the timer and the last collection.
#include "check_report.hpp"
#include "collection_state.hpp"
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
    // The tests go from the general to the particular, and only the first that fails is reported:
    // whether systemctl answered, then installed, enabled, active. A unit that is not installed
    // would fail the later ones as well.
    if (timer.empty()) {
        skip(r, what, "systemctl show gives no answer");
    } else if (property(timer, "LoadState") != "loaded") {
        fail(r, what, "not installed (" + property(timer, "LoadState") + ")",
             "install the collector package, which brings the timer");
    } else if (property(timer, "UnitFileState") != "enabled") {
        fail(r, what, "not enabled (" + property(timer, "UnitFileState") + ")",
             "systemctl enable --now " + std::string(kTimerUnit));
    } else if (property(timer, "ActiveState") != "active") {
        // Enabled means that the timer starts with the machine, active that it is waiting now. A
        // stopped timer can be enabled, so both are asked.
        fail(r, what, "enabled but " + property(timer, "ActiveState"),
             "systemctl start " + std::string(kTimerUnit));
    } else {
        // The time may be empty, and the line then ends after "active".
        const std::string next = property(timer, "NextElapseUSecRealtime");
        ok(r, what, "enabled and active" + (next.empty() ? std::string() : ", next " + next));
    }

    // The service is judged whatever the timer's result was, as a collection can also be started
    // by hand.
    if (service.empty()) {
        skip(r, "last collection", "systemctl show gives no answer");
        return;
    }
    const CollectionState c = collection_state_from(service);
    switch (c.kind) {
    case kCollectionRunning:
        ok(r, "last collection", "one is running, started " + c.started_text);
        break;
    // An unknown state is reported like no collection at all, and neither counts as a failure.
    case kCollectionNone:
    case kCollectionUnknown:
        ok(r, "last collection", "none since the machine started");
        break;
    // Here run never began, so there is no exit status of its own to show, only systemd's result.
    case kCollectionFailedToStart:
        fail(r, "last collection", "the last start failed with " + c.result + " before run began",
             "read what systemctl status " + std::string(kServiceUnit) + " says");
        break;
    case kCollectionFailed:
        fail(r, "last collection",
             "started " + c.started_text + ", ended " + c.ended_text + " with " + c.result +
                 ", exit status " + std::to_string(c.exit_status),
             "read the event log below and try one with collector-try");
        break;
    case kCollectionSucceeded:
        ok(r, "last collection", "ended " + c.ended_text + " with exit status 0");
        break;
    }
}

} // namespace

// This report has neither account nor base folder set; systemd_state must therefore not use them.
int systemd_lines(const std::string& timer, const std::string& service, std::string& out) {
    CheckReport r;
    systemd_state(r, timer, service);
    out += r.out;
    return r.failed ? 1 : 0;
}

// Both subjects get their skip line, so the report names them on a machine without systemd too.
void check_systemd(CheckReport& r) {
    if (!systemd_running()) {
        skip(r, "timer " + std::string(kTimerUnit),
             "systemd does not run here (collections started by cron?)");
        skip(r, "last collection", "systemd does not run here, so it keeps no record of runs");
        return;
    }
    // The timer's properties listed here are those systemd_state reads; a new test there needs its
    // property added to this list.
    systemd_state(r,
                  systemctl_show(kTimerUnit, {"LoadState", "UnitFileState", "ActiveState",
                                              "NextElapseUSecRealtime"}),
                  systemctl_show(kServiceUnit, collection_properties()));
}
