#include "station_facts.hpp"

#include "db_session.hpp"
#include "record_rows.hpp"
#include "settings.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

std::string default_station_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        return "station";
    }
    std::string name(host);
    name = name.substr(0, name.find('.'));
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

MysqlPtr connect_station(const std::string& config, int& result, std::string& why) {
    reset_settings();
    if (ReadParms(config.c_str()) != kCfgRead) {
        why = "cannot read " + config + ": " + std::strerror(errno);
        result = 2;
        return nullptr;
    }
    DbConnection connection;
    DbError error;
    if (db_connect(connection, local_db_target(run_settings()), error) != kDbDone) {
        why = error.text;
        result = 1;
        return nullptr;
    }
    result = 0;
    return std::move(connection.handle);
}

int station_health(const std::string& config, const std::string& name, HealthFacts& facts,
                   std::string& why) {
    StationHealth s;
    s.name = name;
    int result = 0;
    const MysqlPtr db = connect_station(config, result, why);
    if (result == 2) {
        return 2;
    }
    if (db) {
        s.table_read = read_table_summary(db.get(), {}, s.rows, s.newest, why) == 0;
        result = s.table_read ? 0 : 1;
    }
    facts.stations.push_back(s);
    return result;
}
