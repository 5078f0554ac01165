// The collector's last collection as systemd holds it for collector.service: the one reading
// that collector-check's lines and collector-metrics' samples are both made from.
//
// A start that failed before run began (a missing program, a sandbox that could not be set up)
// leaves a Result other than success and no start time: that is a failed collection, not "none
// known". While a collection runs, systemd has already forgotten how the one before ended; the
// state is then kCollectionRunning and the metrics leave the last collection's samples out
// (the alert rules look back over a window that such a gap never empties).
//
// Results: a CollectionState; kCollectionUnknown when systemd does not run this machine or
// gives no answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum CollectionKind {
    kCollectionUnknown,       // no systemd, or no answer from it
    kCollectionNone,          // none since the machine started
    kCollectionRunning,       // one is running now
    kCollectionSucceeded,     // the last one ended with exit status 0
    kCollectionFailed,        // the last one ended otherwise
    kCollectionFailedToStart, // the last start failed before run began
};

struct CollectionState {
    CollectionKind kind = kCollectionUnknown;
    std::string result;       // systemd's Result
    int exit_status = 0;      // ExecMainStatus
    long long started_us = 0; // on the monotonic clock, 0 when none
    long long ended_us = 0;
    std::string started_text; // as systemd writes the times, for people
    std::string ended_text;
};

// The properties collection_state_from reads.
const std::vector<std::string>& collection_properties();

// The state from `shown`, the KEY=value lines of systemctl show for collection_properties.
CollectionState collection_state_from(std::string_view shown);

// The state of `unit` as systemd holds it now.
CollectionState read_collection_state(const char* unit);
