/*
 * Builds the SELECT statements for a measurement table and turns their rows into records. Each
 * reader of that table first gets its FROM text from table_of, where an empty result means a
 * refused name, and then runs its statement. Full rows go through query_records, which relies on
 * record_columns having listed the columns in the order of kRecordColumns. The summary combines a
 * count with the one-row case of read_newest_rows, while the zone is read from a table of its own.
 */
#include "record_rows.hpp"

#include "db_query.hpp"
#include "db_session.hpp"
#include "fleet_central.hpp"
#include "numbers.hpp"
#include "record_values.hpp"

namespace {

constexpr unsigned int kNoSuchTable = 1146;

// Hyphens and quotes are refused as well as an empty name, so table_of has to handle the empty
// name, which means the connection's own database, before it asks here.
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
        return quoted_identifier(kRecordTable);
    }
    if (!plain_name(database)) {
        why = "the database name " + shown_text(database) + " is not letters, digits or _";
        return {};
    }
    return quoted_identifier(database) + "." + quoted_identifier(kRecordTable) + kBaseTableOnly;
}

// The order of this list is the order in which query_records assigns cells to fields, so both must
// walk kRecordColumns the same way.
std::string record_columns() {
    std::string s;
    for (const RecordColumn& c : kRecordColumns) {
        s += s.empty() ? "" : ", ";
        s += "CAST(" + quoted_identifier(c.name) + " AS BINARY)";
    }
    return s;
}

// Runs `sql` and hands every row to `each` as a record.
int query_records(MYSQL* connection, const std::string& sql,
                  const std::function<void(const MeasurementRecord&)>& each, std::string& why) {
    return query_each(
        connection, sql,
        [&each](SqlCells row, std::string& w) {
            // Checked before the loop below indexes the row by column. A NULL cell is no error: it
            // becomes an empty field.
            if (row.size() < kRecordColumns.size()) {
                w = "the table has fewer columns than a record";
                return 1;
            }
            MeasurementRecord r;
            for (std::size_t i = 0; i < kRecordColumns.size(); ++i) {
                (r.*kRecordColumns[i].member).assign(row[i].value_or("").substr(0, kFieldWidth));
            }
            each(r);
            return 0;
        },
        why);
}

} // namespace

int read_table_summary(MYSQL* connection, std::string_view database, TableSummary& out,
                       std::string& why) {
    // Reset first, so that a failed call does not leave an earlier table's newest row in the
    // result.
    out = TableSummary{};
    const std::string table = table_of(database, why);
    if (table.empty()) {
        return 1;
    }
    std::vector<SqlRow> rows;
    // MAX is taken before the cast, so the column's own ordering picks the largest date. That date
    // may belong to another row than newest, which is chosen by id.
    if (query_sql(connection,
                  "SELECT COUNT(*), CAST(MAX(" +
                      quoted_identifier(kRecordColumns[kStopDateColumn].name) +
                      ") AS BINARY) FROM " + table,
                  rows, why) != 0) {
        return 1;
    }
    if (rows.size() != 1 || rows[0].size() != 2 || !rows[0][0] ||
        read_number(*rows[0][0], out.rows, 0LL) != 0) {
        why = "the count of rows of " + table + " is no number";
        return 1;
    }
    // MAX over no rows is NULL, which becomes the empty text.
    out.max_stopdate = rows[0][1].value_or("");
    std::vector<MeasurementRecord> last;
    if (read_newest_rows(connection, database, 1, last, why) != 0) {
        return 1;
    }
    if (!last.empty()) {
        out.newest = last.front();
    }
    return 0;
}

int read_rows_since(MYSQL* connection, std::string_view database, long long first_day,
                    const std::function<void(const MeasurementRecord&)>& each, std::string& why) {
    // The date comparison works because day_text puts the year first and pads month and day with
    // zeros, so its text sorts in calendar order.
    const std::string table = table_of(database, why);
    if (table.empty()) {
        return 1;
    }
    // day_text gives digits and hyphens only.
    return query_records(connection,
                         "SELECT " + record_columns() + " FROM " + table +
                             " WHERE `stopdate` >= '" + day_text(first_day) +
                             "' ORDER BY `stopdate`, `stoptime`, " + quoted_identifier(kIdColumn),
                         each, why);
}

int read_newest_rows(MYSQL* connection, std::string_view database, unsigned count,
                     std::vector<MeasurementRecord>& out, std::string& why) {
    const std::string table = table_of(database, why);
    if (table.empty()) {
        return 1;
    }
    // Rows are appended to out, which is not cleared here; a caller that wants only these rows
    // passes an empty vector.
    return query_records(
        connection,
        "SELECT " + record_columns() + " FROM " + table + " ORDER BY " +
            quoted_identifier(kIdColumn) + " DESC LIMIT " + std::to_string(count),
        [&out](const MeasurementRecord& r) { out.push_back(r); }, why);
}

int read_own_zone(MYSQL* connection, std::string& zone, std::string& why) {
    zone.clear();
    std::vector<SqlRow> rows;
    if (query_sql(connection,
                  "SELECT CAST(`zone` AS BINARY) FROM `station_zone` ORDER BY `id` LIMIT 1", rows,
                  why) != 0) {
        // No such table: the station has not said its zone.
        if (mysql_errno(connection) == kNoSuchTable) {
            // A missing table counts as success with an empty zone, so the error text of the
            // failed query must not stay behind in why.
            why.clear();
            return 0;
        }
        return 1;
    }
    if (!rows.empty() && !rows.front().empty()) {
        zone = rows.front().front().value_or("");
    }
    return 0;
}
