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
// quantity and three temperatures on one, over the days of the period. A line is broken where
// a day of the period has no record, and where a value is no number.
//
// write_report makes the whole set in a new folder beside the target and then puts it in place
// at once: the target is a symbolic link to the current folder, and a new link is renamed over
// it, so that a web server serving the target sees the old set or the new one, never a mix.
// The folder the link pointed to before is removed afterwards.
//
// Results: texts; write_report 0, or 1 with `why` (the old pages stay as they were).
#pragma once

#include "health_metrics.hpp"

#include <optional>
#include <string>
#include <vector>

// One station as the pages show it.
struct StationView {
    StationHealth health;
    std::optional<CollectionHealth> last_collection; // only on a station
    std::vector<MeasurementRecord> period;           // the period's rows, by stop time
    std::vector<MeasurementRecord> newest;           // the newest rows, the newest first
};

struct ReportOptions {
    bool fleet = false;         // made on the central server
    long long now = 0;          // Unix seconds, when the facts were read
    int days = 90;              // the period the plots show, ending today
    long long max_behind = 600; // a link further behind is a problem
    std::string gnuplot = "/usr/bin/gnuplot";
};

// What is wrong with a station, the worst first; empty when nothing is.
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

// Makes every page and plot into a new folder and swaps it in at `target` (see above).
int write_report(const std::string& target, const std::vector<StationView>& stations,
                 const ReportOptions& o, std::string& why);
