/*
 * Keeps the table of stations on the central server and builds from it what replication and
 * readers need. Rows enter through list_station and come back through read_stations, whose checked
 * vector is then handed to write_filters and refresh_view. Neither of these reads the table
 * itself, so after a change to the list both have to be made again from a fresh read.
 * ensure_fleet_db has to have run on the server before the list is used. The remaining functions
 * look at or change one replication link or database; nothing is shared between calls but the
 * connection.
 */
#include "fleet_stations.hpp"

#include "fleet_facts.hpp"
#include "handles.hpp"
#include "measurement_record.hpp"
#include "whole_file.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Every character of `text` is one of `allowed` (or a letter or digit), and it has `min` to
// `max` of them.
bool of_form(std::string_view text, std::string_view allowed, std::size_t min, std::size_t max,
             bool upper = true) {
    // Lengths are counted in bytes. The test comes first because all_of is true for an empty text,
    // which would otherwise pass with `min` 1.
    if (text.size() < min || text.size() > max) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [&](char c) {
        // The ranges are spelled out instead of using isalnum, so the locale has no say and a byte
        // outside ASCII is refused.
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               (upper && c >= 'A' && c <= 'Z') || allowed.find(c) != std::string_view::npos;
    });
}

// The pattern of the link's table filter: every table of station_NAME and nothing else, its
// `_` taken literally rather than as the pattern's wildcard of one character.
std::string station_tables_pattern(std::string_view name) {
    // For a copy named station_lab1 the result is station\_lab1.%; with a bare `_` the pattern
    // would also match a database such as stationXlab1.
    std::string pattern;
    for (const char ch : station_database(name)) {
        if (ch == '_') {
            pattern += '\\';
        }
        pattern += ch;
    }
    return pattern + ".%";
}

} // namespace

// The colon admits IPv6 addresses. The upper limits here and in the next three checks equal the
// widths of the columns that hold the values, so what passes fits its column.
bool host_of_form(std::string_view host) {
    return of_form(host, "._:-", 1, 255);
}

bool database_of_form(std::string_view database) {
    return of_form(database, "_", 1, 64);
}

bool account_of_form(std::string_view account) {
    return of_form(account, "_.-", 1, 80);
}

// Upper case is refused, which find_link relies on when it compares a lowered link name with the
// name it is given.
bool station_name_of_any_form(std::string_view name) {
    return of_form(name, "_", 1, 32, false);
}

std::string fleet_table(std::string_view table) {
    return quoted_identifier(kFleetDatabase) + "." + quoted_identifier(table);
}

// May be run before every change: each statement leaves alone what already exists. The order
// matters, as the tables need the database and the ALTER needs its table. These statements commit
// implicitly, so an open transaction on `c` ends here, and a failure midway keeps what the earlier
// ones made.
int ensure_fleet_db(MYSQL* c, std::string& why) {
    const std::string statements[] = {
        "CREATE DATABASE IF NOT EXISTS " + quoted_identifier(kFleetDatabase),
        "CREATE TABLE IF NOT EXISTS " + fleet_table("station") +
            " (name VARCHAR(32) NOT NULL PRIMARY KEY, host VARCHAR(255) NOT NULL,"
            " port INT UNSIGNED NOT NULL, source_db VARCHAR(64) NOT NULL,"
            " domain_id INT UNSIGNED NOT NULL UNIQUE,"
            " added TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP) ENGINE = InnoDB",
        "CREATE TABLE IF NOT EXISTS " + fleet_table("unfinished_change") +
            " (name VARCHAR(32) NOT NULL PRIMARY KEY, action VARCHAR(8) NOT NULL,"
            " drop_rows TINYINT NOT NULL DEFAULT 0, filters_file VARCHAR(4096) NOT NULL,"
            " load_account VARCHAR(80) NOT NULL DEFAULT '',"
            " load_host VARCHAR(255) NOT NULL DEFAULT '',"
            " running VARCHAR(8192) NOT NULL DEFAULT '') ENGINE = InnoDB",
        // The links that ran before a change stopped them all, so that a change cut short
        // starts them again (a note of an earlier version has no such column).
        "ALTER TABLE " + fleet_table("unfinished_change") +
            " ADD COLUMN IF NOT EXISTS running VARCHAR(8192) NOT NULL DEFAULT ''",
    };
    for (const std::string& s : statements) {
        if (exec_sql(c, s, why) != 0) {
            return 1;
        }
    }
    return 0;
}

// A plain INSERT, so a name already listed, or a domain another station has, fails on the table's
// keys instead of replacing a row.
int list_station(MYSQL* c, const Station& s, std::string& why) {
    std::string columns = "name, host, port, source_db, domain_id";
    std::string values = sql_value(c, s.name) + ", " + sql_value(c, s.host) + ", " +
                         std::to_string(s.port) + ", " + sql_value(c, s.source_db) + ", " +
                         std::to_string(s.domain);
    // A given time is written back as it was read, so a station put on the list again can keep its
    // first date of adding.
    if (!s.added.empty()) {
        columns += ", added";
        values += ", " + sql_value(c, s.added);
    }
    return exec_sql(
        c, "INSERT INTO " + fleet_table("station") + " (" + columns + ") VALUES (" + values + ")",
        why);
}

// Taking off a name that is not listed succeeds too, as a DELETE that matches no row is no error;
// a repeated removal therefore passes.
int unlist_station(MYSQL* c, std::string_view name, std::string& why) {
    return exec_sql(
        c, "DELETE FROM " + fleet_table("station") + " WHERE name = " + sql_value(c, name), why);
}

int read_stations(MYSQL* c, std::vector<Station>& out, std::string& why) {
    out.clear();
    std::vector<SqlRow> rows;
    if (query_sql(c,
                  "SELECT name, host, port, source_db, domain_id, added FROM " +
                      fleet_table("station") + " ORDER BY name",
                  rows, why) != 0) {
        return 1;
    }
    for (const SqlRow& r : rows) {
        Station s;
        // NULL becomes an empty text, which the form checks below refuse for name, host and
        // database because they ask for at least one character.
        s.name = r[0].value_or("");
        s.host = r[1].value_or("");
        std::uint32_t port = 0;
        std::uint32_t domain = 0;
        std::string ignored;
        s.source_db = r[3].value_or("");
        s.added = r[5].value_or("");
        // Every value goes into option files, statements and names: a row not of the form add
        // writes is refused rather than used (names of earlier forms stay removable).
        if (!station_name_of_any_form(s.name) || !host_of_form(s.host) ||
            checked_uint32(r[2].value_or(""), "", port, ignored) != 0 || port < 1 || port > 65535 ||
            !database_of_form(s.source_db) ||
            checked_uint32(r[4].value_or(""), "", domain, ignored) != 0 || domain == 0 ||
            s.added.size() > 32 ||
            s.added.find_first_not_of("0123456789: -") != std::string::npos) {
            // Rows accepted before the bad one are dropped as well, so a caller never builds
            // filters or a view from part of the list.
            out.clear();
            why = "the list of stations collector_fleet.station holds a row not of the form that "
                  "add writes (station '" +
                  shown(s.name) + "'); mend or delete it by hand";
            return 1;
        }
        s.port = port;
        s.domain = domain;
        out.push_back(s);
    }
    return 0;
}

// Each line is prefixed with the link's name and so holds for that link alone. The server rewrites
// the database name before it applies the other filters, which is why they name the copy and not
// the source: for station lab1 with source collector, the rewrite is collector->station_lab1 and
// replicate_do_db is station_lab1.
std::string filters_text(const std::vector<Station>& stations) {
    std::string text = "# Made by collector-fleet: the database of each station of the fleet.\n"
                       "[mariadbd]\n";
    for (const Station& s : stations) {
        const std::string copy = station_database(s.name);
        text += s.name + ".replicate_rewrite_db = " + s.source_db + "->" + copy + "\n";
        text += s.name + ".replicate_do_db = " + copy + "\n";
        // A statement event that the database filter lets through (it looks only at the
        // statement's default database) still reaches no table, account or grant elsewhere.
        text += s.name + ".replicate_wild_do_table = " + station_tables_pattern(s.name) + "\n";
    }
    return text;
}

int write_filters(const std::string& file, const std::vector<Station>& stations, std::string& why) {
    if (write_whole_file(file, filters_text(stations), 0644, why) != 0) {
        why = "could not write " + file + ": " + why;
        return 1;
    }
    return 0;
}

int read_file(const std::string& path, std::optional<std::string>& out, std::string& why) {
    // `out` gets a value only after a complete read. An empty file gives an empty text, while a
    // missing one gives no value and still returns 0.
    out.reset();
    FilePtr f(std::fopen(path.c_str(), "re"));
    if (!f) {
        if (errno == ENOENT) {
            return 0;
        }
        why = "cannot read " + path;
        return 1;
    }
    std::string text;
    char buf[8192];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        text.append(buf, n);
    }
    // fread returns 0 at the end of the file and on an error alike; without this test a file cut
    // off by a read error would pass for whole.
    if (std::ferror(f.get()) != 0) {
        why = "cannot read " + path;
        return 1;
    }
    out = std::move(text);
    return 0;
}

// CREATE VIEW fails when a table it names is missing, so each listed station's copy must already
// hold its measurement table, and a station has to leave `stations` before its copy is dropped.
int refresh_view(MYSQL* c, const std::vector<Station>& stations, std::string& why) {
    // UNION ALL matches columns by position, so one list serves every station's SELECT, and the
    // branch for no stations follows the same order.
    std::string columns = quoted_identifier(kIdColumn);
    for (const RecordColumn& col : kRecordColumns) {
        columns += ", " + quoted_identifier(col.name);
    }
    std::string body;
    if (stations.empty()) {
        // With no station there is no table to select from, yet the view must exist with its usual
        // column names; WHERE FALSE gives it those and no rows.
        body = "SELECT CAST('' AS VARCHAR(32)) AS station, CAST(0 AS UNSIGNED) AS " +
               quoted_identifier(kIdColumn);
        for (const RecordColumn& col : kRecordColumns) {
            body += ", CAST('' AS VARCHAR(32)) AS " + quoted_identifier(col.name);
        }
        body += " FROM DUAL WHERE FALSE";
    } else {
        for (const Station& s : stations) {
            if (!body.empty()) {
                body += "\nUNION ALL ";
            }
            body += "SELECT " + sql_value(c, s.name) + " AS station, " + columns + " FROM " +
                    quoted_identifier(station_database(s.name)) + "." +
                    quoted_identifier(kRecordTable) + kBaseTableOnly;
        }
    }
    if (exec_sql(c, "CREATE OR REPLACE VIEW " + fleet_table("measurement") + " AS\n" + body, why) !=
        0) {
        why = "could not make the view collector_fleet.measurement: " + why;
        return 1;
    }
    return 0;
}

// `name` must be in lower case already, since only the server's side is lowered here. An entry
// without has_link is passed over, so a return of 0 with no value means no link and not a failure.
int find_link(MYSQL* c, std::string_view name, std::optional<LinkState>& out, std::string& why) {
    out.reset();
    std::vector<LinkState> states;
    if (fleet_link_states(c, states, why) != 0) {
        return 1;
    }
    for (LinkState& s : states) {
        std::string lower = s.name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (s.has_link && lower == name) {
            out = std::move(s);
        }
    }
    return 0;
}

// `exists` is written only on success; after a return of 1 it still holds whatever the caller put
// there.
int schema_exists(MYSQL* c, std::string_view database, bool& exists, std::string& why) {
    std::vector<SqlRow> rows;
    if (query_sql(c,
                  "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                      sql_value(c, database),
                  rows, why) != 0) {
        return 1;
    }
    exists = !rows.empty() && rows[0][0].value_or("0") != "0";
    return 0;
}

// Uses the same pattern as the option file, so the filter stays the same when the server restarts
// and reads that file. SET GLOBAL by itself does not outlast a restart.
int set_table_filter(MYSQL* c, std::string_view name, std::string& why) {
    return exec_sql(c,
                    "SET GLOBAL " + std::string(name) +
                        ".replicate_wild_do_table = " + sql_value(c, station_tables_pattern(name)),
                    why);
}

// The order is fixed: the server refuses RESET while the link's threads run. ALL also removes the
// connection settings, without which the link would stay known. If only the RESET fails, the link
// is left stopped but present.
int drop_link(MYSQL* c, std::string_view name, std::string& why) {
    const std::string n = sql_value(c, name);
    if (exec_sql(c, "STOP SLAVE " + n, why) != 0 ||
        exec_sql(c, "RESET SLAVE " + n + " ALL", why) != 0) {
        why = "could not stop the link of " + std::string(name) + ": " + why;
        return 1;
    }
    return 0;
}

int wait_for_login(MYSQL* c, std::string_view name, int seconds, std::string& why) {
    // A steady clock, so that setting the system time neither shortens nor prolongs the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        std::optional<LinkState> link;
        if (find_link(c, name, link, why) != 0) {
            return 1;
        }
        if (!link) {
            why = "the link is gone";
            return 1;
        }
        if (link->receiving) {
            return 0;
        }
        // Only a refused login ends the wait early. Other errors, such as a station not reachable
        // yet, may pass, so the link is given until the deadline.
        if (link->io_errno != 0 && refused_login(link->io_errno)) {
            why = "the link cannot log in to the station: " + link->error;
            return 1;
        }
        // Tested after the look at the link, so even `seconds` 0 checks it once, and a login seen
        // in the last pass still counts.
        if (std::chrono::steady_clock::now() >= end) {
            why = "the link did not log in to the station within " + std::to_string(seconds) +
                  " s" + (link->error.empty() ? std::string() : ": " + link->error);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
