// collector-fleet: the central server of a fleet of stations. Every station's database is
// replicated by the server's own multi-source replication into a database of its own,
// station_NAME, and the view collector_fleet.measurement shows all of them with a station
// column. The database client's options for the central server come before the subcommand;
// each subcommand is a file of this folder, and what more than one uses is the fleet library's
// (src/fleet: the list of stations, the change journal, the snapshot).
//
// Exit status: 0 done; 1 status found a station down or behind, or add's link could not log in
// to the station or verify its certificate (and nothing of it is left); 2 wrong use, or the
// central server or a station could not do what was asked.
#include "exit_status.hpp"
#include "fleet_central.hpp"
#include "fleet_tool.hpp"

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

constexpr const char* kProg = "collector-fleet";

constexpr Subcommand kTools[] = {
    {"add", fleet_add, "[OPTIONS] NAME HOST [PORT]",
     "replicate the station at HOST (port 3306) into the database station_NAME"},
    {"remove", fleet_remove, "[--drop-rows] [--filters-file=FILE] NAME",
     "stop and forget the station's link; its rows stay unless --drop-rows is given"},
    {"status", fleet_status, "[--max-behind=SECONDS]",
     "one line per station; 1 when one is down or more than SECONDS (600) behind"},
    {"metrics", fleet_metrics, "[--thresholds=FILE] [--output=FILE]",
     "every station's link and copy as metrics for the node exporter"},
    {"zone", fleet_zone, "[NAME [ZONE|--clear]]",
     "each station's clock zone; ZONE sets the operator's for NAME, --clear takes it away"},
};

void usage(std::FILE* to) {
    const std::string text =
        subcommand_usage(kProg, kTools) +
        "\nA subcommand called wrongly shows its own options; collector-fleet(1) has them "
        "all.\nCLIENT OPTIONS are the mariadb client's in the --name=value form, e.g.\n"
        "--defaults-file=/root/central.cnf. Passwords never go on a command line.\n";
    std::fputs(text.c_str(), to);
}

} // namespace

int fail(int status, const std::string& message) {
    warn(message);
    return status;
}

void warn(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProg, message.c_str());
}

int wrong_use(const std::string& message, const std::string& usage) {
    warn(message);
    std::fputs(usage.c_str(), stderr);
    return kExitUsage;
}

void warn_all(const std::vector<std::string>& said) {
    for (const std::string& s : said) {
        warn(s);
    }
}

int main(int argc, char** argv) {
    umask(077);
    std::vector<std::string> client;
    int first = 0;
    bool help = false;
    std::string why;
    const int split = split_command_line(argc, argv, client, first, help, why);
    if (help) {
        usage(stdout);
        return kExitOk;
    }
    if (split != 0) {
        return fail(kExitUsage, why);
    }
    if (const Subcommand* s = find_subcommand(kTools, argc, argv, first)) {
        return s->function(client, Arguments(argv + first + 1, argv + argc));
    }
    usage(stderr);
    return kExitUsage;
}
