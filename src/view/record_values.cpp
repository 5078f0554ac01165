/*
 * Turns the text fields of a record into numbers, days and seconds, and turns days and stored
 * bytes back into text for display. Stop times go through wall_time, which checks the form and
 * ranges once for stop_day, stop_wall_seconds and stop_timestamp. Text that does not parse gives
 * an empty optional, so a missing value stays distinct from zero. Day numbers count from
 * 1970-01-01, and days_from_civil and day_text must remain exact inverses.
 */
#include "record_values.hpp"

#include "clock_zone.hpp"
#include "shown_bytes.hpp"
#include "site_thresholds.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

namespace {

std::string_view trimmed(std::string_view t) {
    while (!t.empty() && t.front() == ' ') {
        t.remove_prefix(1);
    }
    while (!t.empty() && t.back() == ' ') {
        t.remove_suffix(1);
    }
    return t;
}

// Digits at t[from, from + n) as a number; -1 when any is not a digit.
long long digits(std::string_view t, std::size_t from, std::size_t n) {
    // Text that is too short gives -1 like a wrong character, so callers need only test for a
    // negative value.
    if (from + n > t.size()) {
        return -1;
    }
    long long v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return -1;
        }
        v = v * 10 + (t[i] - '0');
    }
    return v;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, long long m, long long d) {
    // The year is counted from March, which puts the leap day last. For 1970-01-01, y becomes
    // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is shifted by 399 first to round down to
    // its era.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct WallTime {
    long long year, month, day, hour, minute, second;
};

std::optional<WallTime> wall_time(const MeasurementRecord& r, bool with_time) {
    const std::string_view d = r.stopdate.view();
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') {
        return std::nullopt;
    }
    WallTime w{digits(d, 0, 4), digits(d, 5, 2), digits(d, 8, 2), 0, 0, 0};
    if (w.year < 0 || w.month < 1 || w.month > 12 || w.day < 1 || w.day > 31) {
        return std::nullopt;
    }
    // A day needs the date alone, so stop_day still places a record whose stop time is unreadable.
    if (!with_time) {
        return w;
    }
    // H:MM or HH:MM, then :SS; anything after that (":00" appended to a time that had its
    // seconds already) is not looked at.
    const std::string_view t = trimmed(r.stoptime.view());
    const std::size_t colon = t.find(':');
    if (colon == 0 || colon > 2 || colon == std::string_view::npos) {
        return std::nullopt;
    }
    w.hour = digits(t, 0, colon);
    w.minute = digits(t, colon + 1, 2);
    // In 9:05:30 the first colon is at 1, so the minute starts at 2 and the second at 5. In 9:05
    // nothing follows the minute and the second is 0; 9:5 is refused because digits wants two
    // characters.
    w.second = t.size() > colon + 3 && t[colon + 3] == ':' ? digits(t, colon + 4, 2) : 0;
    // Hour 24 and second 60 are let through and carried over by the later arithmetic: 24:00 on one
    // date gives the same wall seconds as 00:00 on the next.
    if (w.hour < 0 || w.hour > 24 || w.minute < 0 || w.minute > 59 || w.second < 0 ||
        w.second > 60) {
        return std::nullopt;
    }
    return w;
}

} // namespace

std::optional<double> record_number(std::string_view text) {
    const std::string t(trimmed(text));
    if (t.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    // strtod leaves errno alone on success, so an older error would otherwise look like a range
    // error.
    errno = 0;
    const double v = std::strtod(t.c_str(), &end);
    // The whole text must be a number: 12abc stops early at end and is refused, and so are inf and
    // nan, which strtod itself accepts.
    if (errno != 0 || end != t.c_str() + t.size() || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

std::optional<long long> stop_day(const MeasurementRecord& r) {
    const auto w = wall_time(r, false);
    if (!w) {
        return std::nullopt;
    }
    return days_from_civil(w->year, w->month, w->day);
}

std::optional<long long> stop_wall_seconds(const MeasurementRecord& r) {
    const auto w = wall_time(r, true);
    if (!w) {
        return std::nullopt;
    }
    // This is the wall clock counted with days of 86400 seconds and no zone offset, not a Unix
    // time: 01:00:00 on 1970-01-02 gives 86400 + 3600 = 90000.
    return days_from_civil(w->year, w->month, w->day) * 86400 + w->hour * 3600 + w->minute * 60 +
           w->second;
}

std::optional<long long> stop_timestamp(const MeasurementRecord& r) {
    return stop_timestamp(r, {});
}

std::optional<long long> stop_timestamp(const MeasurementRecord& r, std::string_view zone) {
    const auto w = wall_time(r, true);
    if (!w) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = static_cast<int>(w->year - 1900);
    tm.tm_mon = static_cast<int>(w->month - 1);
    tm.tm_mday = static_cast<int>(w->day);
    tm.tm_hour = static_cast<int>(w->hour);
    tm.tm_min = static_cast<int>(w->minute);
    tm.tm_sec = static_cast<int>(w->second);
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    std::time_t t = static_cast<std::time_t>(-1);
    const char* now_tz = std::getenv("TZ");
    // Without a usable zone of its own, or with one equal to TZ, the record is read in the
    // process's current zone; an unusable name is no failure.
    if (zone.empty() || (now_tz != nullptr && zone == now_tz) || !usable_zone(zone)) {
        t = std::mktime(&tm);
    } else {
        const ZoneScope in_zone(zone);
        t = std::mktime(&tm);
    }
    if (t == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<long long>(t);
}

std::optional<long long> sampling_seconds(const MeasurementRecord& r) {
    const std::string_view t = trimmed(r.samplingtime.view());
    const std::size_t first = t.find(':');
    // Hours here are a duration, so up to four digits are taken with no limit of 24: 168:00 gives
    // 168 * 3600 = 604800 seconds.
    if (first == 0 || first == std::string_view::npos || first > 4) {
        return std::nullopt;
    }
    const long long h = digits(t, 0, first);
    const long long m = digits(t, first + 1, 2);
    const long long s = t.size() > first + 3 && t[first + 3] == ':' ? digits(t, first + 4, 2) : 0;
    if (h < 0 || m < 0 || m > 59 || s < 0 || s > 59) {
        return std::nullopt;
    }
    return h * 3600 + m * 60 + s;
}

long long sampling_or_default(const MeasurementRecord& r) {
    // Only unreadable text gets the default; a readable 0:00 stays 0.
    return sampling_seconds(r).value_or(kDefaultSamplingSeconds);
}

std::optional<bool> filter_clogged(const MeasurementRecord& r) {
    const std::optional<double> threshold = site_thresholds().clogged;
    const auto v = record_number(r.cloggedfilter.view());
    // Without a threshold or a readable value the answer is unknown, not false. A value equal to
    // the threshold counts as clogged.
    if (!threshold || !v) {
        return std::nullopt;
    }
    return *v >= *threshold;
}

bool implausible(const Quantity& q, double value) {
    const SiteRange& range = site_range(q);
    // Both limits belong to the plausible range, and a quantity whose range is not checked is
    // never reported.
    return range.checked && (value < range.low || value > range.high);
}

std::string shown_text(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // The C0 and C1 controls and DEL: nothing of a stored text may steer a terminal or page.
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0)) {
            out += "\\x";
            // The high four bits come first: byte 0x1b is shown as a backslash followed by x1b.
            out += hex[u >> 4];
            out += hex[u & 0xf];
        } else {
            append_latin1_as_utf8(out, u);
        }
    }
    return out;
}

long long local_day(long long unix_seconds) {
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // If the time cannot be converted, the day falls back to whole days of UTC.
    if (localtime_r(&t, &tm) == nullptr) {
        return unix_seconds / 86400;
    }
    return days_from_civil(tm.tm_year + 1900LL, tm.tm_mon + 1LL, tm.tm_mday);
}

std::string day_text(long long day) {
    // The inverse of days_from_civil.
    const long long z = day + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // The three corrections take out the leap days, so that dividing by 365 gives the year of the
    // era. Day 0 has doe 135080: (135080 - 92 + 3 - 0) / 365 = 369.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March: 0 to 9 are March to December, 10 and 11 are January and
    // February of the next calendar year, hence the 1 added to y.
    const long long m = mp + (mp < 10 ? 3 : -9);
    const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    // Three long long values of at most 20 characters, two hyphens and the terminator need 63
    // bytes.
    char buf[80];
    (void)std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", y, m, d);
    return buf;
}
