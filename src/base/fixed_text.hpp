// Bounded texts of a fixed width.
//
// Every text setting and record field of the collector has a fixed width: a
// text of N bytes holds at most N-1 characters and a terminator. FixedText<N>
// keeps that promise in the type: assignment cuts what does not fit, so no
// value can ever overrun its field, and the text is always terminated.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

template <std::size_t N> class FixedText {
    static_assert(N >= 1, "a fixed text needs room for its terminator");

  public:
    static constexpr std::size_t capacity = N - 1; // characters, without the terminator

    FixedText() = default;
    FixedText(std::string_view text) { assign(text); } // NOLINT(google-explicit-constructor)

    FixedText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }

    // Replaces the text with at most `capacity` characters of `text`; returns false when it cut.
    bool assign(std::string_view text) {
        const std::size_t n = std::min(text.size(), capacity);
        // An empty view may carry a null pointer, which memmove must not see even for 0 bytes.
        if (n > 0) {
            std::memmove(buf_, text.data(), n);
        }
        buf_[n] = '\0';
        size_ = n;
        return n == text.size();
    }

    // True when `text` fits without being cut.
    static constexpr bool fits(std::string_view text) { return text.size() <= capacity; }

    void clear() { assign({}); }
    const char* c_str() const { return buf_; }
    std::string_view view() const { return {buf_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    friend bool operator==(const FixedText& a, std::string_view b) { return a.view() == b; }

  private:
    char buf_[N] = {};
    std::size_t size_ = 0;
};
