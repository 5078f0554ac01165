// The pages' HTML: the fleet page (index.html) with one row per station, problems first, and a
// page per station with its plots and a table of its newest records.
//
// Every text that comes from a database is shown as UTF-8 (record_values.hpp's shown_text) and
// then HTML-escaped; a station's name reaches a file name only after usable_station_name has
// passed it. The pages need nothing but themselves and their SVG files in the same folder: the
// CSS is inline, nothing is fetched from elsewhere, no script runs, and a viewport line and
// tables that scroll on their own keep them readable on a phone. Times are shown in the local
// zone with its abbreviation, a record's stop with its station's zone's abbreviation at that
// time.
//
// Results: texts; none can fail.
#pragma once

#include "station_view.hpp"

#include <string>
#include <string_view>
#include <vector>

// Rows in a station page's table of its newest records.
inline constexpr unsigned kNewestRowsShown = 20;

// The file name of a station's page.
std::string station_page_name(const std::string& station);

// The fleet page (index.html), problems first.
std::string fleet_page(const std::vector<StationView>& stations, const ReportOptions& o);

// A station's page; `plots` names the SVG files made for it (empty: no values to plot).
std::string station_page(const StationView& s, const ReportOptions& o,
                         const std::vector<std::string>& plots);

// `text` with & < > " ' as character references.
std::string html_escaped(std::string_view text);
