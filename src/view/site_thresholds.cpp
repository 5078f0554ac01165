/*
 * Parses the threshold text line by line into a local copy and keeps one process-wide set that the
 * lookups read. A load first resets that set to the defaults and replaces it only after the whole
 * text has parsed, so one bad line discards the good ones before it too. The first lookup triggers
 * a load if none was tried; an explicit load must therefore come first if another path is to
 * count. Lookups return references into the shared set, so a later load changes what they show.
 */
#include "site_thresholds.hpp"

#include "child_process.hpp"
#include "handles.hpp"
#include "shown_bytes.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

SiteThresholds& current() {
    static SiteThresholds t = default_site_thresholds();
    return t;
}

// Whether a file was read (or tried): a program that never names one follows the site's.
bool loaded = false;

std::string_view trimmed(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) {
        t.remove_prefix(1);
    }
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) {
        t.remove_suffix(1);
    }
    return t;
}

// Two numbers separated by blanks, low <= high.
bool parse_range(std::string_view value, SiteRange& out) {
    // The split is at the first blank: "0 10" gives "0" and "10". Equal bounds pass, "5 2" does
    // not, and a refused value leaves `out` untouched.
    const std::size_t gap = value.find_first_of(" \t");
    if (gap == std::string_view::npos) {
        return false;
    }
    const auto low = record_number(value.substr(0, gap));
    const auto high = record_number(value.substr(gap + 1));
    if (!low || !high || *low > *high) {
        return false;
    }
    out = SiteRange{true, *low, *high};
    return true;
}

} // namespace

SiteThresholds default_site_thresholds() {
    SiteThresholds t;
    for (std::size_t i = 0; i < kQuantities.size(); ++i) {
        const Quantity& q = kQuantities[i];
        t.ranges[i] = SiteRange{q.ranged, q.low, q.high};
    }
    return t;
}

int parse_site_thresholds(std::string_view text, SiteThresholds& out, std::string& why) {
    SiteThresholds t = default_site_thresholds();
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Skips the newline too, or takes all that is left when the last line has none: "a\nb"
        // leaves "b", then nothing, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        const std::size_t eq = line.find('=');
        const std::string_view key = trimmed(line.substr(0, eq));
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : trimmed(line.substr(eq + 1));
        // Stays false for a key that matches no quantity, so a misspelt name is an error. A key
        // given twice is accepted and the later line wins.
        bool ok = false;
        if (key == "cloggedfilter") {
            const auto v = record_number(value);
            ok = v.has_value();
            t.clogged = v;
        } else {
            for (std::size_t i = 0; i < kQuantities.size(); ++i) {
                if (kQuantities[i].column != key) {
                    continue;
                }
                if (value == "none") {
                    t.ranges[i] = SiteRange{};
                    ok = true;
                } else {
                    ok = parse_range(value, t.ranges[i]);
                }
            }
        }
        if (!ok) {
            why = "line " + std::to_string(number) + ": \"" + shown_bytes(line, true) +
                  "\" is no QUANTITY = LOW HIGH, QUANTITY = none or cloggedfilter = VALUE";
            return 1;
        }
    }
    out = t;
    return 0;
}

int load_site_thresholds(const std::string& path, std::string& why) {
    // Set before the file is opened, so a failed load also counts and site_thresholds does not try
    // again.
    loaded = true;
    current() = default_site_thresholds();
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO without a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) {
            return 0;
        }
        why = "cannot read " + path + ": " + std::strerror(errno);
        return 1;
    }
    const std::string text = read_all(fd.get());
    SiteThresholds t;
    if (parse_site_thresholds(text, t, why) != 0) {
        why = path + ", " + why;
        return 1;
    }
    current() = t;
    return 0;
}

const SiteThresholds& site_thresholds() {
    if (!loaded) {
        // The reason for a failure is dropped here; the caller just gets the defaults.
        std::string ignored;
        (void)load_site_thresholds(kThresholdsFile, ignored);
    }
    return current();
}

const SiteRange& site_range(const Quantity& q) {
    for (std::size_t i = 0; i < kQuantities.size(); ++i) {
        if (kQuantities[i].column == q.column) {
            return site_thresholds().ranges[i];
        }
    }
    // A column not in kQuantities gets an unchecked range; static, because a reference to it is
    // returned.
    static const SiteRange none;
    return none;
}
