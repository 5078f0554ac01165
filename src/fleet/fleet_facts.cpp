/*
 * Turns text received from a station into checked values, refusing anything that is not of the
 * expected form. One path takes the server's settings as five strings and fills a StationFacts.
 * The other goes through a dump line by line, in memory or from a file, picks out the position
 * line and splits it into Gtid entries; both readers share the same line matcher and the same
 * parser, so they accept the same positions. Refused text reaches a message only through the
 * filter that also serves other callers. Nothing is kept between calls.
 */
#include "fleet_facts.hpp"

#include "numbers.hpp"

#include <fstream>

namespace {

int checked_flag(std::string_view text, std::string_view what, bool& out, std::string& why) {
    if (text != "0" && text != "1") {
        why = "the station reports " + std::string(what) + " as '" + shown(text) + "', not 0 or 1";
        return 1;
    }
    out = text == "1";
    return 0;
}

} // namespace

std::string shown(std::string_view text) {
    std::string out;
    // The ranges are spelled out, so the locale has no say, and each byte of a multi-byte
    // character becomes its own '?'. For example, a'b followed by a line end is shown as a?b?.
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

int checked_uint32(std::string_view text, std::string_view what, std::uint32_t& out,
                   std::string& why) {
    std::uint64_t v = 0;
    // The length is tested as well as the value: 4294967296 has ten digits and fails on the limit,
    // while 00000000001 fails on its eleven characters. `out` is written only after both tests, so
    // a refusal leaves it as it was.
    if (text.size() > 10 || read_unsigned(text, v, 4294967295ULL) != 0) {
        why = "the station reports " + std::string(what) + " as '" + shown(text) +
              "', not a number of 0 to 4294967295";
        return 1;
    }
    out = static_cast<std::uint32_t>(v);
    return 0;
}

int parse_station_facts(const std::vector<std::string>& values, StationFacts& out,
                        std::string& why) {
    if (values.size() != 5) {
        why = "the station does not report its binary log settings";
        return 1;
    }
    // The chain stops at the first refusal, so `why` names that value. Fields before it are
    // already written by then: with a bad server id, `out.log_bin` is set, so `out` counts only
    // when 0 is returned.
    if (checked_flag(values[0], "its binary log", out.log_bin, why) != 0 ||
        checked_uint32(values[2], "its server id", out.server_id, why) != 0 ||
        checked_uint32(values[3], "its replication domain", out.domain_id, why) != 0 ||
        checked_flag(values[4], "gtid_strict_mode", out.strict, why) != 0) {
        return 1;
    }
    const std::string& format = values[1];
    // Only the form is tested, not whether the server knows the format: MIXED passes, Row does
    // not, and neither does an empty value.
    bool letters = !format.empty() && format.size() <= 16;
    for (const char c : format) {
        letters = letters && c >= 'A' && c <= 'Z';
    }
    if (!letters) {
        why = "the station reports its binary log format as '" + shown(format) + "'";
        return 1;
    }
    out.binlog_format = format;
    return 0;
}

namespace {

constexpr std::string_view kPositionStart = "-- SET GLOBAL gtid_slave_pos='";
constexpr std::string_view kPositionEnd = "';";

// The position named by `line` into `found` (kept when the line names none): 0, or 1 with `why`
// when it differs from one found before.
int position_line(std::string_view line, bool& found, std::string& position, std::string& why) {
    // The start ends with a quote and the end begins with one, so a 31-character line can match
    // both by sharing it. The length test (30 + 2) turns it away; otherwise the subtraction below
    // would wrap round and yield ";" as the position.
    if (!line.starts_with(kPositionStart) || !line.ends_with(kPositionEnd) ||
        line.size() < kPositionStart.size() + kPositionEnd.size()) {
        return 0;
    }
    const std::string_view p = line.substr(
        kPositionStart.size(), line.size() - kPositionStart.size() - kPositionEnd.size());
    // The same position named twice is accepted. `found` is kept apart from `position` because an
    // empty position is a valid one.
    if (found && p != position) {
        why = "the snapshot names two positions, '" + shown(position) + "' and '" + shown(p) + "'";
        return 1;
    }
    found = true;
    position.assign(p);
    return 0;
}

int parse_position(bool found, std::string_view text, std::vector<Gtid>& out, std::string& why) {
    out.clear();
    if (!found) {
        why = "the snapshot names no position in the station's binary log, so the link cannot "
              "start where the snapshot ends";
        return 1;
    }
    // An empty position skips the loop and succeeds with no entries. After a comma `more` stays
    // true even if nothing follows, so "0-1-5," is refused for its empty last entry.
    bool more = !text.empty();
    while (more) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        more = comma != std::string_view::npos;
        text = more ? text.substr(comma + 1) : std::string_view();
        const std::size_t d1 = entry.find('-');
        const std::size_t d2 = d1 == std::string_view::npos ? d1 : entry.find('-', d1 + 1);
        Gtid g;
        std::string ignored;
        // The missing-dash test must come first, since the offsets after it rely on d1 and d2. In
        // "0-1-100" they are 1 and 3, giving "0", "1" and "100". Nineteen digits always fit in 64
        // bits, so the length limit rules out overflow.
        if (d2 == std::string_view::npos ||
            checked_uint32(entry.substr(0, d1), "a domain", g.domain, ignored) != 0 ||
            checked_uint32(entry.substr(d1 + 1, d2 - d1 - 1), "a server", g.server, ignored) != 0 ||
            entry.size() - d2 - 1 > 19 || read_unsigned(entry.substr(d2 + 1), g.sequence) != 0) {
            why = "the snapshot names its position as '" + shown(entry) +
                  "', not DOMAIN-SERVER-NUMBER";
            out.clear();
            return 1;
        }
        out.push_back(g);
    }
    return 0;
}

} // namespace

int snapshot_position(std::string_view dump, std::vector<Gtid>& out, std::string& why) {
    bool found = false;
    std::string position;
    std::size_t at = 0;
    while (at < dump.size()) {
        std::size_t end = dump.find('\n', at);
        if (end == std::string_view::npos) {
            end = dump.size();
        }
        if (position_line(dump.substr(at, end - at), found, position, why) != 0) {
            out.clear();
            return 1;
        }
        // When the last line has no line end, this steps past the end of the text and the loop
        // stops.
        at = end + 1;
    }
    return parse_position(found, position, out, why);
}

int snapshot_file_position(const std::string& path, std::vector<Gtid>& out, std::string& why) {
    out.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot read the snapshot " + path;
        return 1;
    }
    bool found = false;
    std::string position;
    std::string line;
    // A row's line of the dump may be long; only lines that begin as the position's are kept.
    while (std::getline(in, line)) {
        if (position_line(line, found, position, why) != 0) {
            return 1;
        }
    }
    // The loop ends alike at the end of the file and on a read error; without this test a partly
    // read snapshot could be taken for a whole one.
    if (in.bad()) {
        why = "cannot read the snapshot " + path;
        return 1;
    }
    return parse_position(found, position, out, why);
}

std::string gtid_text(const Gtid& g) {
    return std::to_string(g.domain) + "-" + std::to_string(g.server) + "-" +
           std::to_string(g.sequence);
}
