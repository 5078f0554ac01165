// The fleet's side of the operator's view: every station's link and its copy on the central
// server (station_NAME.measurement), read through the fleet's library (fleet_central.hpp),
// as health facts for the metrics and as views for the pages.
//
// A station is every name the central server knows, listed or with a link. A station whose
// name the fleet would not have made (it never passes valid_station_name) is left out.
//
// Results: 0 read; 1 read, but a station's table could not be (the facts say so; `why` names
// it); 2 the links could not be read (`why`).
#pragma once

#include "health_metrics.hpp"
#include "page_set.hpp"

#include <mysql.h>
#include <string>
#include <vector>

// The facts of every station for the metrics, with the code planted in each copy and beyond
// the copies (planted_code), or none of that when it cannot be counted all through (why not in
// `uncounted`, empty when it was counted; the result stays as the stations' facts give it).
int fleet_health(MYSQL* central, HealthFacts& facts, std::string& uncounted, std::string& why);

// The views of every station for the pages: links and table facts; their rows are read by
// fleet_station_loader, one station after another while the pages are made.
int fleet_views(MYSQL* central, std::vector<StationView>& views, std::string& why);

// Reads a station's rows for its page from its copy on `central` (write_report's loader).
StationLoader fleet_station_loader(MYSQL* central);
