#include "db_query.hpp"

#include "db_session.hpp"

namespace {

constexpr unsigned int kParseError = 1064;

std::string_view text_of(const char* text) {
    return text != nullptr ? text : "";
}

// The server's error text, but for a statement it could not parse: that text quotes the
// statement, and a statement may hold a password.
std::string error_text(MYSQL* connection) {
    if (mysql_errno(connection) == kParseError) {
        return "the server could not parse a statement (error 1064)";
    }
    return std::string(text_of(mysql_error(connection)));
}

int failed(MYSQL* connection, std::string& why) {
    why = error_text(connection);
    return 1;
}

// The one loop over a result: every row to `each`, the column names to `columns` when given.
int run_query(MYSQL* connection, std::string_view sql, const SqlRowHandler* each,
              std::vector<std::string>* columns, std::string& why) {
    if (mysql_real_query(connection, sql.data(), sql.size()) != 0) {
        return failed(connection, why);
    }
    const MysqlResultPtr result(mysql_use_result(connection));
    if (!result) {
        // No result: a statement that gives none, or one that failed.
        return mysql_field_count(connection) == 0 ? 0 : failed(connection, why);
    }
    const unsigned int n = mysql_num_fields(result.get());
    if (columns != nullptr) {
        columns->clear();
        const MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
        for (unsigned int i = 0; i < n; ++i) {
            columns->emplace_back(fields[i].name, fields[i].name_length);
        }
    }
    std::vector<std::optional<std::string_view>> cells(n);
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        for (unsigned int i = 0; i < n; ++i) {
            cells[i] = row[i] == nullptr
                           ? std::nullopt
                           : std::optional<std::string_view>(std::string_view(row[i], lengths[i]));
        }
        if (each != nullptr && (*each)(cells, why) != 0) {
            // The rest of the rows is read and dropped when the result is freed.
            return 1;
        }
    }
    // The rows end early on a lost connection: that is an error, not the last row.
    return mysql_errno(connection) != 0 ? failed(connection, why) : 0;
}

} // namespace

int sql_literal(MYSQL* connection, std::string_view value, std::string& out, std::string& why) {
    std::string literal;
    if (append_literal(literal, connection, value) != kDbDone) {
        why = "a value cannot be escaped for the connection";
        return 1;
    }
    out = std::move(literal);
    return 0;
}

std::string sql_value(MYSQL* connection, std::string_view value) {
    std::string out;
    std::string ignored;
    return sql_literal(connection, value, out, ignored) == 0 ? out : "NULL";
}

int exec_sql(MYSQL* connection, std::string_view sql, std::string& why) {
    return run_query(connection, sql, nullptr, nullptr, why);
}

int exec_secret_sql(MYSQL* connection, std::string_view sql, std::string& why) {
    if (exec_sql(connection, sql, why) == 0) {
        return 0;
    }
    why = "error " + std::to_string(mysql_errno(connection)) + " (" +
          std::string(text_of(mysql_sqlstate(connection))) + ")";
    return 1;
}

int query_each(MYSQL* connection, std::string_view sql, const SqlRowHandler& each,
               std::string& why) {
    return run_query(connection, sql, &each, nullptr, why);
}

namespace {

int collect(MYSQL* connection, std::string_view sql, std::vector<SqlRow>& rows,
            std::vector<std::string>* columns, std::string& why) {
    rows.clear();
    const SqlRowHandler keep = [&rows](SqlCells row, std::string&) {
        SqlRow r;
        r.reserve(row.size());
        for (const std::optional<std::string_view>& cell : row) {
            r.emplace_back(cell ? std::optional<std::string>(*cell) : std::nullopt);
        }
        rows.push_back(std::move(r));
        return 0;
    };
    if (run_query(connection, sql, &keep, columns, why) != 0) {
        rows.clear();
        return 1;
    }
    return 0;
}

} // namespace

int query_sql(MYSQL* connection, std::string_view sql, std::vector<SqlRow>& rows,
              std::string& why) {
    return collect(connection, sql, rows, nullptr, why);
}

int query_sql(MYSQL* connection, std::string_view sql, std::vector<SqlRow>& rows,
              std::vector<std::string>& columns, std::string& why) {
    return collect(connection, sql, rows, &columns, why);
}
