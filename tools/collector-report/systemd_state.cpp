/*
 * Turns systemd's record of a unit's last run into a CollectionHealth. last_collection fetches the
 * property text and then both clocks; collection_from_shown works only on what it is passed, so
 * the same input gives the same result.
 */
#include "systemd_state.hpp"

#include "systemctl.hpp"

#include <cstdlib>
#include <ctime>

CollectionHealth collection_from_shown(std::string_view shown, long long now_unix,
                                       long long now_monotonic_us) {
    CollectionHealth c;
    // Checked before the time stamps, so a run in progress returns with known and the exit fields
    // untouched.
    if (property(shown, "ActiveState") == "activating") {
        c.running = true;
        return c;
    }
    // The monotonic clock's microseconds, 0 for none: no start, no collection since boot.
    const long long started =
        std::strtoll(property(shown, "ExecMainStartTimestampMonotonic").c_str(), nullptr, 10);
    const long long ended =
        std::strtoll(property(shown, "ExecMainExitTimestampMonotonic").c_str(), nullptr, 10);
    if (started <= 0) {
        return c;
    }
    c.known = true;
    c.exit_status =
        static_cast<int>(std::strtol(property(shown, "ExecMainStatus").c_str(), nullptr, 10));
    c.success = property(shown, "Result") == "success" && c.exit_status == 0;
    // An exit stamp of zero or one ahead of the clock leaves ended at its default, though the
    // status and success above still count.
    if (ended > 0 && ended <= now_monotonic_us) {
        // Age is taken on the monotonic clock and subtracted from Unix time: now 1000 s, clock at
        // 50000000, exit at 20000000 gives 30 s ago, so 970.
        c.ended = now_unix - (now_monotonic_us - ended) / 1000000;
    }
    return c;
}

CollectionHealth last_collection(const char* unit) {
    // Without systemd as PID 1 (a station that collects from cron) there is nobody to ask.
    if (!systemd_running()) {
        return {};
    }
    const std::string text =
        systemctl_show(unit, {"Result", "ExecMainStatus", "ExecMainStartTimestampMonotonic",
                              "ExecMainExitTimestampMonotonic", "ActiveState"});
    // Read after systemctl has answered, so an exit it reports does not lie ahead of this reading.
    timespec mono{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    return collection_from_shown(text, static_cast<long long>(std::time(nullptr)),
                                 mono.tv_sec * 1000000LL + mono.tv_nsec / 1000);
}
