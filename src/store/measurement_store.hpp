// Measurement store: one row per stop date in the table `measurement` of the local database.
//
// Every call opens its own connection to the server on this computer (host "localhost", so the
// client library uses its local socket), does one statement and closes the connection again,
// whatever happens; nothing is kept between calls. Values enter SQL only as string literals
// escaped for the connection. Every failure writes one line to the event log; nothing is
// retried. Every connection and statement is bounded by the run's time budget
// (run_budget.hpp); once it is used up, no connection is tried and the failure is logged. The
// duplicate check reads the sixth column of the first matching row (`stopdate`)
// and compares it with the stop date byte for byte, so that a server comparing more loosely
// (letter case, trailing blanks) cannot make two different dates one.
//
// Results: every failure is logged where it happens and given as kDbFailed (-1). The duplicate
// check gives kStopDateStored or kStopDateNew, the insert kDbDone, store_record
// kRecordInserted, kRecordSkipped or kRecordFailed. A failed check skips the record rather than
// risk a second row of one stop date, so only a failed insert fails store_record.
#pragma once

#include "measurement_record.hpp"

// The character set of the table and of every connection to it, the store's and the export
// client's: one byte is one character and every byte from 1 to 255 is one, so that any value
// the instrument sends is stored as it came and read back byte for byte.
inline constexpr const char* kStoreCharset = "latin1";

// The host name the store connects to: the client library's name for the local computer.
inline constexpr const char* kLocalDbHost = "localhost";

inline constexpr int kDbDone = 0;
inline constexpr int kDbFailed = -1;
inline constexpr int kStopDateStored = 1;
inline constexpr int kStopDateNew = 0;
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
