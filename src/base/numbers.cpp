/*
 * Both readers check the characters first, then convert into a local, which reaches the caller's
 * variable only once the range holds too.
 */
#include "numbers.hpp"

#include <charconv>

int read_unsigned(std::string_view text, std::uint64_t& out, std::uint64_t max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return 1;
    }
    std::uint64_t v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Too many digits for 64 bits give an error; 300 with a max of 255 converts but fails the last
    // test.
    if (error != std::errc() || end != text.data() + text.size() || v > max) {
        return 1;
    }
    out = v;
    return 0;
}

int read_signed(std::string_view text, std::int64_t& out, std::int64_t min, std::int64_t max) {
    // Only one leading '-' is set aside, so "-" and "--5" fail the digits check.
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return 1;
    }
    std::int64_t v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (error != std::errc() || end != text.data() + text.size() || v < min || v > max) {
        return 1;
    }
    out = v;
    return 0;
}
