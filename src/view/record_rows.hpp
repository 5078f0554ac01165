// Reading a table measurement for the operator's view and the fleet's status: its size, its
// newest row, the rows of a period and the newest rows.
//
// The table is DATABASE.measurement, or the connection's own database's when DATABASE is
// empty (a station's, as port.cfg names it). Values are read as the bytes the table holds
// (latin1), whatever the connection's character set; a value longer than a record's field is
// cut to the field's width. A database name other than letters, digits and _ is refused, so
// that no name from outside changes a statement. Another database's table (a station's copy on
// the central server) is read only as a base table (kBaseTableOnly), so that no view the station
// put in its place runs here. The statements go through the store's query layer (db_query.hpp).
//
// Results: 0, or 1 with `why` (the server's error text, or the refused name).
#pragma once

#include "db_handles.hpp"
#include "measurement_record.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the view and the status show of a table.
struct TableSummary {
    long long rows = 0;
    std::optional<MeasurementRecord> newest; // the row with the largest MeasurementId
    std::string max_stopdate;                // the largest stop date as text, empty without rows
};

// The number of rows, the largest stop date and the newest row of the table.
int read_table_summary(MYSQL* connection, std::string_view database, TableSummary& out,
                       std::string& why);

// The rows whose stop date is `first_day` (YYYY-MM-DD) or later, by stop date and time, each
// handed to `each` as it arrives from the server (none is kept).
int read_rows_since(MYSQL* connection, std::string_view database, long long first_day,
                    const std::function<void(const MeasurementRecord&)>& each, std::string& why);

// The `count` rows with the largest MeasurementId, the newest first.
int read_newest_rows(MYSQL* connection, std::string_view database, unsigned count,
                     std::vector<MeasurementRecord>& out, std::string& why);

// The clock zone the station keeps in its own database (the table station_zone that
// collector-station zone writes); empty when it keeps none.
int read_own_zone(MYSQL* connection, std::string& zone, std::string& why);
