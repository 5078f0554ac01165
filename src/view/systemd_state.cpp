/*
 * Turns a recorded collection state into the metrics' CollectionHealth. last_collection reads the
 * live state and both clocks, collection_from_shown parses given text, and both leave the mapping
 * to collection_health.
 */
#include "systemd_state.hpp"

#include "collection_state.hpp"
#include "systemctl.hpp"

#include <ctime>

CollectionHealth collection_health(const CollectionState& state, long long now_unix,
                                   long long now_monotonic_us) {
    CollectionHealth c;
    switch (state.kind) {
    case kCollectionUnknown:
    case kCollectionNone:
        return c;
    case kCollectionRunning:
        c.running = true;
        return c;
    case kCollectionFailedToStart:
    case kCollectionFailed:
    case kCollectionSucceeded:
        break;
    }
    c.known = true;
    c.exit_status = state.exit_status;
    c.success = state.kind == kCollectionSucceeded;
    // The end is stamped on the monotonic clock, so its age is taken off the wall time: ended_us
    // 440000000 at monotonic 500000000 is 60 s before now_unix. A zero or future stamp leaves
    // c.ended unset.
    if (state.ended_us > 0 && state.ended_us <= now_monotonic_us) {
        c.ended = now_unix - (now_monotonic_us - state.ended_us) / 1000000;
    }
    return c;
}

CollectionHealth collection_from_shown(std::string_view shown, long long now_unix,
                                       long long now_monotonic_us) {
    return collection_health(collection_state_from(shown), now_unix, now_monotonic_us);
}

CollectionHealth last_collection(const char* unit) {
    const CollectionState state = read_collection_state(unit);
    timespec mono{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    return collection_health(state, static_cast<long long>(std::time(nullptr)),
                             mono.tv_sec * 1000000LL + mono.tv_nsec / 1000);
}
