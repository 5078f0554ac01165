// Connections to a database server and the stop-date lookup, for the store, for the tools that
// look at a station as `run` does, and for the fleet's tools.
//
// Every connection is opened by db_open from a target: the server and the account (or a client
// option file that names them), TLS with the server's certificate verified where the target
// names a CA, the character set, and the waits for connecting and for each read and write. For
// `run` (db_connect) the connection is made in the store's character set and every wait of it
// (connecting, each read and write, and a statement on the server) is bounded by a step of the
// run's time budget (run_budget.hpp): a third of what is left for database work. Once the budget
// is used up no connection is tried. The stop-date lookup reads the stop-date column of the first
// row that the server finds for the date and compares it with the date byte for byte, so
// that a server comparing more loosely (letter case, trailing blanks) cannot make two
// different dates one.
//
// Results: nothing here logs. Every function gives kDbDone (0) or the result it names, or a
// negative failure with `error` telling why: kDbFailed (-1) the client library or the server
// refused (text and number of the client library), kDbNoHandle (-2) the client library gave
// no connection handle, kDbOutOfTime (-3) the run's time budget is used up, kDbNotEscaped (-4)
// a value cannot be escaped for the connection. The caller decides what to log or print.
#pragma once

#include "db_handles.hpp"
#include "measurement_record.hpp"
#include "settings.hpp"

#include <string>
#include <string_view>

// The character set of the table and of every connection to it, the store's and the export
// client's: one byte is one character and every byte from 1 to 255 is one, so that any value
// the instrument sends is stored as it came and read back byte for byte.
inline constexpr const char* kStoreCharset = "latin1";

// The host name the store connects to: the client library's name for the local computer.
inline constexpr const char* kLocalDbHost = "localhost";

// The table of the records.
inline constexpr std::string_view kRecordTable = "measurement";

inline constexpr int kDbDone = 0;
inline constexpr int kDbFailed = -1;
inline constexpr int kDbNoHandle = -2;
inline constexpr int kDbOutOfTime = -3;
inline constexpr int kDbNotEscaped = -4;

inline constexpr int kStopDateStored = 1;
inline constexpr int kStopDateNew = 0;

// The server to connect to and as whom, and how.
struct DbTarget {
    const char* host = kLocalDbHost;
    const char* database = nullptr;
    const char* user = nullptr;
    const char* password = nullptr;
    unsigned int port = 0; // 0: the client library's default
    // A client option file whose [client] group is read at the connection (and may name the
    // server, the account and TLS); its character set is replaced by `charset` after it.
    const char* option_file = nullptr;
    // TLS only, the server's certificate verified against this CA file and its name against
    // `host`; null for the client's own choice.
    const char* tls_ca = nullptr;
    const char* charset = kStoreCharset;
    // The seconds the connection waits for connecting and for each read and write (0: the client
    // library's own).
    unsigned int connect_seconds = 0;
    unsigned int read_write_seconds = 0;
};

// The local database with the account of port.cfg's settings `s`, as `run` reaches it.
DbTarget local_db_target(const RunSettings& s);

// Why a call failed: the client library's text and number (0 when the library gave none).
struct DbError {
    std::string text;
    unsigned int code = 0;
};

// An open connection and the seconds that each of its waits may take.
struct DbConnection {
    MysqlPtr handle;
    unsigned int step = 0;
};

// Opens `handle` to `target` with its waits: kDbDone, kDbNoHandle or kDbFailed.
int db_open(MysqlPtr& handle, const DbTarget& target, DbError& error);

// Opens `connection` to `target` with waits of a step of the run's time budget: kDbDone,
// kDbOutOfTime, kDbNoHandle or kDbFailed.
int db_connect(DbConnection& connection, const DbTarget& target, DbError& error);

// The start of a statement that the server itself ends before the connection's reads would
// give up on it ("SET STATEMENT max_statement_time=... FOR ").
std::string bounded_statement(const DbConnection& connection);

// Appends `value` as a single-quoted literal escaped for the connection: kDbDone or
// kDbNotEscaped.
int append_literal(std::string& sql, const DbConnection& connection, std::string_view value);

// The same for a connection handle that was opened elsewhere (the fleet's tools, with the
// client's options): kDbDone or kDbNotEscaped.
int append_literal(std::string& sql, MYSQL* handle, std::string_view value);

// `name` as a backquoted identifier, every backquote in it doubled, so that no name can end
// the identifier early.
std::string quoted_identifier(std::string_view name);

// "INSERT INTO `measurement` (`filter`, ..., `cloggedfilter`) VALUES (": the insert of a
// record's columns in the table's order, up to its values.
std::string record_insert_head();

// "SELECT * FROM `measurement` WHERE `stopdate` = ": the lookup up to the date.
std::string stopdate_query_head();

// Whether a row of stop date `date` is stored: kStopDateStored, kStopDateNew, or kDbNotEscaped
// or kDbFailed. A table without the stop date's column, or a NULL in it, is kStopDateNew.
int stored_stopdate(const DbConnection& connection, std::string_view date, DbError& error);
