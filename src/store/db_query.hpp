// Statements on a connection that a tool opened for itself (the fleet's tools, the operator's
// view), and their rows.
//
// Errors carry the server's text, never the statement: a statement may hold a password, and
// the text of a parse error (which quotes the statement) is replaced; exec_secret_sql gives only
// the error's number and state, for a statement whose values the server's text could quote. The
// error's number stays on the connection (mysql_errno) for a caller that tells errors apart.
// Values enter SQL only as literals escaped for the connection (so NO_BACKSLASH_ESCAPES is
// honoured) or as checked numbers and names. Rows come as the server sends them, a column's
// bytes or no value for NULL, read as they arrive: a result cut off by a lost connection is an
// error, never a shorter result.
//
// Results: 0, or 1 with `why`; sql_value cannot fail.
#pragma once

#include "db_handles.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One row of a result: a column's text, or no value for NULL.
using SqlRow = std::vector<std::optional<std::string>>;

// One row as it arrives, valid only during the call that hands it over.
using SqlCells = std::span<const std::optional<std::string_view>>;

// Takes a row: 0 for the next, or 1 with `why` to stop the query there.
using SqlRowHandler = std::function<int(SqlCells row, std::string& why)>;

// `value` as a single-quoted literal escaped for `connection` into `out`.
int sql_literal(MYSQL* connection, std::string_view value, std::string& out, std::string& why);

// sql_literal's literal for a value of a checked form (a name, a host, a path); NULL, which
// matches and fits nothing, when it cannot be escaped.
std::string sql_value(MYSQL* connection, std::string_view value);

// Runs `sql` (one statement) and drops any result.
int exec_sql(MYSQL* connection, std::string_view sql, std::string& why);

// As exec_sql for a statement that holds a secret: `why` is only the error's number and state.
int exec_secret_sql(MYSQL* connection, std::string_view sql, std::string& why);

// Runs `sql` and hands each row to `each` as it arrives (nothing is kept).
int query_each(MYSQL* connection, std::string_view sql, const SqlRowHandler& each,
               std::string& why);

// Runs `sql` and gives all its rows.
int query_sql(MYSQL* connection, std::string_view sql, std::vector<SqlRow>& rows, std::string& why);

// The same with the result's column names.
int query_sql(MYSQL* connection, std::string_view sql, std::vector<SqlRow>& rows,
              std::vector<std::string>& columns, std::string& why);
