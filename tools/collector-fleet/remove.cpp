// collector-fleet remove: a station's link stopped and forgotten, its entry and its place in the
// view taken away, and with --drop-rows its copy dropped.
//
// The new option file of filters is ready before anything changes and put in place only once
// the link is gone, so that the server never starts the link without its rewrite. Up to the
// link's end every step is taken back when a later one fails; from there on the remove is
// finished, by the next add or remove if not by this one.
#include "exit_status.hpp"
#include "fleet_facts.hpp"
#include "fleet_files.hpp"
#include "fleet_journal.hpp"
#include "fleet_tool.hpp"
#include "options.hpp"
#include "whole_file.hpp"

#include <cstdio>
#include <unistd.h>

namespace {

constexpr OptionSpec kRemoveOptions[] = {
    {"drop-rows", 0, false},
    {"filters-file", 0, true},
};

constexpr const char* kRemoveUsage =
    "usage: collector-fleet [CLIENT OPTIONS] remove [--drop-rows] [--filters-file=FILE] NAME\n";

// What remove takes back while the link stands, or the reason it cannot.
int take_away(MYSQL* c, const std::string& name, bool drop, const std::string& filters,
              const OpenFleet& fleet, const std::optional<Station>& entry,
              const std::vector<Station>& after, Steps& steps, std::string& why) {
    if (note_change(c, {name, false, drop, filters, {}, {}}, why) != 0) {
        why = "cannot note the remove on the central server: " + why;
        return 1;
    }
    steps.done([c, name](std::string& w) { return drop_note(c, name, w); });
    const std::string name_lit = sql_value(c, name);
    if (fleet.link) {
        if (exec_sql(c, "STOP SLAVE " + name_lit, why) != 0) {
            why = "could not stop the link of " + name + ": " + why;
            return 1;
        }
        if (fleet.link->receiving || fleet.link->applying) {
            steps.done([c, name_lit](std::string& w) {
                return exec_sql(c, "START SLAVE " + name_lit, w);
            });
        }
    }
    if (entry) {
        if (unlist_station(c, name, why) != 0) {
            why = "could not take " + name + " off the list of stations: " + why;
            return 1;
        }
        steps.done([c, s = *entry](std::string& w) { return list_station(c, s, w); });
        if (refresh_view(c, after, why) != 0) {
            return 1;
        }
        steps.done(
            [c, before = fleet.stations](std::string& w) { return refresh_view(c, before, w); });
    }
    if (fleet.link && exec_sql(c, "RESET SLAVE " + name_lit + " ALL", why) != 0) {
        why = "could not stop the link of " + name + ": " + why;
        return 1;
    }
    return 0;
}

} // namespace

int fleet_remove(const ClientOptions& client, const Arguments& args) {
    bool drop = false;
    std::string filters = kDefaultFilters;
    std::vector<std::string> operands;
    std::string why;
    const auto each = [&](const OptionSpec& opt, std::string_view value, std::string&) {
        if (std::string_view(opt.name) == "drop-rows") {
            drop = true;
        } else {
            filters = value;
        }
        return 0;
    };
    if (read_options(args, kRemoveOptions, each, operands, why) != 0) {
        return wrong_use(why, kRemoveUsage);
    }
    if (operands.size() != 1) {
        return wrong_use("remove takes one NAME", kRemoveUsage);
    }
    const std::string name = operands[0];
    // Names of earlier forms can still be removed.
    if (!station_name_of_any_form(name)) {
        return fail(kExitUsage, std::string(kStationNameRule) + ", not '" + shown(name) + "'");
    }
    UniqueFd lock;
    if (lock_fleet(filters, lock, why) != 0) {
        return fail(kExitUsage, why);
    }
    remove_stale_private_dirs();
    OpenFleet fleet;
    const int opened = open_fleet(client, name, filters, fleet, why);
    warn_all(fleet.said);
    if (opened != 0) {
        return fail(kExitUsage, why);
    }
    MYSQL* c = fleet.central.get();
    std::vector<Station> after;
    std::optional<Station> entry;
    for (const Station& s : fleet.stations) {
        if (s.name == name) {
            entry = s;
        } else {
            after.push_back(s);
        }
    }
    if (!fleet.link && !entry && !(drop && fleet.db_exists)) {
        return fail(kExitUsage, "no station " + name);
    }
    // The new option file is ready before anything changes; it is put in place once the link
    // is gone.
    const bool write_file = ::access(filters.c_str(), F_OK) == 0 || filters == kDefaultFilters;
    PendingFile new_filters;
    if (write_file &&
        (new_filters.create(filters, 0644, why) != 0 || new_filters.set_mode(0644, why) != 0 ||
         new_filters.write(filters_text(after), why) != 0)) {
        return fail(kExitUsage, "could not write " + filters + ": " + why);
    }
    Steps steps;
    if (take_away(c, name, drop, filters, fleet, entry, after, steps, why) != 0) {
        warn(why);
        std::string undo_why;
        if (steps.unwind(undo_why) == 0) {
            warn(name + " was not removed");
        } else {
            warn(undo_why);
            warn(name + " was not removed; the next collector-fleet add or remove finishes or "
                        "takes back the change");
        }
        return kExitUsage;
    }
    // The link is gone: from here on the remove is finished, by the next add or remove if not
    // by this one.
    steps.forget();
    if (write_file && new_filters.commit(why) != 0) {
        return fail(kExitUsage, "could not write " + filters + ": " + why +
                                    "; the next collector-fleet add or remove writes it");
    }
    if (!entry && refresh_view(c, after, why) != 0) {
        return fail(kExitUsage, why);
    }
    const std::string copy = station_database(name);
    if (drop && exec_sql(c, "DROP DATABASE IF EXISTS " + quoted_identifier(copy), why) != 0) {
        return fail(kExitUsage, "could not drop " + copy + ": " + why +
                                    "; the next collector-fleet add or remove drops it");
    }
    if (drop_note(c, name, why) != 0) {
        return fail(kExitUsage, "could not finish the remove: " + why);
    }
    if (drop) {
        std::printf("%s: link removed, its rows dropped\n", name.c_str());
    } else {
        std::printf("%s: link removed; its rows stay in %s\n", name.c_str(), copy.c_str());
    }
    return kExitOk;
}
