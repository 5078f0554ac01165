#include "systemd_state.hpp"

#include "child_process.hpp"
#include "handles.hpp"
#include "record_values.hpp"

#include <cstdlib>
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

// The number of the digits at t[from, from + n), or -1.
long long number_at(std::string_view t, std::size_t from, std::size_t n) {
    long long v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        if (i >= t.size() || t[i] < '0' || t[i] > '9') {
            return -1;
        }
        v = v * 10 + (t[i] - '0');
    }
    return v;
}

// "Sat 2026-12-19 06:26:00 UTC" (--timestamp=utc) as Unix seconds; 0 when it is none.
long long utc_stamp(std::string_view t) {
    const std::size_t at = t.find(' ');
    if (at == std::string_view::npos || t.size() < at + 20) {
        return 0;
    }
    const std::string_view s = t.substr(at + 1, 19);
    const long long y = number_at(s, 0, 4), mo = number_at(s, 5, 2), d = number_at(s, 8, 2);
    const long long h = number_at(s, 11, 2), mi = number_at(s, 14, 2), se = number_at(s, 17, 2);
    if (s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':' || y < 0 ||
        mo < 1 || d < 1 || h < 0 || mi < 0 || se < 0) {
        return 0;
    }
    return utc_seconds(y, mo, d, h, mi, se);
}

} // namespace

CollectionHealth collection_from_shown(std::string_view shown) {
    CollectionHealth c;
    // No start means no collection since boot.
    const std::string started = property(shown, "ExecMainStartTimestamp");
    const std::string ended = property(shown, "ExecMainExitTimestamp");
    if (started.empty() || property(shown, "ActiveState") == "activating") {
        return c;
    }
    c.known = true;
    c.exit_status =
        static_cast<int>(std::strtol(property(shown, "ExecMainStatus").c_str(), nullptr, 10));
    c.success = property(shown, "Result") == "success" && c.exit_status == 0;
    c.ended = utc_stamp(ended);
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
                                           "--timestamp=utc",
                                           "--property=Result",
                                           "--property=ExecMainStatus",
                                           "--property=ExecMainStartTimestamp",
                                           "--property=ExecMainExitTimestamp",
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
    return collection_from_shown(text);
}
