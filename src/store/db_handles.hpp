// Owners for the database client library's handles.
//
// A connection handle and a result set are each held by one of these, so that the result is
// released and the connection closed on every path out of the function that opened them.
#pragma once

#include "handles.hpp"

#include <mysql.h>

// A connection handle from mysql_init, closed (mysql_close) when it goes out of scope.
using MysqlPtr = CHandle<MYSQL, &mysql_close>;
// A result set, released (mysql_free_result, which also discards unread rows) at scope end.
using MysqlResultPtr = CHandle<MYSQL_RES, &mysql_free_result>;
