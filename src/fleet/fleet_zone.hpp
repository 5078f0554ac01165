// Each station's clock zone on the central server, so that the stop times of its instrument
// are read in the station's zone, not the central server's.
//
// The station says its own: `collector-station zone` keeps it in the collector's database on
// the station (table station_zone, one row), which replicates with the rest into
// station_NAME.station_zone. The operator may set another with `collector-fleet zone NAME
// ZONE`, kept in collector_fleet.station_zone, which wins over the station's. A station with
// neither, or with a name that is no zone of /usr/share/zoneinfo, is read in the central
// server's own zone.
//
// Results: 0, or 1 with `why`.
#pragma once

#include <map>
#include <mysql.h>
#include <string>
#include <string_view>
#include <vector>

// The station's own table, in the collector's database on the station.
inline constexpr std::string_view kStationZoneTable = "station_zone";

// Where a station's zone comes from.
struct StationZone {
    std::string zone;   // empty: none recorded, the central server's zone holds
    std::string source; // "operator", "station" or empty
};

// The clock zone of station `name` as the central server has it (operator's, else station's).
StationZone station_zone(MYSQL* central, std::string_view name);

// The zone of every station that has one, by name: 0, or 1 with `why`.
int station_zones(MYSQL* central, std::map<std::string, StationZone>& out, std::string& why);

// Sets (or with an empty `zone` clears) the operator's zone of station `name`: 0, or 1.
int set_operator_zone(MYSQL* central, std::string_view name, std::string_view zone,
                      std::string& why);

// The station's own zone, on the station: written to collector.station_zone (`database`
// instead of collector when given): 0, or 1.
int set_station_zone(MYSQL* station, std::string_view database, std::string_view zone,
                     std::string& why);
