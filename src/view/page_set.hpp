// The writing of a set of pages: every page and plot of a run made into a new folder beside
// the target and put in place at once.
//
// The target is a symbolic link to the current set, a folder .TARGET.XXXXXX beside it; a new
// link is renamed over it, so that a web server serving the target sees the old set or the new
// one, never a mix. Every page is written whole (whole_file.hpp) and every plot synced as it is
// drawn; the set's folder reaches the disk before the swap, and the folder beside the target
// after it. The set the link named before is removed afterwards, and so is any set a run that
// was killed left half-made: runs on one target take turns by a lock file beside it,
// .TARGET.lock.
//
// A station's plots whose data are the same as in the set before (the same number of rows,
// the same newest record, the same period ending on the same day, the same gnuplot and way of
// drawing) are taken over from it as hard links, not drawn again: each set holds a file .plots
// with a line "NAME FINGERPRINT SVG..." for every station whose plots were all made, and a
// renewal after one station's new record draws that station's plots only.
//
// Each station is made on its own: its rows are read just before its page and dropped after
// it. A station whose rows cannot be read or whose plots cannot be drawn gets a page that says
// so, and the others are made as usual; after gnuplot failed for three stations in a row, the
// rest of the run does not try it.
//
// Results: write_report 0, or 1 with `why` (the old pages stay as they were); the loader 0, or
// 1 with `why`; usable_target a verdict.
#pragma once

#include "station_view.hpp"

#include <functional>
#include <string>
#include <vector>

// Whether `path` may name the target: letters, digits and _ . / + - only, not ending in /.
bool usable_target(const std::string& path);

// Reads a station's period (all of it, or only its newest rows when `newest_only`) into the
// view just before its page is made.
using StationLoader = std::function<int(StationView&, bool newest_only, std::string& why)>;

// Makes every page and plot into a new set and swaps it in at `target` (see above), the
// stations' rows read through `load` one station after another. A station whose rows or plots
// failed has its `failure` set.
int write_report(const std::string& target, std::vector<StationView>& stations,
                 const ReportOptions& o, const StationLoader& load, std::string& why);
