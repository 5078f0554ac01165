// Fuzz target: Data_parser over an arbitrary reply, with the store and the export replaced by
// fake_store.cpp.
//
// The input is cut as the capture would hand it over: at its first zero byte and to the 1999
// characters of the reply buffer. Checked afterwards: the result is 0 or -1, and -1 exactly
// when the store failed a record; nothing is stored or exported after a failure; the export
// runs once when a record was inserted and never otherwise; every field handed over is
// terminated and within its width; the number of records is what an independent count of
// the reply's tokens gives (a value token that runs to the end of the reply does not count).
#include "fake_store.hpp"
#include "fuzz_check.hpp"
#include "parser.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kReplyMax = 1999; // characters the reply buffer holds

// Complete records in `reply`: values after five header tokens, up to the end marker; a last
// value that no delimiter ends is not one.
std::size_t complete_records(std::string_view reply) {
    std::size_t tokens = 0;
    std::size_t values = 0;
    std::size_t i = 0;
    const auto is_delim = [](char c) { return c == '\n' || c == '\r' || c == ';'; };
    while (i < reply.size()) {
        while (i < reply.size() && is_delim(reply[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < reply.size() && !is_delim(reply[i])) {
            ++i;
        }
        if (i == start) {
            break;
        }
        const std::string_view token = reply.substr(start, i - start);
        if (++tokens <= 5) {
            continue;
        }
        if (token[0] == '-' || token.find('o') != std::string_view::npos) {
            break;
        }
        if (i == reply.size()) {
            break; // may have been cut: no delimiter ends it
        }
        ++values;
    }
    return values / 12;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    input = input.substr(0, std::min({input.size(), input.find('\0'), kReplyMax}));
    char reply[kReplyMax + 1];
    std::copy(input.begin(), input.end(), reply); // no memcpy: an empty input may be null
    reply[input.size()] = '\0';

    fake_store_reset();
    const int result = Data_parser(reply);
    const FakeStoreLog& log = fake_store_log();

    FUZZ_CHECK(result == 0 || result == -1, "Data_parser gives 0 or -1");
    FUZZ_CHECK(!log.stored_after_failure, "nothing is stored after a failed insert");
    FUZZ_CHECK(!log.exported_after_failure, "nothing is exported after a failed insert");
    const bool failed = !log.results.empty() && log.results.back() < 0;
    FUZZ_CHECK((result == -1) == failed, "-1 exactly when an insert failed");
    const bool inserted = std::find(log.results.begin(), log.results.end(), 1) != log.results.end();
    FUZZ_CHECK(log.exports == (inserted && !failed ? 1 : 0), "one export after an insert");
    if (!failed) {
        FUZZ_CHECK(log.records.size() == complete_records(input), "every complete record stored");
    } else {
        FUZZ_CHECK(log.records.size() <= complete_records(input), "no record beyond the reply");
    }
    return 0;
}
