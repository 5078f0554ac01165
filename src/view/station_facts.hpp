// The facts of a station alone: its name, its own table as port.cfg names it, and, for the
// metrics, the last collection.
//
// The settings are read as run reads them (settings.hpp), and the table is reached with them as
// the collection reaches it, so that what the metrics and the pages say of the table is what the
// collection sees. Without systemd, the last failed collection is the event log's newest line,
// which run writes for every failed collection.
//
// Results: read_station_config and station_health 0, or 1 with `why` (for station_health: the
// table could not be read, and the facts say so); connect_station a connection or null with
// `why`; the others a value, empty or a default when none can be told.
#pragma once

#include "db_handles.hpp"
#include "health_metrics.hpp"

#include <optional>
#include <string>
#include <string_view>

// The name the station goes by without --station: the host name (up to its first dot).
std::string default_station_name();

// Whether `name` may stand for a station in labels, page titles and file names: 1 to 63
// letters, digits, _ or -, starting with a letter or digit.
bool usable_station_name(std::string_view name);

// Reads port.cfg `config` into the settings.
int read_station_config(const std::string& config, std::string& why);

// Connects to the station's database with the settings read, as the collector does; the
// connection, or null with `why`.
MysqlPtr connect_station(std::string& why);

// The station's health facts, added to `facts`: its table through the settings read, and the
// clock zone the station keeps in its database (collector-station zone), as the central server
// reads it too.
int station_health(const std::string& name, HealthFacts& facts, std::string& why);

// The local time at the start of an event log line ("|HH:MM:SS YYYY/MM/DD|> ..."), as a Unix
// time stamp; empty for a line that does not start so.
std::optional<long long> logged_time(std::string_view line);

// When the newest line of the event log that the settings read (from port.cfg `config`)
// name was written; empty without a log, an empty one, or a line without its time.
std::optional<long long> newest_logged_failure(const std::string& config);
