/*
 * Opens client library connections and builds and runs the stop-date lookup on them. A connection
 * starts from a DbTarget; db_connect replaces its waits with the budget's step and passes it to
 * db_open, which sets the options before connecting. The step stays in the DbConnection, where
 * bounded_statement turns it into the server's own time limit. Values reach the SQL text through
 * append_literal, which needs an open handle because escaping depends on the connection.
 */
#include "db_session.hpp"

#include "run_budget.hpp"

namespace {

// Why no connection was tried: the run's time budget is used up.
constexpr std::string_view kOutOfTime = "run time limit reached";
constexpr std::string_view kNoHandle = "the client library gives no connection handle";
constexpr std::string_view kNotEscaped = "value cannot be escaped";

std::string_view text_of(const char* text) {
    return text != nullptr ? text : "";
}

// Copies the text out of the handle, so the error outlives a handle that is closed on return.
int failed(MYSQL* handle, DbError& error) {
    error.text = text_of(mysql_error(handle));
    error.code = mysql_errno(handle);
    return kDbFailed;
}

// Adds backquotes without doubling any inside, so it suits only the fixed table and column names;
// quoted_identifier takes arbitrary ones.
std::string quoted_column(std::string_view name) {
    return "`" + std::string(name) + "`";
}

} // namespace

// The target borrows the strings' buffers: `s` must stay alive and unchanged for as long as the
// target is used.
DbTarget local_db_target(const RunSettings& s) {
    return DbTarget{kLocalDbHost, s.local_db_name.c_str(), s.local_db_user.c_str(),
                    s.local_db_pass.c_str()};
}

int db_open(MysqlPtr& handle, const DbTarget& target, DbError& error) {
    // The old connection is closed first, so after any failure `handle` is empty and never a stale
    // connection.
    handle.reset();
    MysqlPtr h(mysql_init(nullptr));
    if (!h) {
        error = DbError{std::string(kNoHandle), 0};
        return kDbNoHandle;
    }
    // Options count only when set between mysql_init and mysql_real_connect, so all of them come
    // before the connect call.
    if (target.connect_seconds > 0) {
        mysql_options(h.get(), MYSQL_OPT_CONNECT_TIMEOUT, &target.connect_seconds);
    }
    if (target.read_write_seconds > 0) {
        mysql_options(h.get(), MYSQL_OPT_READ_TIMEOUT, &target.read_write_seconds);
        mysql_options(h.get(), MYSQL_OPT_WRITE_TIMEOUT, &target.read_write_seconds);
    }
    if (target.charset != nullptr) {
        mysql_options(h.get(), MYSQL_SET_CHARSET_NAME, target.charset);
    }
    if (target.tls_ca != nullptr) {
        const my_bool yes = 1;
        mysql_options(h.get(), MYSQL_OPT_SSL_CA, target.tls_ca);
        mysql_options(h.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
        mysql_options(h.get(), MYSQL_OPT_SSL_ENFORCE, &yes);
    }
    if (target.option_file != nullptr) {
        mysql_options(h.get(), MYSQL_READ_DEFAULT_FILE, target.option_file);
        mysql_options(h.get(), MYSQL_READ_DEFAULT_GROUP, "client");
    }
    if (mysql_real_connect(h.get(), target.host, target.user, target.password, target.database,
                           target.port, nullptr, 0) == nullptr) {
        return failed(h.get(), error);
    }
    // After the connection: an option file may name another character set for the client.
    if (target.option_file != nullptr && target.charset != nullptr &&
        mysql_set_character_set(h.get(), target.charset) != 0) {
        return failed(h.get(), error);
    }
    // Handed over only after every step succeeded; on the earlier returns `h` closes the
    // half-opened connection itself.
    handle = std::move(h);
    return kDbDone;
}

int db_connect(DbConnection& connection, const DbTarget& target, DbError& error) {
    connection.handle.reset();
    connection.step = connection_step_seconds();
    // A step of 0 must not go on to db_open, which reads 0 as the library's own timeouts and would
    // leave the waits outside the budget.
    if (connection.step == 0) {
        error = DbError{std::string(kOutOfTime), 0};
        return kDbOutOfTime;
    }
    DbTarget timed = target;
    timed.connect_seconds = connection.step;
    timed.read_write_seconds = connection.step;
    return db_open(connection.handle, timed, error);
}

std::string bounded_statement(const DbConnection& connection) {
    // Half a second within the connection's reads, so that the server's error comes first.
    const unsigned int step = connection.step > 0 ? connection.step : 1;
    // A step of 10 gives 9.5 seconds and a step of 1 gives 0.5. Raising 0 to 1 above keeps the
    // unsigned subtraction from wrapping round.
    return "SET STATEMENT max_statement_time=" + std::to_string(step - 1) + ".5 FOR ";
}

int append_literal(std::string& sql, const DbConnection& connection, std::string_view value) {
    return append_literal(sql, connection.handle.get(), value);
}

int append_literal(std::string& sql, MYSQL* handle, std::string_view value) {
    // Escaping can at most double each byte, and the library adds a terminator: the three bytes
    // a'b get room for 7 and use 4.
    std::string escaped(value.size() * 2 + 1, '\0');
    const unsigned long n =
        mysql_real_escape_string(handle, escaped.data(), value.data(), value.size());
    // The library reports failure as the largest unsigned long. `sql` has not been touched yet, so
    // a refused value leaves no half literal in it.
    if (n == static_cast<unsigned long>(-1) || n >= escaped.size()) {
        return kDbNotEscaped;
    }
    // Cuts off the terminator and the unused room, which would otherwise enter the statement as
    // zero bytes.
    escaped.resize(n);
    sql += '\'';
    sql += escaped;
    sql += '\'';
    return kDbDone;
}

std::string record_insert_head() {
    std::string head = "INSERT INTO " + quoted_column(kRecordTable) + " (";
    // Follows kRecordColumns in order, so the values appended after this head must come in that
    // same order.
    for (std::size_t i = 0; i < kRecordColumns.size(); ++i) {
        head += (i > 0 ? ", " : "") + quoted_column(kRecordColumns[i].name);
    }
    return head + ") VALUES (";
}

std::string stopdate_query_head() {
    return "SELECT * FROM " + quoted_column(kRecordTable) + " WHERE " +
           quoted_column(kRecordColumns[kStopDateColumn].name) + " = ";
}

int stored_stopdate(const DbConnection& connection, std::string_view date, DbError& error) {
    MYSQL* handle = connection.handle.get();
    std::string query = bounded_statement(connection) + stopdate_query_head();
    if (append_literal(query, connection, date) != kDbDone) {
        error = DbError{std::string(kNotEscaped), 0};
        return kDbNotEscaped;
    }
    if (mysql_real_query(handle, query.data(), query.size()) != 0) {
        return failed(handle, error);
    }
    // Without a result nothing is known about the table: a failure, not "none stored".
    const MysqlResultPtr result(mysql_use_result(handle));
    // mysql_use_result leaves the rows on the connection until they are read; freeing `result` on
    // return discards the rest, so the handle can take its next statement.
    if (!result) {
        return failed(handle, error);
    }
    MYSQL_ROW row = mysql_fetch_row(result.get());
    if (row == nullptr) {
        // The end of the rows, or a read that broke off: only the first is "none stored".
        if (mysql_errno(handle) != 0) {
            return failed(handle, error);
        }
        return kStopDateNew;
    }
    // A table of another shape may have no stop-date column there, or a NULL in it: no match.
    if (mysql_num_fields(result.get()) <= kStopDateRowIndex || row[kStopDateRowIndex] == nullptr) {
        // The column count is tested before the cell, since indexing a narrower row would read
        // past its end.
        return kStopDateNew;
    }
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    // The view points into the current row and is valid only while `result` lives, so the
    // comparison is made before returning. Using the length keeps any zero byte inside the value
    // part of the comparison.
    const std::string_view stored =
        lengths != nullptr ? std::string_view(row[kStopDateRowIndex], lengths[kStopDateRowIndex])
                           : std::string_view(row[kStopDateRowIndex]);
    return stored == date ? kStopDateStored : kStopDateNew;
}

std::string quoted_identifier(std::string_view name) {
    std::string out = "`";
    // A name such as a`b becomes `a``b`, which the server reads back as one identifier.
    for (const char c : name) {
        out += c;
        if (c == '`') {
            out += '`';
        }
    }
    out += '`';
    return out;
}
