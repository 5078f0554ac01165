#include "systemd_state.hpp"

#include "child_process.hpp"
#include "handles.hpp"

#include <cstdlib>
#include <ctime>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string property(std::string_view shown, std::string_view key) {
    while (!shown.empty()) {
        const std::size_t end = shown.find('\n');
        const std::string_view line = shown.substr(0, end);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return std::string(line.substr(key.size() + 1));
        }
        if (end == std::string_view::npos) {
            break;
        }
        shown.remove_prefix(end + 1);
    }
    return {};
}

} // namespace

CollectionHealth collection_from_shown(std::string_view shown, long long now_unix,
                                       long long now_monotonic_us) {
    CollectionHealth c;
    // The monotonic clock's microseconds, 0 for none: no start, no collection since boot.
    const long long started =
        std::strtoll(property(shown, "ExecMainStartTimestampMonotonic").c_str(), nullptr, 10);
    const long long ended =
        std::strtoll(property(shown, "ExecMainExitTimestampMonotonic").c_str(), nullptr, 10);
    if (started <= 0 || property(shown, "ActiveState") == "activating") {
        return c;
    }
    c.known = true;
    c.exit_status =
        static_cast<int>(std::strtol(property(shown, "ExecMainStatus").c_str(), nullptr, 10));
    c.success = property(shown, "Result") == "success" && c.exit_status == 0;
    if (ended > 0 && ended <= now_monotonic_us) {
        c.ended = now_unix - (now_monotonic_us - ended) / 1000000;
    }
    return c;
}

CollectionHealth last_collection(const char* unit) {
    // Without systemd as PID 1 (a station that collects from cron) there is nobody to ask.
    struct stat st {};
    if (::stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) {
        return {};
    }
    const char* program =
        ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
    const std::vector<std::string> argv = {program,
                                           "show",
                                           unit,
                                           "--property=Result",
                                           "--property=ExecMainStatus",
                                           "--property=ExecMainStartTimestampMonotonic",
                                           "--property=ExecMainExitTimestampMonotonic",
                                           "--property=ActiveState"};
    UniqueFd out(::memfd_create("systemctl", MFD_CLOEXEC));
    if (!out || run_child(argv, out.get(), 30) != 0) {
        return {};
    }
    std::string text;
    char buf[4096];
    ::lseek(out.get(), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    timespec mono{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    return collection_from_shown(text, static_cast<long long>(std::time(nullptr)),
                                 mono.tv_sec * 1000000LL + mono.tv_nsec / 1000);
}
