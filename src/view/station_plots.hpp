// A station's plots: SVG files that gnuplot draws from its period's series (period_series.hpp),
// one per quantity and the three temperatures on one, over the days of the period.
//
// A series of records draws each record as a point, its line broken where a day of the period
// has no record and where a value is no number. A series of buckets draws the mean of each
// bucket as a line and its range (least to greatest value) as a band, broken where a bucket has
// no value. The time axis shows day and month, and month and year once the period is longer
// than kDaysWithoutYear days.
//
// gnuplot is started directly by its path (run_child, no shell) once per station, with a script
// and one data file per drawn quantity written beside the plots and removed when it ends. What
// reaches the script is only numbers, the checked folder and station names (letters, digits and
// _ . / + -) and the layouts' own texts, so nothing from a table or a command line can change
// what gnuplot does. A plot that gnuplot did not make, or made empty, fails the station's plots
// as a whole: none of them is kept. The plots that are kept are on the disk when draw_plots
// returns.
//
// Results: draw_plots 0, or 1 with `why`; plot_title a text.
#pragma once

#include "period_series.hpp"

#include <string>
#include <string_view>
#include <vector>

// How the plots are drawn, in the fingerprint of their data (page_set.hpp): a new number
// whenever their drawing changes, so that a renewal does not take over plots drawn the old way.
inline constexpr int kPlotsVersion = 2;

// A period longer than this shows the year on its time axis.
inline constexpr long long kDaysWithoutYear = 366;

// How long one run of gnuplot may take before it is killed.
inline constexpr double kPlotTimeLimitSeconds = 120;

// Draws the plots of `series` for `station` into `folder` with one run of `gnuplot`; the SVG
// files' names (STATION-PLOT.svg) in `made`, none when the series has no value to draw.
int draw_plots(const std::string& folder, const std::string& station, const PeriodSeries& series,
               const std::string& gnuplot, std::vector<std::string>& made, std::string& why);

// The title of the plot `svg` of `station` (its quantity and unit); `svg` itself for a file
// draw_plots does not make.
std::string plot_title(std::string_view station, std::string_view svg);
