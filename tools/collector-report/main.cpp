// collector-report: static pages with plots of the records, from one station's own table or
// from the central server's copies of every station.
#include "fleet_central.hpp"
#include "fleet_view.hpp"
#include "record_rows.hpp"
#include "record_values.hpp"
#include "report_pages.hpp"
#include "station_facts.hpp"
#include "systemd_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "usage: collector-report [CLIENT OPTIONS] [OPTIONS] --output=TARGET\n"
    "       collector-report --station[=NAME] [-c FILE] [OPTIONS] --output=TARGET\n"
    "Makes static pages (index.html with one row per station, station-NAME.html with plots of\n"
    "the last days and the newest records) into a new folder beside TARGET and puts it in place\n"
    "by renaming a symbolic link over TARGET. Without --station: every station of the\n"
    "central server that the mariadb client's CLIENT OPTIONS (--name=value, e.g.\n"
    "--defaults-file=FILE) reach. --station: this station's own table, as port.cfg FILE\n"
    "(default /etc/collector/port.cfg) names it; NAME defaults to the host name.\n"
    "OPTIONS: --days=N the period of the plots (default 90), --gnuplot=PATH the plotting\n"
    "program (default /usr/bin/gnuplot), --max-behind=SECONDS a link further behind is a\n"
    "problem (default 600).\n"
    "Exit status: 0 written; 1 written, but a station's table could not be read or its plots\n"
    "not drawn (its page says so, every other station's page is renewed);\n"
    "2 wrong use or the pages not written.\n";

int wrong_use(const char* why = nullptr) {
    if (why != nullptr) {
        std::fprintf(stderr, "collector-report: %s\n", why);
    }
    std::fputs(kUsage.data(), stderr);
    return 2;
}

bool read_count(std::string_view text, long long low, long long high, long long& out) {
    const std::string t(text);
    char* end = nullptr;
    const long long v = std::strtoll(t.c_str(), &end, 10);
    if (t.empty() || *end != '\0' || v < low || v > high) {
        return false;
    }
    out = v;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    ReportOptions o;
    std::string config = "/etc/collector/port.cfg";
    std::string name;
    std::string target;
    bool station = false;
    std::vector<std::string> client;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        long long n = 0;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage.data(), stdout);
            return 0;
        }
        if (arg == "-c" && i + 1 < argc) {
            config = argv[++i];
        } else if (arg == "--station") {
            station = true;
        } else if (arg.starts_with("--station=")) {
            station = true;
            name = arg.substr(10);
        } else if (arg.starts_with("--output=")) {
            target = arg.substr(9);
        } else if (arg.starts_with("--days=") && read_count(arg.substr(7), 1, 3660, n)) {
            o.days = static_cast<int>(n);
        } else if (arg.starts_with("--gnuplot=") && arg.size() > 10 && arg[10] == '/') {
            o.gnuplot = arg.substr(10);
        } else if (arg.starts_with("--max-behind=") &&
                   read_count(arg.substr(13), 0, 1LL << 40, n)) {
            o.max_behind = n;
        } else if (arg.starts_with("--") && arg.size() > 2 && arg.find('=') != 2) {
            client.emplace_back(arg);
        } else {
            return wrong_use();
        }
    }
    if (target.empty()) {
        return wrong_use("--output=TARGET is needed");
    }
    if (!usable_target(target)) {
        return wrong_use("TARGET is letters, digits and _ . / + - only, not ending in /");
    }
    if (station && !client.empty()) {
        return wrong_use("client options are for the central server, not with --station");
    }
    std::string why;
    if (!client.empty() && check_client_options(client, why) != 0) {
        return wrong_use(why.c_str());
    }
    o.now = static_cast<long long>(std::time(nullptr));
    std::vector<StationView> views;
    int result = 0;
    MysqlPtr station_db;
    MysqlPtr central;
    StationLoader load;
    if (station) {
        if (name.empty()) {
            name = default_station_name();
        }
        if (!usable_station_name(name)) {
            return wrong_use("a station's name is letters, digits, _ or -");
        }
        views.resize(1);
        StationView& v = views.front();
        v.health.name = name;
        if (read_station_config(config, why) != 0) {
            std::fprintf(stderr, "collector-report: %s\n", why.c_str());
            return 2;
        }
        station_db = connect_station(why);
        TableSummary table;
        v.health.table_read =
            station_db && read_table_summary(station_db.get(), {}, table, why) == 0;
        v.health.rows = table.rows;
        v.health.newest = table.newest;
        if (!v.health.table_read) {
            v.failure = why;
        } else {
            // The instrument's clock zone that the station keeps, as its metrics read it.
            std::string zone;
            std::string zone_why;
            if (read_own_zone(station_db.get(), zone, zone_why) == 0 && usable_zone(zone)) {
                v.health.zone = zone;
            }
        }
        v.last_collection = last_collection("collector.service");
        load = [db = station_db.get()](StationView& s, bool newest_only, std::string& load_why) {
            const auto add = [&s](const MeasurementRecord& r) { add_to_series(s.period, r); };
            if (!newest_only && read_rows_since(db, {}, s.period.first_day, add, load_why) != 0) {
                return 1;
            }
            return read_newest_rows(db, {}, 20, s.newest, load_why);
        };
    } else {
        o.fleet = true;
        if (client_connect(client, central, why) != 0) {
            std::fprintf(stderr, "collector-report: %s\n", why.c_str());
            return 2;
        }
        if (fleet_views(central.get(), views, why) == 2) {
            std::fprintf(stderr, "collector-report: the links cannot be read: %s\n", why.c_str());
            return 2;
        }
        load = fleet_station_loader(central.get());
    }
    if (write_report(target, views, o, load, why) != 0) {
        std::fprintf(stderr, "collector-report: %s\n", why.c_str());
        return 2;
    }
    // Every station that could not be read or drawn is named; the others' pages are renewed.
    for (const StationView& v : views) {
        if (!v.health.table_read || !v.failure.empty()) {
            std::fprintf(stderr, "collector-report: station %s: %s%s%s\n", v.health.name.c_str(),
                         v.plots_failed ? "not every plot could be drawn"
                                        : "its table cannot be read",
                         v.failure.empty() ? "" : ": ", v.failure.c_str());
            result = 1;
        }
    }
    return result;
}
