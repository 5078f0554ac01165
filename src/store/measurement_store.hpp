// Measurement store: one row per stop date in the table `measurement` of the local database.
//
// Every call opens its own connection to the server on this computer (host "localhost", so the
// client library uses its local socket), does one statement and closes the connection again,
// whatever happens; nothing is kept between calls. The connection and the duplicate check are
// db_session.hpp's, bounded by the run's time budget; values enter SQL only as string literals
// escaped for the connection. Every failure writes one line to the event log; nothing is
// retried.
//
// Results: every failure is logged where it happens and given as kDbFailed (-1). The duplicate
// check gives kStopDateStored or kStopDateNew, the insert kDbDone, store_record
// kRecordInserted, kRecordSkipped or kRecordFailed. A failed check skips the record rather than
// risk a second row of one stop date, so only a failed insert fails store_record.
#pragma once

#include "db_session.hpp"
#include "measurement_record.hpp"

inline constexpr int kRecordInserted = 1;
inline constexpr int kRecordSkipped = 0;
inline constexpr int kRecordFailed = -1;

// Duplicate check: kStopDateStored, kStopDateNew, or kDbFailed when the check failed (logged).
int sql_read(const char* stopdate, const char* host, const char* database, const char* user,
             const char* password);

// Inserts the record; kDbDone, or kDbFailed when it was not inserted (logged).
int sql_insert(const MeasurementRecord& record, const char* host, const char* database,
               const char* user, const char* password);

// Stores the record unless its stop date is stored, with the connection settings of the run:
// kRecordInserted, kRecordSkipped (stored already, or the check failed), or kRecordFailed when
// the insert failed (logged).
int store_record(const MeasurementRecord& record);
