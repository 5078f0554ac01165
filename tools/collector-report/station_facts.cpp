/*
 * Settles a station's name and reports whether its own measurement table can be read. The settings
 * are shared state: read_station_config fills them and connect_station builds its database target
 * from them, so the config has to be read before station_health is called. A failed connection or
 * read still adds a station entry, with table_read false.
 */
#include "station_facts.hpp"

#include "db_session.hpp"
#include "record_rows.hpp"
#include "settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

std::string default_station_name() {
    char host[256] = {};
    // The last byte is kept out of the call and stays zero, so a cut host name is still
    // terminated.
    if (::gethostname(host, sizeof host - 1) != 0) {
        return "station";
    }
    std::string name(host);
    // Without a dot, find gives npos and min keeps the whole length; "st4.lab" is cut to "st4".
    name.resize(std::min(name.size(), name.find('.')));
    return usable_station_name(name) ? name : "station";
}

bool usable_station_name(std::string_view name) {
    if (name.empty() || name.size() > 63) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && (i == 0 || (c != '_' && c != '-'))) {
            return false;
        }
    }
    return true;
}

int read_station_config(const std::string& config, std::string& why) {
    reset_settings();
    if (ReadParms(config.c_str()) != kCfgRead) {
        why = "cannot read " + config + ": " + std::strerror(errno);
        return 2;
    }
    return 0;
}

MysqlPtr connect_station(std::string& why) {
    DbConnection connection;
    DbError error;
    if (db_connect(connection, local_db_target(run_settings()), error) != kDbDone) {
        why = error.text;
        return nullptr;
    }
    return std::move(connection.handle);
}

int station_health(const std::string& name, HealthFacts& facts, std::string& why) {
    StationHealth s;
    s.name = name;
    const MysqlPtr db = connect_station(why);
    // The && skips the read on a null connection, so why keeps the connection's error.
    s.table_read = db && read_table_summary(db.get(), {}, s.rows, s.newest, why) == 0;
    facts.stations.push_back(s);
    return s.table_read ? 0 : 1;
}
