/*
 * Gathers one station's records for plotting, as single points at first and as statistics per
 * range of days once there are too many. period_series fixes the window, add_to_series then takes
 * records in any order, and bucket_days tells which form is live: it leaves 0 once and never
 * returns.
 */
#include "period_series.hpp"

#include "record_values.hpp"

#include <algorithm>

namespace {

const Quantity* quantity(std::string_view column) {
    for (const Quantity& q : kQuantities) {
        if (q.column == column) {
            return &q;
        }
    }
    return nullptr;
}

void fold(PeriodSeries& s, const PlotRecord& r) {
    // Whole division finds the bucket: with first_day 100 and bucket_days 3, day 107 gives 7 / 3 =
    // 2. The day must lie in the period and bucket_days must not be 0.
    auto& bucket = s.buckets[static_cast<std::size_t>((r.day - s.first_day) / s.bucket_days)];
    for (std::size_t i = 0; i < kPlottedColumns.size(); ++i) {
        if (!r.values[i]) {
            continue;
        }
        Bucket& b = bucket[i];
        const double v = *r.values[i];
        // The first value replaces the initial zeros, which would otherwise pass for a measured
        // extreme.
        b.low = b.count == 0 ? v : std::min(b.low, v);
        b.high = b.count == 0 ? v : std::max(b.high, v);
        b.sum += v;
        ++b.count;
    }
}

} // namespace

std::size_t plotted_index(std::string_view column) {
    for (std::size_t i = 0; i < kPlottedColumns.size(); ++i) {
        if (kPlottedColumns[i] == column) {
            return i;
        }
    }
    return kPlottedColumns.size();
}

PeriodSeries period_series(long long first_day, long long days) {
    PeriodSeries s;
    s.first_day = first_day;
    s.days = std::max(1LL, days);
    return s;
}

void add_to_series(PeriodSeries& s, const MeasurementRecord& r) {
    const auto wall = stop_wall_seconds(r);
    const auto day = stop_day(r);
    if (!wall || !day || *day < s.first_day || *day >= s.first_day + s.days) {
        return;
    }
    PlotRecord p;
    p.wall = *wall;
    p.day = *day;
    for (std::size_t i = 0; i < kPlottedColumns.size(); ++i) {
        const Quantity* q = quantity(kPlottedColumns[i]);
        p.values[i] = record_number((r.*q->member).view());
    }
    if (s.bucket_days == 0) {
        if (s.records.size() < kMostPlottedRecords) {
            s.records.push_back(p);
            return;
        }
        // Too many to draw one by one: from here on buckets, the records so far folded in.
        s.bucket_days = std::max(1LL, (s.days + kMostBuckets - 1) / kMostBuckets);
        // Both divisions round up: 3650 days give 4049 / 400 = 10 days a bucket and 3659 / 10 =
        // 365 buckets.
        s.buckets.assign(static_cast<std::size_t>((s.days + s.bucket_days - 1) / s.bucket_days),
                         {});
        for (const PlotRecord& earlier : s.records) {
            fold(s, earlier);
        }
        s.records.clear();
        s.records.shrink_to_fit();
    }
    fold(s, p);
}
