/*
 * Gathers the facts a station can tell about itself. connect_station and newest_logged_failure
 * both work from the shared run_settings(), so read_station_config has to run before them.
 * station_health connects through connect_station and appends one entry per call, whether or not
 * the table could be read. newest_logged_failure cuts the last line out of the log and leaves its
 * time to logged_time.
 */
#include "station_facts.hpp"

#include "child_process.hpp"
#include "db_session.hpp"
#include "handles.hpp"
#include "record_rows.hpp"
#include "record_values.hpp"
#include "settings.hpp"
#include "whole_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

std::string default_station_name() {
    // The zeroed buffer and the size less one keep the name terminated even when it is cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        return "station";
    }
    std::string name(host);
    // Without a dot, find gives npos and min keeps the whole name; "north.lan" becomes "north". A
    // leading dot leaves an empty name, which falls back to "station".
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
        // The first character must be a letter or digit, so "a-1" passes and "-a1" does not.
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
        return 1;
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
    // A member of a local is not moved implicitly on return, so the move is spelled out.
    return std::move(connection.handle);
}

int station_health(const std::string& name, HealthFacts& facts, std::string& why) {
    StationHealth s;
    s.name = name;
    const MysqlPtr db = connect_station(why);
    TableSummary table;
    // A null connection stops here, so `why` keeps the reason connect_station gave.
    s.table_read = db && read_table_summary(db.get(), {}, table, why) == 0;
    s.rows = table.rows;
    s.newest = table.newest;
    std::string zone;
    std::string zone_why;
    // A zone that cannot be read or used does not fail the station: its reason stays in zone_why
    // and s.zone keeps its default.
    if (s.table_read && read_own_zone(db.get(), zone, zone_why) == 0 && usable_zone(zone)) {
        s.zone = zone;
    }
    facts.stations.push_back(s);
    return s.table_read ? 0 : 1;
}

std::optional<long long> logged_time(std::string_view line) {
    // |HH:MM:SS YYYY/MM/DD|> ...
    if (line.size() < 21 || line[0] != '|' || line[20] != '|') {
        return std::nullopt;
    }
    const auto num = [&](std::size_t from, std::size_t n) {
        long long v = 0;
        for (std::size_t i = from; i < from + n; ++i) {
            // The -1 marks a non-digit; digits alone never give a negative number.
            if (line[i] < '0' || line[i] > '9') {
                return -1LL;
            }
            v = v * 10 + (line[i] - '0');
        }
        return v;
    };
    if (line[3] != ':' || line[6] != ':' || line[9] != ' ' || line[14] != '/' || line[17] != '/') {
        return std::nullopt;
    }
    std::tm tm{};
    const long long parts[] = {num(1, 2), num(4, 2), num(7, 2), num(10, 4), num(15, 2), num(18, 2)};
    for (const long long p : parts) {
        if (p < 0) {
            return std::nullopt;
        }
    }
    tm.tm_hour = static_cast<int>(parts[0]);
    tm.tm_min = static_cast<int>(parts[1]);
    tm.tm_sec = static_cast<int>(parts[2]);
    tm.tm_year = static_cast<int>(parts[3] - 1900);
    tm.tm_mon = static_cast<int>(parts[4] - 1);
    tm.tm_mday = static_cast<int>(parts[5]);
    // A negative tm_isdst lets mktime work out whether summer time applies.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<long long>(t);
}

std::optional<long long> newest_logged_failure(const std::string& config) {
    const RunSettings& s = run_settings();
    if (s.log_file_name.empty()) {
        return std::nullopt;
    }
    const std::string path =
        in_folder(folder_path(s.log_path.view(), folder_of(config)), s.log_file_name.view());
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG test then turns away.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    // The newest line is within the last few kilobytes (a long database error is kept whole).
    constexpr off_t kTail = 65536;
    ::lseek(fd.get(), st.st_size > kTail ? st.st_size - kTail : 0, SEEK_SET);
    // For a log of 100000 bytes this reads from offset 34464, usually in mid-line. That does no
    // harm, as only the text after the last inner newline is used.
    std::string tail = read_all(fd.get());
    while (!tail.empty() && tail.back() == '\n') {
        tail.pop_back();
    }
    const std::size_t start = tail.rfind('\n');
    return logged_time(start == std::string::npos ? std::string_view(tail)
                                                  : std::string_view(tail).substr(start + 1));
}
