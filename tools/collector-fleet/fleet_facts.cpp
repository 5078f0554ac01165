/*
 * Turns what a station sent into checked values: parse_station_facts fills a StationFacts from
 * setting strings, and snapshot_position reads GTIDs out of a dump's head. Both measure the digits
 * with all_digits before value_of converts them, so no number wraps, and quote refused text only
 * through shown. When a call gives 1, its output may already be partly filled.
 */
#include "fleet_facts.hpp"

namespace {

bool all_digits(std::string_view text, std::size_t max) {
    if (text.empty() || text.size() > max) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Expects digits that all_digits has passed: the longest taken here, 19 nines, still fits 64 bits,
// where 20 could wrap.
std::uint64_t value_of(std::string_view digits) {
    std::uint64_t v = 0;
    for (const char c : digits) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

int checked_flag(std::string_view text, std::string_view what, bool* out, std::string* why) {
    if (text != "0" && text != "1") {
        *why = "the station reports " + std::string(what) + " as '" + shown(text) + "', not 0 or 1";
        return 1;
    }
    *out = text == "1";
    return 0;
}

} // namespace

// Works byte by byte, so a two-byte UTF-8 letter becomes two question marks. The dots come on top
// of the cut: 41 bytes in give 43 out.
std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 40)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ',' ||
                           c == ' ';
        out += plain ? c : '?';
    }
    if (text.size() > 40) {
        out += "...";
    }
    return out;
}

int checked_uint32(std::string_view text, std::string_view what, std::uint32_t* out,
                   std::string* why) {
    // Ten digits can still be too large: 4294967296 passes the digit check, and the 64-bit
    // comparison refuses it before the cast would make it 0.
    if (!all_digits(text, 10) || value_of(text) > 4294967295ULL) {
        *why = "the station reports " + std::string(what) + " as '" + shown(text) +
               "', not a number of 0 to 4294967295";
        return 1;
    }
    *out = static_cast<std::uint32_t>(value_of(text));
    return 0;
}

int parse_station_facts(const std::vector<std::string>& values, StationFacts* out,
                        std::string* why) {
    if (values.size() != 5) {
        *why = "the station does not report its binary log settings";
        return 1;
    }
    if (checked_flag(values[0], "its binary log", &out->log_bin, why) != 0 ||
        checked_uint32(values[2], "its server id", &out->server_id, why) != 0 ||
        checked_uint32(values[3], "its replication domain", &out->domain_id, why) != 0 ||
        checked_flag(values[4], "gtid_strict_mode", &out->strict, why) != 0) {
        return 1;
    }
    const std::string& format = values[1];
    // The format goes into cmd_add's message as it is, so only a short run of capitals passes.
    bool letters = !format.empty() && format.size() <= 16;
    for (const char c : format) {
        letters = letters && c >= 'A' && c <= 'Z';
    }
    if (!letters) {
        *why = "the station reports its binary log format as '" + shown(format) + "'";
        return 1;
    }
    out->binlog_format = format;
    return 0;
}

int snapshot_position(std::string_view dump_head, std::vector<Gtid>* out, std::string* why) {
    constexpr std::string_view kStart = "-- SET GLOBAL gtid_slave_pos='";
    constexpr std::string_view kEnd = "';";
    out->clear();
    std::string_view last;
    bool found = false;
    std::size_t at = 0;
    while (at < dump_head.size()) {
        std::size_t end = dump_head.find('\n', at);
        if (end == std::string_view::npos) {
            end = dump_head.size();
        }
        const std::string_view line = dump_head.substr(at, end - at);
        // A line that stops at ='; fits both patterns by sharing one quote; the length test
        // refuses it, as the subtraction below would wrap.
        if (line.starts_with(kStart) && line.ends_with(kEnd) &&
            line.size() >= kStart.size() + kEnd.size()) {
            last = line.substr(kStart.size(), line.size() - kStart.size() - kEnd.size());
            found = true;
        }
        at = end + 1;
    }
    if (!found) {
        return 0;
    }
    bool more = !last.empty();
    // After a trailing comma one more, empty entry is read and refused.
    while (more) {
        const std::size_t comma = last.find(',');
        const std::string_view entry = last.substr(0, comma);
        more = comma != std::string_view::npos;
        last = more ? last.substr(comma + 1) : std::string_view();
        const std::size_t d1 = entry.find('-');
        const std::size_t d2 = d1 == std::string_view::npos ? d1 : entry.find('-', d1 + 1);
        Gtid g;
        std::string ignored;
        // 1-101-42 has dashes at 1 and 5, giving 1, 101 and 42. A missing dash is caught first,
        // before d1 and d2 are used as offsets; a third one fails the digit check.
        if (d2 == std::string_view::npos ||
            checked_uint32(entry.substr(0, d1), "a domain", &g.domain, &ignored) != 0 ||
            checked_uint32(entry.substr(d1 + 1, d2 - d1 - 1), "a server", &g.server, &ignored) !=
                0 ||
            !all_digits(entry.substr(d2 + 1), 19)) {
            *why = "the snapshot names its position as '" + shown(entry) +
                   "', not DOMAIN-SERVER-NUMBER";
            return 1;
        }
        g.sequence = value_of(entry.substr(d2 + 1));
        out->push_back(g);
    }
    return 0;
}

std::string gtid_text(const Gtid& g) {
    return std::to_string(g.domain) + "-" + std::to_string(g.server) + "-" +
           std::to_string(g.sequence);
}
