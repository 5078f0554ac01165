// What a station reports, checked for its form before any of it is used: the server's
// settings read over the snapshot account and the position of its binary log that the
// snapshot names. A value that is not of its form is refused, whatever the station sent.
//
// Results: 0, or 1 with `why` (which shows the refused value only as far as it is safe to
// print: letters, digits and a few marks, at most 40 characters).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A number of 1 to 10 decimal digits no larger than 4294967295: 0, or 1 with `why`.
int checked_uint32(std::string_view text, std::string_view what, std::uint32_t& out,
                   std::string& why);

struct StationFacts {
    bool log_bin = false;
    std::string binlog_format; // upper-case letters only
    std::uint32_t server_id = 0;
    std::uint32_t domain_id = 0;
    bool strict = false;
};

// The five values of SELECT @@log_bin, @@binlog_format, @@server_id, @@gtid_domain_id,
// @@gtid_strict_mode: 0, or 1 with `why`.
int parse_station_facts(const std::vector<std::string>& values, StationFacts& out,
                        std::string& why);

// One GTID, DOMAIN-SERVER-SEQUENCE, each part digits only.
struct Gtid {
    std::uint32_t domain = 0;
    std::uint32_t server = 0;
    std::uint64_t sequence = 0;
};

// The GTIDs of the "-- SET GLOBAL gtid_slave_pos='...';" line of a snapshot's text, wherever in
// the text it is (the dump writes it after the data), none for an empty position: 0, or 1 with
// `why` when the text names no position, names two that differ, or a GTID not of its form. A
// snapshot without its position cannot be joined to the binary log, so it is refused.
int snapshot_position(std::string_view dump, std::vector<Gtid>& out, std::string& why);

// As snapshot_position for the snapshot in the file `path`, read line by line: 0, or 1 with
// `why`.
int snapshot_file_position(const std::string& path, std::vector<Gtid>& out, std::string& why);

// `g` as text.
std::string gtid_text(const Gtid& g);

// `text` as it may be shown in a message about what a station or a row sent: its first 40
// bytes, each but letters, digits and - _ . , and blank as '?', and "..." when it was longer.
// Unlike shown_bytes, which shows every byte escaped, it bounds what a hostile peer can put into
// one line of a message.
std::string shown(std::string_view text);
