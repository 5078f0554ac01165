// The collector's last collection as systemd recorded it, read as collector-check reads it
// (collection_state.hpp), as the metrics' CollectionHealth. Nothing is changed.
//
// Results: a CollectionHealth; known is false without systemd, when it gives no answer or no
// collection ran since the machine started, and while one is running (running is then true).
// A start that failed before run began is known and not a success.
#pragma once

#include "collection_state.hpp"
#include "health_metrics.hpp"

#include <string>
#include <string_view>

// The last collection of `unit` (collector.service).
CollectionHealth last_collection(const char* unit);

// The last collection from `shown`, the KEY=value lines that last_collection asks systemctl
// show for (its time stamps on the monotonic clock, in microseconds), when the time is
// `now_unix` and the monotonic clock stands at `now_monotonic_us` (for tests).
CollectionHealth collection_from_shown(std::string_view shown, long long now_unix,
                                       long long now_monotonic_us);

// The metrics' view of `state` at `now_unix`, the monotonic clock at `now_monotonic_us`.
CollectionHealth collection_health(const CollectionState& state, long long now_unix,
                                   long long now_monotonic_us);
