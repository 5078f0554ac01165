/*
 * Stores a measurement unless a row with its stop date is already there. store_record asks
 * sql_read first and calls sql_insert only when the date is new. Each of the two opens its own
 * connection, which closes when it returns, and logs its own failures, since the session functions
 * log nothing.
 */
#include "measurement_store.hpp"

#include "event_log.hpp"
#include "settings.hpp"

#include <string>
#include <string_view>

namespace {

// A connection for one statement, or none after logging `no_handle` (no handle from the
// library) or `no_connect` (with the client's error text, or because the run's time is up).
bool open_connection(DbConnection& connection, std::string_view no_handle,
                     std::string_view no_connect, const DbTarget& target) {
    DbError error;
    const int result = db_connect(connection, target, error);
    if (result == kDbNoHandle) {
        log_event(no_handle, "");
    } else if (result != kDbDone) {
        log_event(no_connect, error.text);
    }
    return result == kDbDone;
}

} // namespace

// Gives kStopDateStored, kStopDateNew or kDbFailed: the different negative results of the session
// functions all become kDbFailed. A null `stopdate` is looked up as empty text.
int sql_read(const char* stopdate, const char* host, const char* database, const char* user,
             const char* password) {
    DbConnection connection;
    if (!open_connection(connection, log_line::read_no_handle, log_line::read_connect,
                         DbTarget{host, database, user, password})) {
        return kDbFailed;
    }
    DbError error;
    const int found = stored_stopdate(connection, stopdate != nullptr ? stopdate : "", error);
    if (found < 0) {
        // Nothing is known about the table: the record is skipped rather than risk a second
        // row of the same stop date.
        log_event(log_line::read_query, error.text);
        return kDbFailed;
    }
    return found;
}

int sql_insert(const MeasurementRecord& record, const char* host, const char* database,
               const char* user, const char* password) {
    DbConnection connection;
    if (!open_connection(connection, log_line::write_no_handle, log_line::write_connect,
                         DbTarget{host, database, user, password})) {
        return kDbFailed;
    }
    // The time limit has to come first, as it applies to the statement that follows it.
    std::string insert = bounded_statement(connection) + record_insert_head();
    // Values follow kRecordColumns, the same order in which record_insert_head names the columns,
    // so each lands under its own name. An empty field is sent as '', not as NULL.
    for (std::size_t i = 0; i < kRecordColumns.size(); ++i) {
        if (i > 0) {
            insert += ", ";
        }
        if (append_literal(insert, connection, (record.*kRecordColumns[i].member).view()) !=
            kDbDone) {
            log_event(log_line::write_query, "value cannot be escaped");
            return kDbFailed;
        }
    }
    insert += ')';
    MYSQL* handle = connection.handle.get();
    if (mysql_real_query(handle, insert.data(), insert.size()) != 0) {
        // The error text belongs to the handle, so it is logged before `connection` closes on
        // return.
        log_event(log_line::write_query, mysql_error(handle));
        return kDbFailed;
    }
    return kDbDone;
}

int store_record(const MeasurementRecord& record) {
    const DbTarget db = local_db_target(run_settings());
    // Both a stored date (1) and a failed lookup (-1) end here as kRecordSkipped; only the log
    // tells them apart.
    if (sql_read(record.stopdate.c_str(), db.host, db.database, db.user, db.password) !=
        kStopDateNew) {
        return kRecordSkipped;
    }
    if (sql_insert(record, db.host, db.database, db.user, db.password) == kDbDone) {
        return kRecordInserted;
    }
    // A failed insert leaves two log entries: the reason from sql_insert, then this one.
    log_event(log_line::execute, log_line::execute_detail);
    return kRecordFailed;
}
