// The facts of a station alone: its name, its own table as port.cfg names it, and, for the
// metrics, the last collection.
//
// Results: 0 read; 1 the table could not be read (`why`; the facts say so); 2 port.cfg cannot
// be read.
#pragma once

#include "db_handles.hpp"
#include "health_metrics.hpp"

#include <string>

// The name the station goes by without --station: the host name (up to its first dot).
std::string default_station_name();

// Whether `name` may stand for a station in labels, page titles and file names: 1 to 63
// letters, digits, _ or -, starting with a letter or digit.
bool usable_station_name(std::string_view name);

// Reads port.cfg `config` and connects to the station's database as the collector does; the
// connection, or null with `why` and `result` (1 or 2 as above).
MysqlPtr connect_station(const std::string& config, int& result, std::string& why);

// The station's health facts: its table through `config`'s settings.
int station_health(const std::string& config, const std::string& name, HealthFacts& facts,
                   std::string& why);
