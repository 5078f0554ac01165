// collector-fleet zone [NAME [ZONE|--clear]]: without NAME every station's clock zone and where
// it comes from; with ZONE the operator's setting for NAME, which --clear takes away. Its exit
// status: 0 done, 2 wrong use (a name or zone refused) or no central server.
#include "exit_status.hpp"
#include "fleet_central.hpp"
#include "fleet_tool.hpp"
#include "fleet_zone.hpp"

#include <cstdio>
#include <map>

int fleet_zone(const ClientOptions& client, const Arguments& args) {
    if (args.size() > 2) {
        std::fputs("usage: collector-fleet [CLIENT OPTIONS] zone [NAME [ZONE|--clear]]\n", stderr);
        return kExitUsage;
    }
    std::string why;
    MysqlPtr central;
    if (client_connect(client, central, why) != 0) {
        return fail(kExitUsage, why);
    }
    if (args.size() == 2) {
        const std::string zone = args[1] == "--clear" ? std::string() : args[1];
        if (set_operator_zone(central.get(), args[0], zone, why) != 0) {
            return fail(kExitUsage, why);
        }
    }
    std::map<std::string, StationZone> zones;
    std::vector<LinkState> links;
    if (station_zones(central.get(), zones, why) != 0 ||
        fleet_link_states(central.get(), links, why) != 0) {
        return fail(kExitUsage, why);
    }
    for (const LinkState& l : links) {
        if (!args.empty() && l.name != args[0]) {
            continue;
        }
        const auto z = zones.find(l.name);
        if (z == zones.end()) {
            std::printf("%s: the central server's own zone (none recorded)\n", l.name.c_str());
        } else {
            std::printf("%s: %s (%s)\n", l.name.c_str(), z->second.zone.c_str(),
                        z->second.source == "operator" ? "set by the operator"
                                                       : "the station's own");
        }
    }
    return kExitOk;
}
