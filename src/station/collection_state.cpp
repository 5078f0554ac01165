/*
 * Turns the properties systemd reports for a unit into one CollectionState. read_collection_state
 * fetches the text, and collection_state_from classifies it without calling systemd, so it also
 * works on prepared text. With no systemd or an empty answer, both give the default state.
 */
#include "collection_state.hpp"

#include "numbers.hpp"
#include "systemctl.hpp"

#include <cstdlib>

const std::vector<std::string>& collection_properties() {
    // A property read in collection_state_from has to be listed here, or it is never asked for.
    static const std::vector<std::string> names = {"Result",
                                                   "ExecMainStatus",
                                                   "ExecMainStartTimestamp",
                                                   "ExecMainExitTimestamp",
                                                   "ExecMainStartTimestampMonotonic",
                                                   "ExecMainExitTimestampMonotonic",
                                                   "ActiveState"};
    return names;
}

CollectionState collection_state_from(std::string_view shown) {
    CollectionState c;
    if (shown.empty()) {
        return c;
    }
    c.result = property(shown, "Result");
    // A value systemd does not give (or gives in no form of a number) keeps its default of 0.
    (void)read_number(property(shown, "ExecMainStatus"), c.exit_status);
    (void)read_number(property(shown, "ExecMainStartTimestampMonotonic"), c.started_us);
    (void)read_number(property(shown, "ExecMainExitTimestampMonotonic"), c.ended_us);
    c.started_text = property(shown, "ExecMainStartTimestamp");
    c.ended_text = property(shown, "ExecMainExitTimestamp");
    // Tested first: a run in progress may already show "success" and status 0, which would pass
    // below as a finished run.
    if (property(shown, "ActiveState") == "activating") {
        c.kind = kCollectionRunning;
    } else if (c.started_us <= 0 && c.started_text.empty()) {
        // No start time in either form: a Result such as "resources" then means the start itself
        // failed.
        c.kind =
            c.result.empty() || c.result == "success" ? kCollectionNone : kCollectionFailedToStart;
    } else if (c.result == "success" && c.exit_status == 0) {
        // Both must agree: "success" with exit status 3 counts as failed.
        c.kind = kCollectionSucceeded;
    } else {
        c.kind = kCollectionFailed;
    }
    return c;
}

CollectionState read_collection_state(const char* unit) {
    // Without systemd as PID 1 (a station that collects from cron) there is nobody to ask.
    if (!systemd_running()) {
        return {};
    }
    return collection_state_from(systemctl_show(unit, collection_properties()));
}
