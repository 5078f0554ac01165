// The site's thresholds, in one place for the metrics, the alert rules and the pages: the
// plausible range of each quantity and the clogged-filter threshold.
//
// They are read from /etc/collector/thresholds.conf (kThresholdsFile), KEY = VALUE lines, #
// starting a comment:
//   flowrate = 0 10        the plausible range of a quantity (a column of kQuantities)
//   standard = none        a quantity whose range is not checked
//   cloggedfilter = 5      the filter counts as clogged from this value up
// A quantity the file does not name keeps the range kQuantities gives; without a
// cloggedfilter line no value counts as clogged (the instrument's value is shown as it is,
// never judged). A missing file is no fault: everything keeps its default.
//
// The metrics carry the verdicts (collector_newest_record_out_of_range,
// collector_newest_record_clogged_filter) and the alert rules only look at those, so a site
// that edits the file changes what the rules and the pages both say.
//
// Results: load_site_thresholds 0, or 1 with `why` (the file unreadable or a line wrong; the
// defaults then hold).
#pragma once

#include "record_values.hpp"

#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kThresholdsFile = "/etc/collector/thresholds.conf";

// A quantity's plausible range as the site has it.
struct SiteRange {
    bool checked = false;
    double low = 0;
    double high = 0;
};

struct SiteThresholds {
    std::array<SiteRange, kQuantities.size()> ranges; // in the order of kQuantities
    std::optional<double> clogged;                    // the clogged-filter threshold
};

// Reads `path` into the thresholds that site_thresholds gives (the defaults first).
int load_site_thresholds(const std::string& path, std::string& why);

// The thresholds read last; kThresholdsFile's when none was read yet (so that a program
// that never loads a file follows the site's all the same), else the defaults.
const SiteThresholds& site_thresholds();

// The range of `q` among them.
const SiteRange& site_range(const Quantity& q);

// The thresholds read from `text` (as the file holds them) into `out`: 0, or 1 with `why`.
int parse_site_thresholds(std::string_view text, SiteThresholds& out, std::string& why);

// The defaults: kQuantities' ranges, no clogged-filter threshold.
SiteThresholds default_site_thresholds();
