// The one reader of numbers that come from outside: a command's argument, a value systemd or a
// server shows, a line of a file.
//
// A number is decimal digits only, with a '-' in front where a negative one is allowed: no
// blanks, no '+', no other base, nothing after it; and it must lie within the range the caller
// gives. What does not read whole is no number, never a part of one (strtol's "12abc" as 12) and
// never clamped.
//
// Results: 0, and the value in `out`; 1 (and `out` untouched) for a text that is no number in
// the range.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

// A number of 0 to `max`.
int read_unsigned(std::string_view text, std::uint64_t& out,
                  std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// A number of `min` to `max`.
int read_signed(std::string_view text, std::int64_t& out,
                std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                std::int64_t max = std::numeric_limits<std::int64_t>::max());

// read_signed into an int, long or long long (`out` untouched on failure).
template <typename Int>
int read_number(std::string_view text, Int& out, Int min = std::numeric_limits<Int>::min(),
                Int max = std::numeric_limits<Int>::max()) {
    std::int64_t v = 0;
    if (read_signed(text, v, min, max) != 0) {
        return 1;
    }
    out = static_cast<Int>(v);
    return 0;
}
