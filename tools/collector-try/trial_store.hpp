// The record sink of collector-try, linked in place of the measurement store and the export.
//
// The report parser is the collector's own and hands every complete record to store_record as
// it does in `run`. Here store_record prints the record with its normalised fields in the
// table's column order and tells whether `run` would store it: new, already stored (the same
// read-only check by stop date, byte for byte, that `run` makes before an insert), or already
// given by an earlier record of the same reply, which `run` would have stored just before.
// Nothing is written anywhere; export_records only says what `run` would export.
#pragma once

#include "settings.hpp"

#include <cstdio>

// What the trial found, for its last lines.
struct TrialCounts {
    int records = 0;         // complete records the parser handed over
    int fresh = 0;           // ones `run` would store
    int stored = 0;          // stop date already in the table
    int repeated = 0;        // stop date given by an earlier record of this reply
    int unknown = 0;         // stop date could not be looked up
    bool export_due = false; // the parser would have started the export
};

// Starts a trial: the settings to look records up with, and where to print.
void trial_begin(const RunSettings& s, std::FILE* to);

// What the trial has found since trial_begin.
const TrialCounts& trial_counts();
