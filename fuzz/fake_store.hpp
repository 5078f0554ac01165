// A stand-in for the measurement store and the export, linked into the parser's fuzz target
// in place of the real ones: it records what the parser hands over, checks each field's
// width, and answers store_record from the record's own content, so that inserted, skipped
// and failed records all occur without a database.
#pragma once

#include "measurement_record.hpp"

#include <vector>

struct FakeStoreLog {
    std::vector<MeasurementRecord> records; // every record handed to store_record, in order
    std::vector<int> results;               // what store_record answered for each
    int exports = 0;                        // calls of export_records
    bool stored_after_failure = false;      // store_record called after it answered -1
    bool exported_after_failure = false;    // export_records called after a -1
};

// Forgets everything recorded so far.
void fake_store_reset();
// What was recorded since the last reset.
const FakeStoreLog& fake_store_log();
// The answer store_record gives for `record`: 1, 0 or -1, from a hash of its stop date.
int fake_store_answer(const MeasurementRecord& record);
