#include "trial_store.hpp"

#include "account.hpp"
#include "db_session.hpp"
#include "export.hpp"
#include "measurement_store.hpp"
#include "shown_bytes.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Points at the caller's object, which must outlive the trial.
const RunSettings* settings = nullptr;
std::FILE* out = stdout;
TrialCounts counts;
std::vector<std::string> fresh_dates; // stop dates `run` would have stored in this reply

void print(const std::string& text) {
    (void)std::fwrite(text.data(), 1, text.size(), out);
}

// The duplicate check of `run`, on a connection of its own as `run` makes it.
int look_up(std::string_view date, DbError& error) {
    if (settings == nullptr) {
        error.text = "no settings";
        return kDbFailed;
    }
    DbConnection connection;
    const int connected = db_connect(connection, local_db_target(*settings), error);
    return connected == kDbDone ? stored_stopdate(connection, date, error) : connected;
}

} // namespace

void trial_begin(const RunSettings& s, std::FILE* to) {
    settings = &s;
    out = to;
    counts = TrialCounts{};
    fresh_dates.clear();
}

const TrialCounts& trial_counts() {
    // A reference to the live tallies, so later records change what the caller sees.
    return counts;
}

int store_record(const MeasurementRecord& record) {
    // Each call also raises exactly one of repeated, stored, fresh and unknown, so those four add
    // up to records.
    ++counts.records;
    const std::string date(record.stopdate.view());
    const std::string shown_date = "\"" + shown_bytes(date, true) + "\"";
    std::string verdict;
    int result = 0;
    DbError error;
    // Checked before the database, which never receives the trial's records: two records with one
    // new date give fresh 1 and repeated 1, not fresh 2.
    if (std::find(fresh_dates.begin(), fresh_dates.end(), date) != fresh_dates.end()) {
        ++counts.repeated;
        verdict =
            "stop date " + shown_date + " came in an earlier record of this reply: run skips it";
    } else {
        const int found = look_up(date, error);
        if (found == kStopDateStored) {
            ++counts.stored;
            verdict = "stop date " + shown_date + " is already stored: run skips it";
        } else if (found == kStopDateNew) {
            ++counts.fresh;
            fresh_dates.push_back(date);
            verdict = "stop date " + shown_date + " is new: run stores it";
            result = 1;
        } else {
            ++counts.unknown;
            verdict = "stop date " + shown_date + " not looked up (" + shown_bytes(error.text) +
                      "): run logs a Read line and skips it";
        }
    }
    std::string text = "record " + std::to_string(counts.records) + ": " + verdict + "\n";
    for (const auto& column : kRecordColumns) {
        std::string name(column.name);
        // Pads short names to 14 characters and cuts longer ones.
        name.resize(14, ' ');
        text += "  " + name + "\"" + shown_bytes((record.*column.member).view(), true) + "\"\n";
    }
    print(text);
    return result;
}

void export_records() {
    counts.export_due = true;
}
