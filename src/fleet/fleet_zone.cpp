/*
 * Resolves each station's clock zone from two sources, the replicated table in the station's copy
 * and the operator's table on the central server. station_zones fills its map from the copies
 * first and then lets the operator's rows overwrite them; station_zone picks one name out of that
 * map. set_operator_zone writes on the central server, whereas set_station_zone writes over a
 * connection to the station and shows up here only once replicated. Zones are checked with
 * usable_zone when written and again when read.
 */
#include "fleet_zone.hpp"

#include "clock_zone.hpp"
#include "fleet_central.hpp"

#include <vector>

namespace {

// Shares its table name with the stations' own tables and differs by database; collector_fleet
// does not begin with station_, so the search in station_zones does not take it for a copy.
std::string operator_table() {
    return quoted_identifier(kFleetDatabase) + "." + quoted_identifier("station_zone");
}

// The station's own zone from its replicated table in `database`; empty when none. The table is
// the station's: read only as a base table, so that no view of its own runs here.
std::string replicated_zone(MYSQL* central, const std::string& database) {
    std::vector<SqlRow> rows;
    std::string ignored;
    // A failed query, an empty table, NULL and an unusable zone all count as no zone, so one
    // station's bad table cannot fail the reading of the others.
    if (query_sql(central,
                  "SELECT CAST(zone AS BINARY) FROM " + quoted_identifier(database) + "." +
                      quoted_identifier(kStationZoneTable) + kBaseTableOnly +
                      " ORDER BY id LIMIT 1",
                  rows, ignored) != 0 ||
        rows.empty() || rows[0].empty() || !rows[0][0] || !usable_zone(*rows[0][0])) {
        return {};
    }
    return *rows[0][0];
}

} // namespace

// Only a failure to list the copies returns 1. In the LIKE pattern the underscore is escaped so
// that it matches itself and not just any character.
int station_zones(MYSQL* central, std::map<std::string, StationZone>& out, std::string& why) {
    out.clear();
    std::vector<SqlRow> rows;
    std::string ignored;
    // Every station that says its own zone: its copy holds the table.
    if (query_sql(central,
                  "SELECT CAST(TABLE_SCHEMA AS BINARY) FROM information_schema.TABLES WHERE "
                  "TABLE_NAME = 'station_zone' AND TABLE_SCHEMA LIKE 'station\\_%' AND "
                  "TABLE_TYPE = 'BASE TABLE'",
                  rows, why) != 0) {
        return 1;
    }
    // A copy is station_NAME: the station's name follows the prefix.
    const std::size_t prefix = station_database("").size();
    for (const SqlRow& r : rows) {
        if (r.empty() || !r[0]) {
            continue;
        }
        const std::string zone = replicated_zone(central, *r[0]);
        if (!zone.empty()) {
            // The LIKE pattern ensures the prefix is there to cut: station_lab1 is entered under
            // lab1.
            out[r[0]->substr(prefix)] = StationZone{zone, "station"};
        }
    }
    // No table of the operator's yet: the operator has set none.
    if (query_sql(central,
                  "SELECT CAST(name AS BINARY), CAST(zone AS BINARY) FROM " + operator_table(),
                  rows, ignored) == 0) {
        for (const SqlRow& r : rows) {
            // An operator's row with an unusable zone is skipped and the station's own entry
            // stands. A usable one is entered even when the station has no copy yet.
            if (r.size() == 2 && r[0] && r[1] && usable_zone(*r[1])) {
                out[*r[0]] = StationZone{*r[1], "operator"};
            }
        }
    }
    return 0;
}

// Builds the whole map for one name, so a caller that needs several stations does better with
// station_zones. A failed read looks the same as no recorded zone: both give empty fields.
StationZone station_zone(MYSQL* central, std::string_view name) {
    std::map<std::string, StationZone> zones;
    std::string ignored;
    if (station_zones(central, zones, ignored) != 0) {
        return {};
    }
    const auto it = zones.find(std::string(name));
    return it == zones.end() ? StationZone{} : it->second;
}

int set_operator_zone(MYSQL* central, std::string_view name, std::string_view zone,
                      std::string& why) {
    if (!valid_station_name(name)) {
        why = "no station's name: " + std::string(name);
        return 1;
    }
    if (!zone.empty() && !usable_zone(zone)) {
        why = std::string(zone) + " is no zone of /usr/share/zoneinfo";
        return 1;
    }
    // Both literals are made before the first statement that changes anything, so a failure here
    // leaves the server as it was.
    std::string n;
    std::string z;
    if (sql_literal(central, name, n, why) != 0 || sql_literal(central, zone, z, why) != 0) {
        return 1;
    }
    if (exec_sql(central, "CREATE DATABASE IF NOT EXISTS " + quoted_identifier(kFleetDatabase),
                 why) != 0 ||
        exec_sql(central,
                 "CREATE TABLE IF NOT EXISTS " + operator_table() +
                     " (name VARCHAR(32) NOT NULL PRIMARY KEY, zone VARCHAR(64) NOT NULL)"
                     " ENGINE = InnoDB",
                 why) != 0) {
        return 1;
    }
    // The table has been made by now even when clearing, so the DELETE does not fail on a server
    // where no zone was ever set; clearing an absent row succeeds.
    if (zone.empty()) {
        return exec_sql(central, "DELETE FROM " + operator_table() + " WHERE name = " + n, why);
    }
    // REPLACE goes by the primary key `name`, so setting a zone again overwrites the earlier one
    // and leaves one row per station.
    return exec_sql(central, "REPLACE INTO " + operator_table() + " VALUES (" + n + ", " + z + ")",
                    why);
}

// The USE below stays in force on `station` after the return, so a caller that goes on with this
// connection must name its databases or choose one again.
int set_station_zone(MYSQL* station, std::string_view database, std::string_view zone,
                     std::string& why) {
    if (!usable_zone(zone)) {
        why = std::string(zone) + " is no zone of /usr/share/zoneinfo";
        return 1;
    }
    std::string z;
    if (sql_literal(station, zone, z, why) != 0) {
        return 1;
    }
    // Unqualified names under the default database, so that the central server's rewrite of
    // the database carries the statements to station_NAME.
    if (exec_sql(station, "USE " + quoted_identifier(database.empty() ? "collector" : database),
                 why) != 0 ||
        exec_sql(station,
                 "CREATE TABLE IF NOT EXISTS " + quoted_identifier(kStationZoneTable) +
                     " (id TINYINT UNSIGNED NOT NULL PRIMARY KEY, zone VARCHAR(64) NOT NULL)"
                     " ENGINE = InnoDB",
                 why) != 0) {
        return 1;
    }
    // The fixed id 1 keeps the table at one row: a second call replaces the first zone, and
    // replicated_zone reads the row with the lowest id.
    return exec_sql(
        station, "REPLACE INTO " + quoted_identifier(kStationZoneTable) + " VALUES (1, " + z + ")",
        why);
}
