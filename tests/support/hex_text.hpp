// Bytes as upper-case hexadecimal text, for comparing stored values byte for byte in messages
// that stay readable whatever the bytes are.
#pragma once

#include <string>
#include <string_view>

inline std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
