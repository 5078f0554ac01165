#include "fleet_view.hpp"

#include "fleet_central.hpp"
#include "fleet_zone.hpp"
#include "record_rows.hpp"
#include "record_values.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace {

// Rows of a station page's table of the newest records.
constexpr unsigned kNewestRows = 20;

// The links, and each station's table facts: 0, 1 (a table unreadable) or 2.
int read_stations(MYSQL* central, std::vector<StationView>& views, std::string& why) {
    std::vector<LinkState> links;
    if (fleet_link_states(central, links, why) != 0) {
        return 2;
    }
    std::map<std::string, StationZone> zones;
    std::string zone_why;
    int result = 0;
    if (station_zones(central, zones, zone_why) != 0) {
        why = "the stations' clock zones: " + zone_why;
        result = 1;
    }
    for (const LinkState& l : links) {
        if (!valid_station_name(l.name)) {
            continue;
        }
        StationView v;
        v.health.name = l.name;
        if (const auto z = zones.find(l.name); z != zones.end()) {
            v.health.zone = z->second.zone;
        }
        if (l.has_link) {
            v.health.link = LinkHealth{l.receiving && l.applying, l.behind};
        }
        TableSummary t;
        std::string table_why;
        if (read_table_summary(central, station_database(l.name), t, table_why) == 0) {
            v.health.table_read = true;
            v.health.rows = t.rows;
            v.health.newest = t.newest;
        } else {
            why = l.name + ": " + table_why;
            v.failure = table_why;
            result = 1;
        }
        views.push_back(std::move(v));
    }
    return result;
}

} // namespace

int fleet_health(MYSQL* central, HealthFacts& facts, std::string& uncounted, std::string& why) {
    std::vector<StationView> views;
    const int result = read_stations(central, views, why);
    facts.fleet = true;
    if (result == 2) {
        return result;
    }
    // What a hostile station planted is counted all through or not at all, so that one
    // sample's absence says it (a count of what the account happens to see would be too low).
    std::vector<std::string> planted;
    std::string planted_why;
    bool counted = planted_code_visible(central, planted_why) == 0 &&
                   planted_code(central, "", planted, planted_why) == 0;
    if (counted) {
        facts.central_planted = static_cast<long long>(planted.size());
    }
    for (StationView& v : views) {
        if (counted &&
            planted_code(central, station_database(v.health.name), planted, planted_why) == 0) {
            v.health.planted = static_cast<long long>(planted.size());
        } else if (counted) {
            counted = false;
            planted_why.insert(0, v.health.name + ": ");
        }
        facts.stations.push_back(std::move(v.health));
    }
    if (!counted) {
        // Said, but no failure of the metrics: an account without the rights to see it all
        // is the site's choice, and CollectorPlantedCodeUnknown names the missing count.
        facts.central_planted.reset();
        for (StationHealth& s : facts.stations) {
            s.planted.reset();
        }
        uncounted = planted_why;
    }
    return result;
}

int fleet_views(MYSQL* central, std::vector<StationView>& views, std::string& why) {
    return read_stations(central, views, why);
}

StationLoader fleet_station_loader(MYSQL* central) {
    return [central](StationView& v, bool newest_only, std::string& why) {
        const std::string database = station_database(v.health.name);
        const auto add = [&v](const MeasurementRecord& r) { add_to_series(v.period, r); };
        if (!newest_only && read_rows_since(central, database, v.period.first_day, add, why) != 0) {
            return 1;
        }
        return read_newest_rows(central, database, kNewestRows, v.newest, why);
    };
}
