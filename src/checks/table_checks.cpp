// collector-check's checks of the database and its table.
#include "check_report.hpp"
#include "db_session.hpp"
#include "numbers.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kSchemaFile = "/usr/share/collector/schema.sql";
constexpr const char* kConvertFile = "/usr/share/collector/convert-table.sql";

// The table's columns in the order run relies on: the insert names the record's columns, the
// duplicate check reads the row's kStopDateRowIndex, the export orders by the id.
const std::vector<std::string_view> kColumns = [] {
    // The id goes first, which check_table relies on when it takes kColumns[0] for the id column.
    // The record's columns follow in the order of kRecordColumns.
    std::vector<std::string_view> names{kIdColumn};
    for (const auto& column : kRecordColumns) {
        names.push_back(column.name);
    }
    return names;
}();

// Character sets in which every byte 0x01 to 0xFF is a character of its own, so that any
// byte of a reply can be stored and comes back unchanged.
constexpr std::array<std::string_view, 2> kEveryByteSets = {"latin1", "binary"};
// Types that have no character set and store bytes as they are. Text types do have one and are
// judged by kEveryByteSets instead.
constexpr std::array<std::string_view, 6> kByteTypes = {"binary", "varbinary",  "tinyblob",
                                                        "blob",   "mediumblob", "longblob"};

std::string db_mend(const CheckReport& r, unsigned code, const RunSettings& s) {
    const std::string user = std::string(s.local_db_user.view());
    const std::string base = std::string(s.local_db_name.view());
    // The numbers are MySQL's error codes. Those in the 1000s come from a server that answered and
    // refused, so the mend is a setting or a right; those in the 2000s come from the client
    // library and concern the connection itself.
    switch (code) {
    case 1045: // access denied (password)
        return "set LOCAL_PASS in port.cfg to the password of the database user '" + user +
               "'@'localhost'";
    case 1698: // access denied (identified by another system user)
        return "start collector-check as root or " + r.account +
               ", whose database user it is, or give '" + user +
               "'@'localhost' a password and set LOCAL_PASS";
    case 1044: // no rights on the database
        return "GRANT SELECT, INSERT ON `" + base + "`.* TO '" + user + "'@'localhost'";
    case 1049: // unknown database
        return "set LOCAL_BASE in port.cfg to the collector's database, or create it and load " +
               std::string(kSchemaFile);
    case 2002: // no server on the socket
    case 2003:
    case 2006:
    case 2013:
        return "start the database server (systemctl start mariadb)";
    default:
        return "connect by hand to see more: mysql --user=" + user + " -p " + base;
    }
}

// Rows of `sql` as texts (NULL as an empty text); false with `error` when it fails.
bool query_rows(MYSQL* db, const std::string& sql, std::vector<std::vector<std::string>>& rows,
                std::string& error) {
    // Emptied first, so a vector used for several queries holds the rows of the last one only, and
    // none after a failure.
    rows.clear();
    if (mysql_real_query(db, sql.data(), sql.size()) != 0) {
        error = mysql_error(db);
        return false;
    }
    const MysqlResultPtr result(mysql_store_result(db));
    if (!result) {
        // A missing result has two meanings: with no fields the statement simply returns no rows,
        // which is success; with fields, fetching the rows failed.
        if (mysql_field_count(db) == 0) {
            return true;
        }
        error = mysql_error(db);
        return false;
    }
    const unsigned fields = mysql_num_fields(result.get());
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        // The lengths belong to the row just fetched and must be asked for again after each fetch.
        // They are needed because a value may contain zero bytes, at which a plain C string would
        // end.
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        std::vector<std::string> values;
        for (unsigned i = 0; i < fields; ++i) {
            values.emplace_back(row[i] != nullptr ? std::string(row[i], lengths[i]) : "");
        }
        rows.push_back(std::move(values));
    }
    return true;
}

bool any_of_names(std::string_view name, const auto& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) {
        text += (text.empty() ? "" : ", ") + n;
    }
    return text;
}

// The first three steps (columns readable, all present, stop date in its place) each end the check
// when they fail, as the rest builds on them. Character set, widths, unique index and rights are
// then reported independently, so one run can show several faults.
void check_table(CheckReport& r, MYSQL* db, const std::string& base) {
    const std::string what = "table measurement";
    const std::string reload = "load the table from " + std::string(kSchemaFile) +
                               " (rename the old one first to keep its rows)";
    const std::string convert = "convert the table, keeping its rows, as the database's "
                                "administrator: mysql " +
                                base + " < " + std::string(kConvertFile);
    std::vector<std::vector<std::string>> columns;
    std::string error;
    // Each row holds the name, character set, data type and length of one column, in col[0] to
    // col[3], with an empty set or a length of 0 where the type has none. Ordering by position
    // makes an index into this list equal to the column's index in a full row of the table.
    if (!query_rows(db,
                    "SELECT COLUMN_NAME, IFNULL(CHARACTER_SET_NAME, ''), DATA_TYPE, "
                    "IFNULL(CHARACTER_MAXIMUM_LENGTH, 0) FROM information_schema.COLUMNS "
                    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'measurement' "
                    "ORDER BY ORDINAL_POSITION",
                    columns, error)) {
        fail(r, what, "cannot read its columns (" + error + ")", reload);
        return;
    }
    // The information schema lists only what the user has some right to, so an empty list cannot
    // tell a missing table from a hidden one.
    if (columns.empty()) {
        fail(r, what, "missing, or " + r.account + "'s database user may not see it", reload);
        return;
    }
    // All missing names are collected before reporting, so that a single line gives them together.
    std::vector<std::string> missing;
    for (const auto name : kColumns) {
        const bool found = std::any_of(columns.begin(), columns.end(),
                                       [&](const auto& col) { return col[0] == name; });
        if (!found) {
            missing.emplace_back(name);
        }
    }
    if (!missing.empty()) {
        fail(r, what,
             "no column " + joined(missing) +
                 " (run inserts into all twelve record "
                 "columns and the export orders by "
                 "MeasurementId)",
             reload);
        return;
    }
    static_assert(kStopDateRowIndex == 5, "the line below calls it the sixth column");
    const std::string stopdate(kRecordColumns[kStopDateColumn].name);
    const std::string index = std::to_string(kStopDateRowIndex);
    // Having every column is not enough: an extra one inserted before the stop date moves it from
    // index 5 to 6, and the duplicate check would compare another value. The size is tested first
    // so that the index is within the list.
    if (columns.size() <= kStopDateRowIndex || columns[kStopDateRowIndex][0] != stopdate) {
        fail(r, what,
             stopdate + " is not the sixth column (index " + index +
                 "), where the duplicate check reads the stored stop date",
             reload);
        return;
    }
    ok(r, what, std::to_string(columns.size()) + " columns, " + stopdate + " at index " + index);

    std::vector<std::string> not_every_byte;
    std::vector<std::string> too_narrow;
    std::vector<std::string> sets;
    for (const auto& col : columns) {
        // The id holds no reply bytes, and columns the program does not know are not written by
        // it, so neither needs to meet the demands below.
        if (col[0] == kColumns[0] || !any_of_names(col[0], kColumns)) {
            continue;
        }
        // A column with a character set is judged by the set, one without by its type. latin1
        // passes, utf8mb4 does not, because a lone 0xE9 is no valid character there; varbinary
        // passes by type, while int has no set and is no byte type, so it is reported.
        const bool every_byte = col[1].empty() ? any_of_names(col[2], kByteTypes)
                                               : any_of_names(col[1], kEveryByteSets);
        if (!every_byte) {
            not_every_byte.push_back(col[0] + " (" + (col[1].empty() ? col[2] : col[1]) + ")");
        } else if (!any_of_names(col[1].empty() ? col[2] : col[1], sets)) {
            sets.push_back(col[1].empty() ? col[2] : col[1]);
        }
        std::uint64_t width = 0; // no length given: too narrow unless a blob or text
        (void)read_unsigned(col[3], width);
        // Lengths count for types such as char and varbinary, where the table's definition sets
        // them; blob and text types are accepted by name. A type without a length was given 0 by
        // the query and is reported as too narrow.
        if (width < kFieldWidth && !col[2].ends_with("blob") && !col[2].ends_with("text")) {
            too_narrow.push_back(col[0] + " (" + col[3] + ")");
        }
    }
    if (!not_every_byte.empty()) {
        fail(r, what + " character set",
             "not every byte is a character in column " + joined(not_every_byte) +
                 ": a reply byte such as 0xE9 makes the insert fail",
             convert);
    } else {
        ok(r, what + " character set", "columns 1 to 12 take every byte (" + joined(sets) + ")");
    }
    if (!too_narrow.empty()) {
        fail(r, what + " widths",
             "column " + joined(too_narrow) + " holds fewer than " + std::to_string(kFieldWidth) +
                 " characters, the width of a "
                 "record field",
             reload);
    }

    std::vector<std::vector<std::string>> unique;
    // Only an index that by itself forbids a repeated stop date counts. COUNT(*) = 1 leaves out
    // indexes over several columns, where the date may repeat beside a different second value.
    // SUB_PART is set for an index on a prefix, which would refuse different dates that begin
    // alike.
    if (!query_rows(db,
                    "SELECT INDEX_NAME FROM information_schema.STATISTICS "
                    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'measurement' "
                    "AND NON_UNIQUE = 0 GROUP BY INDEX_NAME "
                    "HAVING COUNT(*) = 1 AND MAX(COLUMN_NAME) = 'stopdate' "
                    "AND MAX(SUB_PART) IS NULL",
                    unique, error)) {
        fail(r, what + " unique stop date", "cannot read its indexes (" + error + ")", reload);
    } else if (unique.empty()) {
        fail(r, what + " unique stop date",
             "no unique index on stopdate alone, so nothing but the program keeps a stop date "
             "from being stored twice",
             convert + " (it lists the rows to remove first when a stop date repeats)");
    } else {
        ok(r, what + " unique stop date", "unique index " + unique[0][0] + " on stopdate");
    }

    // EXPLAIN needs the rights of the statement it explains and runs nothing.
    std::string insert = "EXPLAIN " + record_insert_head();
    // One empty text for each record column, separated by commas, goes into the bracket that the
    // head leaves open. The number of values must match the columns named there, or the server
    // rejects the statement whatever the user's rights are.
    for (std::size_t i = 0; i < kRecordColumns.size(); ++i) {
        insert += i > 0 ? ", ''" : "''";
    }
    insert += ")";
    std::vector<std::vector<std::string>> ignored;
    // The statements are built from the same heads as the program's own, so the rights asked for
    // are those a collection needs. The first refusal ends the check, since its mend grants both
    // rights.
    for (const auto& [statement, verb] :
         {std::pair<std::string, std::string>{"EXPLAIN " + stopdate_query_head() + "''", "read"},
          std::pair<std::string, std::string>{insert, "insert into"}}) {
        if (!query_rows(db, statement, ignored, error)) {
            std::string wrong = "the database user may not " + verb;
            wrong += " it (" + error + ")";
            fail(r, what + " rights", wrong,
                 "GRANT SELECT, INSERT ON measurement TO the user of LOCAL_USER");
            return;
        }
    }
    ok(r, what + " rights", "the database user may read it and insert into it");
}

} // namespace

void check_database(CheckReport& r, const RunSettings& s) {
    const std::string what = "database " + std::string(s.local_db_name.view()) + " as " +
                             std::string(s.local_db_user.view());
    DbConnection db;
    DbError error;
    // After a failed connection there is no handle to ask, so the table gets a skip line in place
    // of its checks. The failure has been counted already.
    if (db_connect(db, local_db_target(s), error) != kDbDone) {
        fail(r, what, "cannot connect (" + error.text + ")", db_mend(r, error.code, s));
        skip(r, "table measurement", "the database cannot be reached");
        return;
    }
    ok(r, what, std::string("reachable (server ") + mysql_get_server_info(db.handle.get()) + ")");
    // check_table only borrows the handle; db keeps the connection and has to outlive the call.
    check_table(r, db.handle.get(), std::string(s.local_db_name.view()));
}
