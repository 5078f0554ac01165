// What a station's plots are drawn from: the records of a period (the days that end today),
// folded into a series as they arrive from the server.
//
// A period of at most kMostPlottedRecords records keeps each record (its stop and the plotted
// quantities' values), so that the plots draw it as a point. At the record after that the
// series turns into buckets of one day or more (as many days as keep them to at most
// kMostBuckets), each holding the least, the greatest and the sum of every quantity's values
// in it; the records kept so far are folded in and dropped. So a station's ten years take no
// more memory than its buckets, whatever the period.
//
// A record is placed by its stop as the instrument's wall clock gives it (record_values.hpp),
// not by a time zone: a plot's time axis is the station's own clock.
//
// Results: none can fail; a record the period cannot place is left out.
#pragma once

#include "measurement_record.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

// Records a period may hold and still be drawn record by record, and the most buckets a long
// period is drawn from.
inline constexpr std::size_t kMostPlottedRecords = 400;
inline constexpr long long kMostBuckets = 400;

// The quantities the plots draw (record_values.hpp's kQuantities' columns).
inline constexpr std::array<std::string_view, 7> kPlottedColumns{
    "flowrate", "standard", "operating", "tam", "tfm", "tim", "pam"};

// The index of `column` in kPlottedColumns; kPlottedColumns.size() for a column not plotted.
std::size_t plotted_index(std::string_view column);

// One record of a period as the plots need it: its stop (wall-clock seconds, record_values.hpp)
// and the plotted quantities' values.
struct PlotRecord {
    long long wall = 0;
    long long day = 0;
    std::array<std::optional<double>, kPlottedColumns.size()> values;
};

// A bucket of a long period: the values of one quantity in it.
struct Bucket {
    double low = 0;
    double high = 0;
    double sum = 0;
    long long count = 0;
};

// What a station's plots draw: the period's records one by one while there are few, else its
// buckets (bucket_days long, from the period's first day).
struct PeriodSeries {
    long long first_day = 0;
    long long days = 0;
    long long bucket_days = 0; // 0: `records`; else `buckets`
    std::vector<PlotRecord> records;
    std::vector<std::array<Bucket, kPlottedColumns.size()>> buckets;
};

// A new, empty series of the `days` days from `first_day` (at least one day).
PeriodSeries period_series(long long first_day, long long days);

// Adds a record of the period (read by stop time) to `s`; records outside the period and
// without a stop are left out.
void add_to_series(PeriodSeries& s, const MeasurementRecord& r);
