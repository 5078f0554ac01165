// Measurement store: one row per stop date in the table `measurement` of the local database.
//
// Every call opens its own connection to the server on this computer (host "localhost", so the
// client library uses its local socket), does one statement and closes the connection again,
// whatever happens; nothing is kept between calls. Values enter SQL only as string literals
// escaped for the connection. Every failure writes one line to the event log; nothing is
// retried. The duplicate check reads the sixth column of the first matching row (`stopdate`)
// and compares it with the stop date byte for byte, so that a server comparing more loosely
// (letter case, trailing blanks) cannot make two different dates one.
#pragma once

#include "measurement_record.hpp"

// The host name the store connects to: the client library's name for the local computer.
inline constexpr const char* kLocalDbHost = "localhost";

// Duplicate check: 1 a row with this stop date is stored, 0 none is, -1 the check failed (logged).
int sql_read(const char* stopdate, const char* host, const char* database, const char* user,
             const char* password);

// Inserts the record; 0 inserted, -1 not inserted (logged).
int sql_insert(const MeasurementRecord& record, const char* host, const char* database,
               const char* user, const char* password);

// Stores the record unless its stop date is stored, with the connection settings of the run:
// 1 inserted, 0 skipped (stored already, or the check failed), -1 insert failed (logged).
int store_record(const MeasurementRecord& record);
