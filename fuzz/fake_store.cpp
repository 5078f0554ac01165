/*
 * Answers depend on a record's stop date alone, so a replayed input behaves the same, while a
 * failure flag that stays set until the reset turns later store or export calls into marks in the
 * log.
 */
#include "fake_store.hpp"

#include "export.hpp"
#include "fuzz_check.hpp"
#include "measurement_store.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

FakeStoreLog store_log;
bool failed = false;

void check_field(const FieldText& f, std::string_view name) {
    const std::string what(name);
    FUZZ_CHECK(text_is_sound(f), what.c_str());
    FUZZ_CHECK(f.size() <= kFieldWidth, what.c_str());
}

} // namespace

void fake_store_reset() {
    store_log = FakeStoreLog{};
    failed = false;
}

const FakeStoreLog& fake_store_log() {
    return store_log;
}

int fake_store_answer(const MeasurementRecord& record) {
    std::uint32_t h = 2166136261U;
    for (const char c : record.stopdate.view()) {
        h = (h ^ static_cast<unsigned char>(c)) * 16777619U;
    }
    // Failure is tested first, so a hash divisible by both 11 and 3 fails; an empty stop date
    // keeps 2166136261, remainders 3 and 1, and counts as inserted.
    if (h % 11 == 0) {
        return kRecordFailed;
    }
    return h % 3 == 0 ? kRecordSkipped : kRecordInserted;
}

int store_record(const MeasurementRecord& record) {
    for (const auto& column : kRecordColumns) {
        check_field(record.*column.member, column.name);
    }
    // Tested before this record's own answer is known, so the first failing record does not mark
    // itself.
    if (failed) {
        store_log.stored_after_failure = true;
    }
    const int answer = fake_store_answer(record);
    failed = failed || answer < 0;
    store_log.records.push_back(record);
    store_log.results.push_back(answer);
    return answer;
}

void export_records() {
    if (failed) {
        store_log.exported_after_failure = true;
    }
    ++store_log.exports;
}
