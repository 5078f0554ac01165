// One station as the pages show it, and what is wrong with it.
//
// A StationView holds plain facts (health_metrics.hpp's StationHealth, the last collection on a
// station, the rows of its period), so that the pages can be made from the central server's
// view or from one station's own table alike. Its problems are judged here once, for the fleet
// page's order and counts and for the station's own page: each has a kind (what the fleet page
// counts), a text and a weight (the larger, the worse). The newest record's stop is read in the
// station's clock zone, its values against the site's thresholds (site_thresholds.hpp).
//
// Results: texts and lists; none can fail.
#pragma once

#include "health_metrics.hpp"
#include "period_series.hpp"

#include <optional>
#include <string>
#include <vector>

// One station as the pages show it.
struct StationView {
    StationHealth health;
    std::optional<CollectionHealth> last_collection; // only on a station
    PeriodSeries period;                             // the period's data, for the plots
    std::vector<MeasurementRecord> newest;           // the newest rows, the newest first
    std::string failure; // what could not be read or drawn for the station's page
    bool plots_failed = false;
};

struct ReportOptions {
    bool fleet = false;         // made on the central server
    long long now = 0;          // Unix seconds, when the facts were read
    int days = 90;              // the period the plots show, ending today
    long long max_behind = 600; // a link further behind is a problem
    std::string gnuplot = "/usr/bin/gnuplot";
};

// A problem of a station: its kind (what the fleet page counts), its text, and its weight
// (the larger, the worse; the fleet page sorts by it).
struct StationProblem {
    int weight;
    std::string kind;
    std::string text;
};

// What is wrong with a station, the worst first; empty when nothing is.
std::vector<StationProblem> station_problem_list(const StationView& s, const ReportOptions& o);

// The texts of station_problem_list.
std::vector<std::string> station_problems(const StationView& s, const ReportOptions& o);

// The station's newest record, when its table was read and holds one; else null.
const MeasurementRecord* newest_of(const StationView& s);

// The stop of `r` as a Unix time stamp, read in station `s`'s clock zone.
std::optional<long long> station_stop_timestamp(const StationView& s, const MeasurementRecord& r);

// `s` seconds as the pages show a span: "45 s", "12 min", "3 h 5 min", "2 d 4 h" ("-" before
// one that is negative).
std::string duration_text(long long s);
