// Owners for the database client library's handles.
//
// A connection handle and a result set are each held by one of these, so that the result is
// released and the connection closed on every path out of the function that opened them.
#pragma once

#include <memory>
#include <mysql.h>

struct MysqlCloser {
    void operator()(MYSQL* handle) const { mysql_close(handle); }
};
// A connection handle from mysql_init, closed (mysql_close) when it goes out of scope.
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;

struct MysqlResultFreer {
    void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
// A result set, released (mysql_free_result, which also discards unread rows) at scope end.
using MysqlResultPtr = std::unique_ptr<MYSQL_RES, MysqlResultFreer>;
