// Measurement store: one row per stop date in the table `measurement`.
#pragma once

#include "measurement_record.hpp"

// Duplicate check: 1 a row with this stop date is stored, 0 none is, -1 the check failed (logged).
int sql_read(const char* stopdate, const char* host, const char* database, const char* user,
             const char* password);

// Inserts the record; 0 inserted, -1 not inserted (logged).
int sql_insert(const MeasurementRecord& record, const char* host, const char* database,
               const char* user, const char* password);

// Stores the record unless its stop date is stored: 1 inserted, 0 skipped, -1 insert failed.
int store_record(const MeasurementRecord& record);
