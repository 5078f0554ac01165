// The static pages of collector-report: a fleet page with one row per station and a page per
// station with plots of its quantities and a table of its newest records.
//
// Pages are made from plain facts (health_metrics.hpp's StationHealth and the rows of a
// period), so that they can be made from the central server's view or from one station's own
// table alike. Every text that comes from a database is HTML-escaped after it is shown as
// UTF-8 (record_values.hpp); a station's name reaches a file name only after
// usable_station_name has passed it. The pages need nothing but themselves and their SVG
// files in the same folder: the CSS is inline, nothing is fetched from elsewhere, no script
// runs, and a viewport line and tables that scroll on their own keep them readable on a
// phone.
//
// The plots are SVG files that gnuplot makes (started directly by its path, no shell), one per
// quantity and three temperatures on one, over the days of the period. A period of at most
// kMostPlottedRecords records draws each record as a point, its line broken where a day of
// the period has no record and where a value is no number. A longer one draws buckets of one
// day or more (as many days as keep them to at most kMostBuckets): the mean of each bucket as
// a line and its range (least to greatest value) as a band, broken where a bucket has no value.
// The rows of the period are folded into the plot's data as they arrive from the server, so
// that a station's ten years take no more memory than its buckets.
//
// write_report makes the whole set in a new folder beside the target and then puts it in place
// at once: the target is a symbolic link to the current folder, and a new link is renamed over
// it, so that a web server serving the target sees the old set or the new one, never a mix.
// Every file and the folder reach the disk before the swap. The folder the link pointed to
// before is removed afterwards, and so is any folder a run that was killed left half-made
// (runs on one target take turns by a lock file beside it, .TARGET.lock). A station's plots
// whose data are the same as in the set before (the same number of rows, the same newest
// record, the same period) are taken over from it (a hard link), not drawn again: a renewal
// after one station's new record draws that station's plots only.
//
// Each station is made on its own: its rows are read just before its page and dropped after
// it. A station whose rows cannot be read or whose plots cannot be drawn gets a page that says
// so, and the others are made as usual.
//
// Results: texts; write_report 0, or 1 with `why` (the old pages stay as they were).
#pragma once

#include "health_metrics.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Records a period may hold and still be drawn record by record, and the most buckets a long
// period is drawn from.
inline constexpr std::size_t kMostPlottedRecords = 400;
inline constexpr long long kMostBuckets = 400;

// The quantities the plots draw (record_values.hpp's kQuantities' columns).
inline constexpr std::array<std::string_view, 7> kPlottedColumns{
    "flowrate", "standard", "operating", "tam", "tfm", "tim", "pam"};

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

// A new, empty series of the `days` days from `first_day`.
PeriodSeries period_series(long long first_day, long long days);

// Adds a record of the period (read by stop time) to `s`; records outside the period and
// without a stop are left out.
void add_to_series(PeriodSeries& s, const MeasurementRecord& r);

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

// The file name of a station's page.
std::string station_page_name(const std::string& station);

// The fleet page (index.html), problems first.
std::string fleet_page(const std::vector<StationView>& stations, const ReportOptions& o);

// A station's page; `plots` names the SVG files made for it (empty: no values to plot).
std::string station_page(const StationView& s, const ReportOptions& o,
                         const std::vector<std::string>& plots);

// `text` with & < > " ' as character references.
std::string html_escaped(std::string_view text);

// Whether `path` may name the target: letters, digits and _ . / + - only, not ending in /.
bool usable_target(const std::string& path);

// Reads a station's period (all of it, or only its newest rows when `newest_only`) into the
// view just before its page is made: 0, or 1 with `why`.
using StationLoader = std::function<int(StationView&, bool newest_only, std::string& why)>;

// Makes every page and plot into a new folder and swaps it in at `target` (see above), the
// stations' rows read through `load` one station after another. A station whose rows or plots
// failed has its `failure` set.
int write_report(const std::string& target, std::vector<StationView>& stations,
                 const ReportOptions& o, const StationLoader& load, std::string& why);
