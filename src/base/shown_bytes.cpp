/*
 * Turns single bytes into escaped ASCII or UTF-8, with no state kept between calls, and writes
 * finished text to a stream.
 */
#include "shown_bytes.hpp"

std::string shown_bytes(std::string_view bytes, bool quoted) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        // Escaped too, so that a backslash in the data cannot pass for the start of an escape.
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += quoted ? "\\\"" : "\"";
            break;
        default:
            // Compared unsigned, since a plain char may be negative from 0x80 up; 0xe9 becomes
            // \xe9.
            if (u < 0x20 || u >= 0x7f) {
                out += "\\x";
                out += hex[u >> 4];
                out += hex[u & 0xf];
            } else {
                out += c;
            }
        }
    }
    return out;
}

void print(std::FILE* to, std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), to);
}

void append_latin1_as_utf8(std::string& out, unsigned char b) {
    if (b < 0x80) {
        out += static_cast<char>(b);
        return;
    }
    // 0xE9 gives 0xC3 (0xC0 | 3), then 0xA9 (0x80 | 0x29).
    out += static_cast<char>(0xC0 | (b >> 6));
    out += static_cast<char>(0x80 | (b & 0x3F));
}
