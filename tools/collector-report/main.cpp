// collector-report: static pages with plots of the records, from one station's own table or
// from the central server's copies of every station.
#include "exit_status.hpp"
#include "fleet_central.hpp"
#include "fleet_view.hpp"
#include "numbers.hpp"
#include "options.hpp"
#include "page_html.hpp"
#include "page_set.hpp"
#include "record_rows.hpp"
#include "record_values.hpp"
#include "station_facts.hpp"
#include "systemd_state.hpp"

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns the command line into one list of station views plus a loader callback, and hands both to
// write_report, which makes the pages. Words are first split between the report and the mariadb
// client, then parsed into a Command and checked before a database is opened. From there one of
// two paths fills the views: station_view for the local table, or fleet_views over the central
// connection. The loader borrows that path's connection, so the connection has to stay open until
// write_report returns. A station that fails to load is carried in its view and turns the exit
// status to 1, while trouble that stops the whole run gives 2.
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

// Returns the usage status so that a caller can print and leave in one statement; with an empty
// `why` the usage text stands alone.
int wrong_use(const std::string& why = {}) {
    if (!why.empty()) {
        std::fprintf(stderr, "collector-report: %s\n", why.c_str());
    }
    // data() is null-terminated here because kUsage views a whole string literal.
    std::fputs(kUsage.data(), stderr);
    return kExitUsage;
}

// The report's own options; every other --name=value or --name is the mariadb client's.
constexpr OptionSpec kOptions[] = {
    {"help", 'h', false}, {nullptr, 'c', true}, {"station", 0, true, true}, {"output", 0, true},
    {"days", 0, true},    {"gnuplot", 0, true}, {"max-behind", 0, true},
};

// The long option of kOptions that `word` names exactly (--NAME or --NAME=VALUE); null for
// another word.
const OptionSpec* own_long_option(std::string_view word) {
    if (!word.starts_with("--")) {
        return nullptr;
    }
    // Without '=' find gives npos, and npos - 2 is still far longer than any word, so substr runs
    // to the end: "--days" gives "days". For "--days=30" find gives 6, and the 4 characters after
    // the dashes are again "days".
    const std::string_view name = word.substr(2, word.find('=') - 2);
    for (const OptionSpec& o : kOptions) {
        if (o.name != nullptr && name == o.name) {
            return &o;
        }
    }
    return nullptr;
}

// Parts `argv` into the mariadb client's options, in `client`, and the report's own words, in
// `own` (an option's value that follows it as the next word stays with it).
void part_command_line(int argc, char** argv, std::vector<std::string>& client,
                       std::vector<std::string>& own) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        const OptionSpec* o = own_long_option(word);
        // An optional value never follows as a separate word: "--station north" leaves "north" as
        // a word of its own, while "--days 30" keeps its 30. "-c" is tested by itself because
        // own_long_option knows long names only.
        const bool value_follows = (o != nullptr && o->value && !o->optional &&
                                    word.find('=') == std::string_view::npos) ||
                                   word == "-c";
        // A bare "--" is 2 characters long and so stays with the report's own words, as does each
        // word that does not start with two dashes.
        if (o == nullptr && word.starts_with("--") && word.size() > 2) {
            client.emplace_back(word);
            continue;
        }
        own.emplace_back(word);
        // Stepping `i` here takes the value out of the sorting, so one that itself begins with
        // "--" is not mistaken for a client option.
        if (value_follows && i + 1 < argc) {
            own.emplace_back(argv[++i]);
        }
    }
}

// The members' initial values are the defaults that hold when an option is absent. An empty
// `target` means that --output was not given, and an empty `name` that the host name is to be
// used.
struct Command {
    ReportOptions report;
    std::string config = "/etc/collector/port.cfg";
    std::string name;
    std::string target;
    bool station = false;
    bool help = false;
};

int read_option(Command& c, const OptionSpec& option, std::string_view value, std::string& why) {
    // The entry for -c has a null name, from which a string_view must not be built; the empty name
    // matches none of the comparisons below.
    const std::string_view name = option.name != nullptr ? option.name : "";
    if (option.letter == 'h') {
        c.help = true;
    } else if (option.letter == 'c') {
        c.config = value;
    } else if (name == "station") {
        c.station = true;
        c.name = value;
    } else if (name == "output") {
        c.target = value;
    } else if (name == "days") {
        // The number is stored straight into the report options, with both bounds checked: 0 and
        // 3661 are refused.
        if (read_number(value, c.report.days, 1, 3660) != 0) {
            why = "--days is a number of days, 1 to 3660";
            return 1;
        }
    } else if (name == "gnuplot") {
        if (!value.starts_with('/')) {
            why = "--gnuplot is the plotting program's full path";
            return 1;
        }
        c.report.gnuplot = value;
    } else if (name == "max-behind" &&
               read_number(value, c.report.max_behind, 0LL, 1LL << 40) != 0) {
        why = "--max-behind is a number of seconds";
        return 1;
    }
    return 0;
}

// The station's own view and the loader of its rows, through `db`: 0, or kExitUsage (said).
int station_view(const Command& c, MysqlPtr& db, std::vector<StationView>& views,
                 StationLoader& load) {
    // The single view exists before anything can fail, so an unreachable database still leaves a
    // station to make a page for.
    views.resize(1);
    StationView& v = views.front();
    v.health.name = c.name;
    std::string why;
    if (read_station_config(c.config, why) != 0) {
        std::fprintf(stderr, "collector-report: %s\n", why.c_str());
        return kExitUsage;
    }
    db = connect_station(why);
    TableSummary table;
    // The connection is tested first, so a failed connect skips the summary query and `why` keeps
    // the connect error for the view's failure text.
    v.health.table_read = db && read_table_summary(db.get(), {}, table, why) == 0;
    v.health.rows = table.rows;
    v.health.newest = table.newest;
    if (!v.health.table_read) {
        v.failure = why;
    } else {
        // The instrument's clock zone that the station keeps, as its metrics read it.
        std::string zone;
        std::string zone_why;
        // A zone that cannot be read or used is no failure of the station: health.zone just keeps
        // its initial value.
        if (read_own_zone(db.get(), zone, zone_why) == 0 && usable_zone(zone)) {
            v.health.zone = zone;
        }
    }
    v.last_collection = last_collection("collector.service");
    // The lambda holds the bare pointer, not ownership, so `db` must outlive `load`. With
    // `newest_only` the pass over the period's rows is skipped and only the newest rows are
    // fetched. The period's first_day is taken from the view at call time, so it has to be set
    // before the loader runs.
    load = [station_db = db.get()](StationView& s, bool newest_only, std::string& load_why) {
        const auto add = [&s](const MeasurementRecord& r) { add_to_series(s.period, r); };
        if (!newest_only &&
            read_rows_since(station_db, {}, s.period.first_day, add, load_why) != 0) {
            return 1;
        }
        return read_newest_rows(station_db, {}, kNewestRowsShown, s.newest, load_why);
    };
    return kExitOk;
}

} // namespace

int main(int argc, char** argv) {
    Command c;
    std::vector<std::string> client;
    std::vector<std::string> own;
    part_command_line(argc, argv, client, own);
    std::vector<std::string> operands;
    std::string why;
    const auto each = [&c](const OptionSpec& option, std::string_view value, std::string& w) {
        return read_option(c, option, value, w);
    };
    if (read_options(own, kOptions, each, operands, why) != 0) {
        return wrong_use(why);
    }
    if (c.help) {
        std::fputs(kUsage.data(), stdout);
        return kExitOk;
    }
    if (!operands.empty()) {
        return wrong_use("no operands are taken: " + operands.front());
    }
    if (c.target.empty()) {
        return wrong_use("--output=TARGET is needed");
    }
    if (!usable_target(c.target)) {
        return wrong_use("TARGET is letters, digits and _ . / + - only, not ending in /");
    }
    // A mistyped report option also lands here, since part_command_line gives unknown long options
    // to the client: "--station --day=30" is refused by this test.
    if (c.station && !client.empty()) {
        return wrong_use("client options are for the central server, not with --station");
    }
    if (!client.empty() && check_client_options(client, why) != 0) {
        return wrong_use(why);
    }
    ReportOptions& o = c.report;
    // Taken once, so that the whole report is handed one and the same time.
    o.now = static_cast<long long>(std::time(nullptr));
    std::vector<StationView> views;
    // Both connections are declared before `load`, so they are destroyed after the callback that
    // points into one of them.
    MysqlPtr station_db;
    MysqlPtr central;
    StationLoader load;
    if (c.station) {
        if (c.name.empty()) {
            c.name = default_station_name();
        }
        if (!usable_station_name(c.name)) {
            return wrong_use("a station's name is letters, digits, _ or -");
        }
        if (const int read = station_view(c, station_db, views, load); read != kExitOk) {
            return read;
        }
    } else {
        o.fleet = true;
        if (client_connect(client, central, why) != 0) {
            std::fprintf(stderr, "collector-report: %s\n", why.c_str());
            return kExitUsage;
        }
        // Only 2 ends the run; after another result the views go on to the report, and the loop at
        // the end names the stations that failed.
        if (fleet_views(central.get(), views, why) == 2) {
            std::fprintf(stderr, "collector-report: the links cannot be read: %s\n", why.c_str());
            return kExitUsage;
        }
        load = fleet_station_loader(central.get());
    }
    if (write_report(c.target, views, o, load, why) != 0) {
        std::fprintf(stderr, "collector-report: %s\n", why.c_str());
        return kExitUsage;
    }
    // Every station that could not be read or drawn is named; the others' pages are renewed.
    int result = kExitOk;
    for (const StationView& v : views) {
        // A table may have been read and a failure still be recorded, for instance when plots were
        // not drawn, so both are tested and plots_failed picks the wording.
        if (!v.health.table_read || !v.failure.empty()) {
            std::fprintf(stderr, "collector-report: station %s: %s%s%s\n", v.health.name.c_str(),
                         v.plots_failed ? "not every plot could be drawn"
                                        : "its table cannot be read",
                         v.failure.empty() ? "" : ": ", v.failure.c_str());
            result = kExitFailed;
        }
    }
    return result;
}
