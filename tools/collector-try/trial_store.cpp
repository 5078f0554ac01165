#include "trial_store.hpp"

#include "export.hpp"
#include "measurement_store.hpp"
#include "station.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

const RunSettings* settings = nullptr;
std::FILE* out = stdout;
TrialCounts counts;
std::vector<std::string> fresh_dates; // stop dates `run` would have stored in this reply

struct Field {
    const char* name;
    FieldText MeasurementRecord::*field;
};

// The table's column order, which is the order `run` inserts them in.
constexpr Field kColumns[] = {
    {"filter", &MeasurementRecord::filter},
    {"flowrate", &MeasurementRecord::flowrate},
    {"samplingtime", &MeasurementRecord::samplingtime},
    {"stoptime", &MeasurementRecord::stoptime},
    {"stopdate", &MeasurementRecord::stopdate},
    {"standard", &MeasurementRecord::standard},
    {"operating", &MeasurementRecord::operating},
    {"tam", &MeasurementRecord::tam},
    {"tfm", &MeasurementRecord::tfm},
    {"tim", &MeasurementRecord::tim},
    {"pam", &MeasurementRecord::pam},
    {"cloggedfilter", &MeasurementRecord::cloggedfilter},
};

void print(const std::string& text) {
    (void)std::fwrite(text.data(), 1, text.size(), out);
}

} // namespace

void trial_begin(const RunSettings& s, std::FILE* to) {
    settings = &s;
    out = to;
    counts = TrialCounts{};
    fresh_dates.clear();
}

const TrialCounts& trial_counts() {
    return counts;
}

int store_record(const MeasurementRecord& record) {
    ++counts.records;
    const std::string date(record.stopdate.view());
    const std::string shown_date = "\"" + shown_bytes(date, true) + "\"";
    std::string verdict;
    int result = 0;
    if (std::find(fresh_dates.begin(), fresh_dates.end(), date) != fresh_dates.end()) {
        ++counts.repeated;
        verdict =
            "stop date " + shown_date + " came in an earlier record of this reply: run skips it";
    } else {
        std::string error;
        const int found = settings != nullptr ? stored_stop_date(*settings, date, error) : -1;
        if (found == 1) {
            ++counts.stored;
            verdict = "stop date " + shown_date + " is already stored: run skips it";
        } else if (found == 0) {
            ++counts.fresh;
            fresh_dates.push_back(date);
            verdict = "stop date " + shown_date + " is new: run stores it";
            result = 1;
        } else {
            ++counts.unknown;
            verdict = "stop date " + shown_date + " not looked up (" + shown_bytes(error) +
                      "): run logs a Read line and skips it";
        }
    }
    std::string text = "record " + std::to_string(counts.records) + ": " + verdict + "\n";
    for (const auto& column : kColumns) {
        std::string name = column.name;
        name.resize(14, ' ');
        text += "  " + name + "\"" + shown_bytes((record.*column.field).view(), true) + "\"\n";
    }
    print(text);
    return result;
}

void export_records() {
    counts.export_due = true;
}
