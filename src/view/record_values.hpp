// What a stored record's texts mean to the operator's view: numbers, the stop time, the
// sampling period, the clogged-filter flag, and the plausible range of each quantity.
//
// A record holds texts as the instrument sent them (after the collector's rewriting): the stop
// date as year-month-day, the stop time as hours:minutes:seconds (the collector appends ":00"
// to the instrument's hours:minutes), the sampling time as hours:minutes:seconds, the other
// quantities as decimal numbers, possibly with spaces around them. A text that is none of
// these gives no value: the metrics leave the sample out, the plots leave a gap.
//
// The instrument's clock has no time zone: its stop date and time are read in the station's
// clock zone (a zone name of /usr/share/zoneinfo, e.g. Europe/Berlin) for Unix time stamps,
// in the local zone of the machine that reads them (TZ, /etc/localtime) where none is given,
// and as they are (wall-clock seconds, counted as if they were UTC) for the plots' time axis.
//
// What is plausible for a value and when the filter counts as clogged is the site's to say:
// site_thresholds.hpp holds the one reading of it, which implausible and filter_clogged follow.
//
// Results: std::optional, empty when the text gives no value.
#pragma once

#include "clock_zone.hpp"
#include "measurement_record.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

// A quantity of the record that is a number, and what is plausible for it.
struct Quantity {
    std::string_view column; // the table's column (kRecordColumns)
    FieldText MeasurementRecord::*member;
    std::string_view title; // the operator's word for it
    bool ranged;            // whether its range is checked unless the site says otherwise
    double low;             // plausible values lie in [low, high] unless the site says otherwise
    double high;
};

// The numeric quantities, in the order the pages show them, with the plausible ranges that
// hold where the site's thresholds file (site_thresholds.hpp) names none.
inline constexpr std::array<Quantity, 8> kQuantities{{
    {"flowrate", &MeasurementRecord::flowrate, "flow rate", true, 0.0, 10.0},
    {"standard", &MeasurementRecord::standard, "volume", false, 0.0, 0.0},
    {"operating", &MeasurementRecord::operating, "operating time", false, 0.0, 0.0},
    {"tam", &MeasurementRecord::tam, "temperature tam", true, -40.0, 60.0},
    {"tfm", &MeasurementRecord::tfm, "temperature tfm", true, -40.0, 60.0},
    {"tim", &MeasurementRecord::tim, "temperature tim", true, -40.0, 60.0},
    {"pam", &MeasurementRecord::pam, "pressure", true, 800.0, 1100.0},
    {"cloggedfilter", &MeasurementRecord::cloggedfilter, "clogged filter", false, 0.0, 0.0},
}};

// The decimal number `text` holds, spaces around it allowed (e.g. "2.30 ", " -1.5").
std::optional<double> record_number(std::string_view text);

// The stop date and time as seconds of the wall clock since 1970-01-01 00:00 (counted as UTC).
std::optional<long long> stop_wall_seconds(const MeasurementRecord& r);

// The stop date and time as a Unix time stamp, read in the local time zone.
std::optional<long long> stop_timestamp(const MeasurementRecord& r);

// The same read in the clock zone `zone`; in the local one when `zone` is empty or not
// usable_zone.
std::optional<long long> stop_timestamp(const MeasurementRecord& r, std::string_view zone);

// The sampling time taken where the record's own cannot be read: one day, the longest the
// instrument is set to, so that a record is never held due sooner than it may be.
inline constexpr long long kDefaultSamplingSeconds = 86400;

// The stop date as days since 1970-01-01.
std::optional<long long> stop_day(const MeasurementRecord& r);

// The sampling time, hours:minutes:seconds, in seconds.
std::optional<long long> sampling_seconds(const MeasurementRecord& r);

// The sampling time, or kDefaultSamplingSeconds when it cannot be read.
long long sampling_or_default(const MeasurementRecord& r);

// Whether the clogged-filter value reaches the site's clogged-filter threshold; empty when the
// site sets none (the instrument's value alone says nothing) or the value is no number.
std::optional<bool> filter_clogged(const MeasurementRecord& r);

// Whether `value` lies outside the quantity's plausible range as the site's thresholds give it
// (never for one whose range is not checked).
bool implausible(const Quantity& q, double value);

// The stored bytes (latin1, the table's character set) as UTF-8 text, every control
// character shown as \xHH.
std::string shown_text(std::string_view bytes);

// Today's date in the local time zone as days since 1970-01-01, and such a day as YYYY-MM-DD.
long long local_day(long long unix_seconds);
std::string day_text(long long day);
