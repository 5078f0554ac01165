#include "record_rows.hpp"

#include "record_values.hpp"

#include <cstdlib>

namespace {

bool plain_name(std::string_view name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (const char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// FROM clause of the table, or empty (with `why`) for a refused name.
std::string table_of(std::string_view database, std::string& why) {
    if (database.empty()) {
        return "`measurement`";
    }
    if (!plain_name(database)) {
        why = "the database name " + shown_text(database) + " is not letters, digits or _";
        return {};
    }
    // A station's copy on the central server is read only as a base table: the hint (the fleet's
    // kBaseTableOnly) refuses a view that the station put in its place before any of it runs.
    return "`" + std::string(database) + "`.`measurement` IGNORE INDEX FOR GROUP BY (PRIMARY)";
}

std::string record_columns() {
    std::string s;
    for (const RecordColumn& c : kRecordColumns) {
        s += s.empty() ? "" : ", ";
        s += "CAST(`" + std::string(c.name) + "` AS BINARY)";
    }
    return s;
}

// Runs `sql`; its first row into `first_row`, or every row as a record to `each` (read as
// they arrive when `stream`, else all at once).
int query(MYSQL* connection, const std::string& sql,
          const std::function<void(const MeasurementRecord&)>* each,
          std::vector<std::string>* first_row, std::string& why, bool stream = false) {
    if (mysql_real_query(connection, sql.data(), sql.size()) != 0) {
        why = mysql_error(connection);
        return 1;
    }
    const MysqlResultPtr result(stream ? mysql_use_result(connection)
                                       : mysql_store_result(connection));
    if (!result) {
        why = mysql_errno(connection) != 0 ? mysql_error(connection) : "no result";
        return 1;
    }
    const unsigned fields = mysql_num_fields(result.get());
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        auto text = [&](unsigned i) {
            return row[i] == nullptr ? std::string_view() : std::string_view(row[i], lengths[i]);
        };
        if (first_row != nullptr) {
            for (unsigned i = 0; i < fields; ++i) {
                first_row->emplace_back(text(i));
            }
            return 0;
        }
        if (fields < kRecordColumns.size()) {
            why = "the table has fewer columns than a record";
            return 1;
        }
        MeasurementRecord r;
        for (std::size_t i = 0; i < kRecordColumns.size(); ++i) {
            const std::string_view v = text(static_cast<unsigned>(i));
            (r.*kRecordColumns[i].member).assign(v.substr(0, kFieldWidth));
        }
        (*each)(r);
    }
    // A streamed result ends early on a lost connection: that is an error, not the last row.
    if (mysql_errno(connection) != 0) {
        why = mysql_error(connection);
        return 1;
    }
    return 0;
}

} // namespace

int read_table_summary(MYSQL* connection, std::string_view database, long long& rows,
                       std::optional<MeasurementRecord>& newest, std::string& why) {
    const std::string table = table_of(database, why);
    if (table.empty()) {
        return 1;
    }
    std::vector<std::string> count;
    if (query(connection, "SELECT COUNT(*) FROM " + table, nullptr, &count, why) != 0) {
        return 1;
    }
    rows = count.empty() ? 0 : std::strtoll(count.front().c_str(), nullptr, 10);
    std::vector<MeasurementRecord> last;
    if (read_newest_rows(connection, database, 1, last, why) != 0) {
        return 1;
    }
    newest.reset();
    if (!last.empty()) {
        newest = last.front();
    }
    return 0;
}

int read_rows_since(MYSQL* connection, std::string_view database, long long first_day,
                    const std::function<void(const MeasurementRecord&)>& each, std::string& why) {
    const std::string table = table_of(database, why);
    if (table.empty()) {
        return 1;
    }
    // day_text gives digits and hyphens only.
    return query(connection,
                 "SELECT " + record_columns() + " FROM " + table + " WHERE `stopdate` >= '" +
                     day_text(first_day) + "' ORDER BY `stopdate`, `stoptime`, `" +
                     std::string(kIdColumn) + "`",
                 &each, nullptr, why, true);
}

int read_newest_rows(MYSQL* connection, std::string_view database, unsigned count,
                     std::vector<MeasurementRecord>& out, std::string& why) {
    const std::string table = table_of(database, why);
    if (table.empty()) {
        return 1;
    }
    const std::function<void(const MeasurementRecord&)> keep = [&](const MeasurementRecord& r) {
        out.push_back(r);
    };
    return query(connection,
                 "SELECT " + record_columns() + " FROM " + table + " ORDER BY `" +
                     std::string(kIdColumn) + "` DESC LIMIT " + std::to_string(count),
                 &keep, nullptr, why);
}

int read_own_zone(MYSQL* connection, std::string& zone, std::string& why) {
    zone.clear();
    std::vector<std::string> row;
    if (query(connection, "SELECT CAST(`zone` AS BINARY) FROM `station_zone` ORDER BY `id` LIMIT 1",
              nullptr, &row, why) != 0) {
        // No such table: the station has not said its zone.
        if (mysql_errno(connection) == 1146) {
            why.clear();
            return 0;
        }
        return 1;
    }
    if (!row.empty()) {
        zone = row.front();
    }
    return 0;
}
