// collector-fleet status: one line per station (its link, how far behind, its copy's newest stop
// date and rows, its clock zone, the link's error and any code the station planted), and a line
// for code planted outside the stations' copies. Its exit status is 1 when a station is down,
// further behind than --max-behind or planted code.
#include "exit_status.hpp"
#include "fleet_facts.hpp"
#include "fleet_stations.hpp"
#include "fleet_tool.hpp"
#include "fleet_zone.hpp"
#include "health_metrics.hpp"
#include "numbers.hpp"
#include "options.hpp"
#include "record_rows.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

namespace {

constexpr OptionSpec kStatusOptions[] = {
    {"max-behind", 0, true},
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return text;
}

std::string planted_list(const std::vector<std::string>& code) {
    std::string list;
    for (const std::string& c : code) {
        list += (list.empty() ? "" : ", ") + shown(c);
    }
    return list;
}

// The line of the link `s`; `bad` set when it is down, behind or planted code.
std::string station_line(MYSQL* central, const LinkState& s, long long max_behind,
                         const std::map<std::string, StationZone>& zones, bool& bad) {
    std::string state;
    if (!s.has_link) {
        state = "down";
    } else if (s.receiving && s.applying) {
        state = "up";
    } else {
        state = "down (receiving: " + lower(s.receiving_text) +
                ", applying: " + lower(s.applying_text) + ")";
    }
    if (state != "up") {
        bad = true;
    } else if (link_behind(s.behind, max_behind)) {
        state = "behind";
        bad = true;
    }
    std::string rows = "unknown";
    std::string newest = "unknown";
    TableSummary table;
    std::string ignored;
    const bool ours = station_name_of_any_form(s.name);
    if (ours && read_table_summary(central, station_database(s.name), table, ignored) == 0) {
        rows = std::to_string(table.rows);
        newest = table.rows > 0 ? table.max_stopdate : "none";
    }
    std::string line = s.name + ": " + state + ", " +
                       (s.behind >= 0 ? std::to_string(s.behind) + " s" : "unknown") +
                       " behind, newest stop date " + newest + ", " + rows + " rows";
    const auto zone = zones.find(s.name);
    line += ", clock zone " + (zone != zones.end() ? zone->second.zone : "of the central server");
    if (!s.error.empty()) {
        line += "; error: " + s.error;
    }
    // Code a station sent in its log: a trouble even while the link runs, as the central server
    // runs a trigger or function of it for a statement-format event.
    std::vector<std::string> code;
    if (ours && planted_code(central, station_database(s.name), code, ignored) == 0 &&
        !code.empty()) {
        line += "; planted: " + planted_list(code) +
                " (nothing of the fleet makes code; take the station out and look at its server)";
        bad = true;
    }
    return line + "\n";
}

} // namespace

int fleet_status(const ClientOptions& client, const Arguments& args) {
    long long max_behind = kMaxBehindSeconds;
    std::vector<std::string> operands;
    std::string why;
    const auto each = [&](const OptionSpec&, std::string_view value, std::string& w) {
        if (value.size() > 12 || read_number(value, max_behind, 0LL) != 0) {
            w = "--max-behind wants seconds";
            return 1;
        }
        return 0;
    };
    if (read_options(args, kStatusOptions, each, operands, why) != 0) {
        return fail(kExitUsage, why);
    }
    if (!operands.empty()) {
        return fail(kExitUsage, "unknown argument: " + operands[0]);
    }
    MysqlPtr central;
    if (client_connect(client, central, why) != 0) {
        return fail(kExitUsage, "cannot read the replication state of the central server: " + why);
    }
    std::vector<LinkState> states;
    if (fleet_link_states(central.get(), states, why) != 0) {
        return fail(kExitUsage, why);
    }
    bool bad = false;
    std::vector<std::string> code;
    std::string ignored;
    if (planted_code(central.get(), "", code, ignored) == 0 && !code.empty()) {
        std::printf("central server: planted: %s (nothing of the fleet makes code; find the "
                    "station that sent it)\n",
                    planted_list(code).c_str());
        bad = true;
    }
    if (states.empty()) {
        (void)std::fflush(stdout);
        std::fputs("no stations\n", stderr);
        return bad ? kExitFailed : kExitOk;
    }
    std::map<std::string, StationZone> zones;
    if (station_zones(central.get(), zones, why) != 0) {
        warn("the stations' clock zones cannot be read: " + why);
    }
    for (const LinkState& s : states) {
        std::fputs(station_line(central.get(), s, max_behind, zones, bad).c_str(), stdout);
    }
    return bad ? kExitFailed : kExitOk;
}
