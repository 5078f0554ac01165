/*
 * Checks zone names, switches the process's local zone for a scope, and finds the machine's own
 * zone. usable_zone is the gate for the other two: ZoneScope changes TZ, and machine_zone returns
 * a candidate, only when it passes. TZ belongs to the whole process, so nested ZoneScope objects
 * must end in reverse order for the first value to come back.
 */
#include "clock_zone.hpp"

#include "child_process.hpp"
#include "handles.hpp"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ZoneScope::ZoneScope(std::string_view zone) {
    const char* before = std::getenv("TZ");
    had_ = before != nullptr;
    if (had_) {
        // Copied, because the setenv below may invalidate the pointer getenv returned.
        saved_ = before;
    }
    if (usable_zone(zone)) {
        ::setenv("TZ", std::string(zone).c_str(), 1);
        ::tzset();
        set_ = true;
    }
}

ZoneScope::~ZoneScope() {
    if (!set_) {
        return;
    }
    if (had_) {
        ::setenv("TZ", saved_.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

bool usable_zone(std::string_view zone) {
    if (zone.empty() || zone.size() > 64 || zone.front() == '/') {
        return false;
    }
    // True where a part must begin, so that empty parts are refused: Europe//Berlin at its second
    // slash, Europe/ after the loop.
    bool part_start = true;
    for (const char c : zone) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
        if (c == '/') {
            if (part_start) {
                return false;
            }
            part_start = true;
            continue;
        }
        if (!word) {
            return false; // no dots: no "..", no way out of the zone folder
        }
        part_start = false;
    }
    if (part_start) {
        return false;
    }
    // Only a zone the machine knows: an unknown name would be read as UTC without a word.
    struct stat st {};
    const std::string path = "/usr/share/zoneinfo/" + std::string(zone);
    // A folder such as Europe has a valid form but is refused here.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string machine_zone() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr) {
        const std::string_view z = *tz == ':' ? tz + 1 : tz;
        if (usable_zone(z)) {
            return std::string(z);
        }
    }
    UniqueFd fd(::open("/etc/timezone", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd) {
        std::string text = read_all(fd.get());
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        if (usable_zone(text)) {
            return text;
        }
    }
    char target[PATH_MAX] = {};
    // readlink adds no terminator, so the view's length comes from its result; a failure (-1)
    // gives an empty view.
    const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
    const std::string_view link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t at = link.find("zoneinfo/");
    // The 9 skips zoneinfo/ itself: /usr/share/zoneinfo/Europe/Berlin gives Europe/Berlin.
    if (at != std::string_view::npos && usable_zone(link.substr(at + 9))) {
        return std::string(link.substr(at + 9));
    }
    return {};
}
