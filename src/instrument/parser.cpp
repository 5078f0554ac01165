#include "parser.hpp"

#include "export.hpp"
#include "measurement_store.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::string_view kDelimiters = "\n\r;";

// Record field that each report position fills.
constexpr std::array<FieldText MeasurementRecord::*, kRecordValues> kFieldAt = {
    &MeasurementRecord::filter,        &MeasurementRecord::flowrate,
    &MeasurementRecord::operating,     &MeasurementRecord::standard,
    &MeasurementRecord::cloggedfilter, &MeasurementRecord::tam,
    &MeasurementRecord::tfm,           &MeasurementRecord::tim,
    &MeasurementRecord::pam,           &MeasurementRecord::samplingtime,
    &MeasurementRecord::stoptime,      &MeasurementRecord::stopdate,
};

// The record being filled; every field is written again before a record is handed on.
MeasurementRecord current_record;

// Splits a text into tokens by explicit index, so no hidden state outlives a parse.
class Tokens {
  public:
    explicit Tokens(std::string_view text) : text_(text) {}

    // The next token, or an empty view when the text is exhausted (tokens are never empty).
    std::string_view next() {
        const std::size_t start = text_.find_first_not_of(kDelimiters, at_);
        if (start == std::string_view::npos) {
            at_ = text_.size();
            return {};
        }
        std::size_t end = text_.find_first_of(kDelimiters, start);
        if (end == std::string_view::npos) {
            end = text_.size();
        }
        at_ = end;
        return text_.substr(start, end - start);
    }

    // True when the token last given ran to the end of the text, with no delimiter after it.
    bool at_end() const { return at_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace

bool is_end_marker(std::string_view token) {
    return (!token.empty() && token.front() == '-') || token.find('o') != std::string_view::npos;
}

std::string_view strip_leading_spaces(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

WorkText rule_z(std::string_view text) {
    if (text.empty() || text.front() != ' ') {
        return WorkText(text);
    }
    char buf[kWorkMax];
    const std::size_t n = std::min(text.size(), kWorkMax);
    std::copy_n(text.data(), n, buf);
    buf[0] = '0';
    return WorkText(std::string_view{buf, n});
}

WorkText rule_u(std::string_view text) {
    for (std::size_t i = 0; i + 3 < text.size(); ++i) {
        if (text[i] == 'm' && text[i + 2] == '/' && text[i + 3] == 'h') {
            return WorkText(text.substr(0, i));
        }
    }
    return WorkText(text);
}

WorkText rule_d(std::string_view text) {
    char buf[kWorkMax];
    const std::size_t n = std::min(text.size(), kWorkMax);
    for (std::size_t i = 0; i < n; ++i) {
        switch (text[i]) {
        case 'h':
        case 'm':
            buf[i] = ':';
            break;
        case 'i':
        case 'n':
            buf[i] = '0';
            break;
        default:
            buf[i] = text[i];
        }
    }
    return WorkText(std::string_view{buf, n});
}

WorkText rule_s(std::string_view text) {
    constexpr std::string_view seconds = ":00";
    char buf[kWorkMax + seconds.size()];
    const std::size_t n = std::min(text.size(), kWorkMax);
    std::copy_n(text.data(), n, buf);
    std::copy_n(seconds.data(), seconds.size(), buf + n);
    return WorkText(std::string_view{buf, n + seconds.size()});
}

WorkText rule_r(std::string_view t) {
    // Only places are read, never separators or digits; a text too short keeps its form.
    if (t.size() >= 7 && t[1] == '.') {
        const char out[10] = {'2', '0', t[5], t[6], '-', t[2], t[3], '-', '0', t[0]};
        return WorkText(std::string_view{out, sizeof out});
    }
    if (t.size() >= 8 && t[1] != '.') {
        const char out[10] = {'2', '0', t[6], t[7], '-', t[3], t[4], '-', t[0], t[1]};
        return WorkText(std::string_view{out, sizeof out});
    }
    return WorkText(t);
}

FieldText normalise_value(int position, std::string_view token) {
    const std::string_view work = token.substr(0, std::min(token.size(), kWorkMax));
    if (position == 4) {
        return FieldText(rule_z(work).view());
    }
    const std::string_view value = strip_leading_spaces(work);
    switch (position) {
    case 1:
        return FieldText(rule_u(value).view());
    case 9:
        return FieldText(rule_d(value).view());
    case 10:
        return FieldText(rule_s(value).view());
    case 11:
        return FieldText(rule_r(value).view());
    default:
        return FieldText(value);
    }
}

int parse_report(std::string_view text) {
    Tokens tokens(text);
    for (int i = 0; i < kHeaderTokens; ++i) {
        if (tokens.next().empty()) {
            return kParseDone;
        }
    }
    int position = 0;
    bool stored = false;
    for (std::string_view token = tokens.next(); !token.empty() && !is_end_marker(token);
         token = tokens.next()) {
        // A reply without its end marker was cut by the closing window or the full buffer,
        // maybe inside this token: a stop date "04.03.1" would be stored for good. Its record
        // stays incomplete, so that the next report, which repeats it, stores it whole.
        if (tokens.at_end()) {
            break;
        }
        current_record.*kFieldAt[static_cast<std::size_t>(position)] =
            normalise_value(position, token).view();
        if (++position < kRecordValues) {
            continue;
        }
        position = 0;
        const int result = store_record(current_record);
        if (result == kRecordFailed) {
            return kParseStoreFailed; // the store has logged why; no export after a lost record
        }
        if (result == kRecordInserted) {
            stored = true;
        }
    }
    if (stored) {
        export_records();
    }
    return kParseDone;
}

int Data_parser(char* text) {
    if (text == nullptr) {
        return kParseDone;
    }
    return parse_report(std::string_view{text, std::strlen(text)});
}
