#include "measurement_store.hpp"

#include "db_handles.hpp"
#include "event_log.hpp"
#include "run_budget.hpp"
#include "settings.hpp"

#include <cstring>
#include <string>
#include <string_view>

namespace {

// Why no connection was tried, or no statement sent: the run's time budget is used up.
constexpr std::string_view kOutOfTime = "run time limit reached";
// Why a statement was not sent: a value could not be escaped for the connection.
constexpr std::string_view kNotEscaped = "value cannot be escaped";

std::string_view text_of(const char* text) {
    return text != nullptr ? text : "";
}

std::string_view error_of(MYSQL* handle) {
    return text_of(mysql_error(handle));
}

// A handle in the store's character set, whose every wait is bounded by `step` seconds; null
// when the library gives none.
MysqlPtr new_handle(unsigned int step) {
    MysqlPtr handle(mysql_init(nullptr));
    if (handle) {
        mysql_options(handle.get(), MYSQL_SET_CHARSET_NAME, kStoreCharset);
        mysql_options(handle.get(), MYSQL_OPT_CONNECT_TIMEOUT, &step);
        mysql_options(handle.get(), MYSQL_OPT_READ_TIMEOUT, &step);
        mysql_options(handle.get(), MYSQL_OPT_WRITE_TIMEOUT, &step);
    }
    return handle;
}

// A connection for one statement, or none after logging `no_handle` (no handle from the
// library) or `no_connect` (with the client's error text, or because the run's time is up).
// `step` receives the seconds each wait of the connection may take.
MysqlPtr open_connection(std::string_view no_handle, std::string_view no_connect, const char* host,
                         const char* database, const char* user, const char* password,
                         unsigned int& step) {
    step = connection_step_seconds();
    if (step == 0) {
        log_event(no_connect, kOutOfTime);
        return nullptr;
    }
    MysqlPtr handle = new_handle(step);
    if (!handle) {
        log_event(no_handle, "");
        return nullptr;
    }
    if (mysql_real_connect(handle.get(), host, user, password, database, 0, nullptr, 0) ==
        nullptr) {
        log_event(no_connect, error_of(handle.get()));
        return nullptr;
    }
    return handle;
}

// The start of a statement that the server itself gives up on before the connection's reads
// would: a lock that another session holds then ends the statement with an error of the
// server, and the statement cannot go on after the run has given up on it.
std::string bounded_statement(unsigned int step) {
    return "SET STATEMENT max_statement_time=" + std::to_string(step - 1) + ".5 FOR ";
}

// `value` as a single-quoted SQL string literal escaped for this connection; false when the
// library cannot escape it.
bool append_literal(std::string& sql, MYSQL* handle, std::string_view value) {
    std::string escaped(value.size() * 2 + 1, '\0');
    const unsigned long n =
        mysql_real_escape_string(handle, escaped.data(), value.data(), value.size());
    if (n == static_cast<unsigned long>(-1) || n >= escaped.size()) {
        return false;
    }
    escaped.resize(n);
    sql += '\'';
    sql += escaped;
    sql += '\'';
    return true;
}

} // namespace

int sql_read(const char* stopdate, const char* host, const char* database, const char* user,
             const char* password) {
    const std::string_view date = text_of(stopdate);
    unsigned int step = 0;
    const MysqlPtr handle = open_connection(log_line::read_no_handle, log_line::read_connect, host,
                                            database, user, password, step);
    if (!handle) {
        return kDbFailed;
    }
    std::string query = bounded_statement(step) + "SELECT * FROM `measurement` WHERE `stopdate` = ";
    if (!append_literal(query, handle.get(), date)) {
        log_event(log_line::read_query, kNotEscaped);
        return kDbFailed;
    }
    if (mysql_real_query(handle.get(), query.data(), query.size()) != 0) {
        log_event(log_line::read_query, error_of(handle.get()));
        return kDbFailed;
    }
    // Without a result nothing is known about the table: skip the record rather than risk a
    // second row of the same stop date.
    MysqlResultPtr result(mysql_use_result(handle.get()));
    if (!result) {
        log_event(log_line::read_query, error_of(handle.get()));
        return kDbFailed;
    }
    MYSQL_ROW row = mysql_fetch_row(result.get());
    if (row == nullptr) {
        // The end of the rows, or a read that broke off: only the first is "none stored".
        if (mysql_errno(handle.get()) != 0) {
            log_event(log_line::read_query, error_of(handle.get()));
            return kDbFailed;
        }
        return kStopDateNew;
    }
    // A table of another shape may have no sixth column, or a NULL in it: no match.
    if (mysql_num_fields(result.get()) < 6 || row[5] == nullptr) {
        return kStopDateNew;
    }
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    const std::string_view stored =
        lengths != nullptr ? std::string_view(row[5], lengths[5]) : std::string_view(row[5]);
    return stored == date ? kStopDateStored : kStopDateNew;
}

int sql_insert(const MeasurementRecord& record, const char* host, const char* database,
               const char* user, const char* password) {
    unsigned int step = 0;
    const MysqlPtr handle = open_connection(log_line::write_no_handle, log_line::write_connect,
                                            host, database, user, password, step);
    if (!handle) {
        return kDbFailed;
    }
    const FieldText* values[] = {&record.filter,    &record.flowrate, &record.samplingtime,
                                 &record.stoptime,  &record.stopdate, &record.standard,
                                 &record.operating, &record.tam,      &record.tfm,
                                 &record.tim,       &record.pam,      &record.cloggedfilter};
    std::string insert = bounded_statement(step) +
                         "INSERT INTO `measurement` (`filter`, `flowrate`, `samplingtime`, "
                         "`stoptime`, `stopdate`, `standard`, `operating`, `tam`, `tfm`, "
                         "`tim`, `pam`, `cloggedfilter`) VALUES (";
    for (std::size_t i = 0; i < std::size(values); ++i) {
        if (i > 0) {
            insert += ", ";
        }
        if (!append_literal(insert, handle.get(), values[i]->view())) {
            log_event(log_line::write_query, kNotEscaped);
            return kDbFailed;
        }
    }
    insert += ')';
    if (mysql_real_query(handle.get(), insert.data(), insert.size()) != 0) {
        log_event(log_line::write_query, error_of(handle.get()));
        return kDbFailed;
    }
    return kDbDone;
}

int store_record(const MeasurementRecord& record) {
    const RunSettings& s = run_settings();
    if (sql_read(record.stopdate.c_str(), kLocalDbHost, s.local_db_name.c_str(),
                 s.local_db_user.c_str(), s.local_db_pass.c_str()) != kStopDateNew) {
        return kRecordSkipped;
    }
    if (sql_insert(record, kLocalDbHost, s.local_db_name.c_str(), s.local_db_user.c_str(),
                   s.local_db_pass.c_str()) == kDbDone) {
        return kRecordInserted;
    }
    log_event(log_line::execute, log_line::execute_detail);
    return kRecordFailed;
}
