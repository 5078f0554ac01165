// What the fuzz targets share: a check that stops the run with a message, which libFuzzer
// (or the replay program) reports as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond, what)                                                                     \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            (void)std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__,       \
                               #cond, what);                                                       \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

// True when a fixed-width text keeps its promise: terminated, within its width, and without a
// zero byte before its end.
template <typename Text> bool text_is_sound(const Text& t) {
    return t.size() <= Text::capacity && t.c_str()[t.size()] == '\0' &&
           std::char_traits<char>::length(t.c_str()) == t.size();
}
