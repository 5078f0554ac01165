/*
 * Obtains passwords and turns them into the form the server stores. read_secret takes one from a
 * file, standard input or the terminal, all through read_line, while random_password makes one
 * from kernel random bytes. native_password_hash runs sha1 twice and writes the result as text,
 * and valid_native_hash checks that text's form. Callers wipe a password with forget_secret when
 * they are done with it.
 */
#include "fleet_secret.hpp"

#include "child_process.hpp"
#include "fleet_files.hpp"
#include "handles.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>

namespace {

// n must lie between 1 and 31, as shifting a 32-bit value by 32 is undefined; sha1 uses 1, 5 and
// 30.
std::uint32_t rotl(std::uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

// Reads one line from `fd` (without its line end) into `out`: false when nothing at all
// could be read.
bool read_line(int fd, std::string& out) {
    out.clear();
    bool any = false;
    for (;;) {
        // Reading byte by byte leaves whatever follows the line end unread in the descriptor, for
        // the next reader of standard input.
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return any;
        }
        // Set before the line end is tested, so an empty line gives true with an empty `out`; that
        // is why read_secret tests for emptiness as well. A last line without a line end also
        // counts.
        any = true;
        if (c == '\n') {
            return true;
        }
        out.push_back(c);
    }
}

// One line typed on the terminal `tty` after `prompt`, with echo off. Echo goes off before the
// prompt is shown, so that nothing typed after it is shown, and without flushing the terminal's
// input, so that nothing typed ahead is thrown away.
bool ask(int tty, std::string_view prompt, std::string& out) {
    termios saved{};
    // If the terminal's settings cannot be read, they are neither changed nor restored, and the
    // question is asked all the same.
    const bool have_attrs = ::tcgetattr(tty, &saved) == 0;
    if (have_attrs) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty, TCSANOW, &quiet);
    }
    (void)write_all(tty, prompt);
    const bool ok = read_line(tty, out);
    // TCSADRAIN waits for pending output and keeps unread input. The line break written next
    // stands in for the Enter key, which was not echoed.
    if (have_attrs) {
        ::tcsetattr(tty, TCSADRAIN, &saved);
    }
    (void)write_all(tty, "\n");
    return ok;
}

} // namespace

void forget_secret(std::string& secret) {
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
    // again. clear alone would set the length to 0 and leave the characters in memory.
    if (!secret.empty()) {
        ::explicit_bzero(secret.data(), secret.size());
    }
    secret.clear();
}

int read_secret(const SecretSource& source, std::string& out, std::string& why) {
    out.clear();
    if (source.file == "-") {
        if (!read_line(0, out) || out.empty()) {
            why = "no " + source.what + " on standard input";
            return 1;
        }
        return 0;
    }
    if (!source.file.empty()) {
        UniqueFd fd(::open(source.file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            why = "cannot read the " + source.what + " file " + source.file;
            return 1;
        }
        if (!read_line(fd.get(), out) || out.empty()) {
            why = "the " + source.what + " file " + source.file + " is empty";
            return 1;
        }
        return 0;
    }
    // Opening /dev/tty reaches the user even when standard input and output are redirected.
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!tty) {
        why = "no terminal to ask for the " + source.what + ": give it with " + source.hint;
        return 1;
    }
    // The result of ask is not needed: a failed read leaves `out` empty, and the test at the end
    // reports that. Two empty answers match each other and end there too.
    ask(tty.get(), source.what + ": ", out);
    if (source.twice) {
        std::string again;
        ask(tty.get(), source.what + " again: ", again);
        const bool same = again == out;
        // The second copy is wiped before the outcome is looked at, so both paths leave without
        // it.
        forget_secret(again);
        if (!same) {
            forget_secret(out);
            why = "the two passwords differ";
            return 1;
        }
    }
    if (out.empty()) {
        why = "the " + source.what + " is empty";
        return 1;
    }
    return 0;
}

std::array<std::uint8_t, 20> sha1(std::string_view data) {
    std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::string m(data);
    // The length is taken from `data`, because `m` grows with the padding. "abc" is 3 bytes: the
    // 0x80 makes 4, 52 zeros make 56, and the 8 length bytes fill one block of 64. An input of 56
    // bytes has no room for the length in its first block and pads to 128.
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8u;
    m.push_back(static_cast<char>(0x80));
    while (m.size() % 64 != 56) {
        m.push_back('\0');
    }
    for (int i = 7; i >= 0; --i) {
        m.push_back(static_cast<char>((bits >> (i * 8)) & 0xFFu));
    }
    for (std::size_t block = 0; block < m.size(); block += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            // The cast to unsigned char comes first; a negative char would otherwise spread its
            // sign over the upper 24 bits of the word.
            const auto byte = [&](int k) {
                return static_cast<std::uint32_t>(
                    static_cast<unsigned char>(m[block + static_cast<std::size_t>(i * 4 + k)]));
            };
            w[i] = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
        }
        for (int i = 16; i < 80; ++i) {
            w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f = 0;
            std::uint32_t k = 0;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999u;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDCu;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        // Unsigned addition wraps at 2^32, which is what the algorithm calls for.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    ::explicit_bzero(m.data(), m.size());
    std::array<std::uint8_t, 20> out{};
    for (std::size_t i = 0; i < 20; ++i) {
        // Words are written highest byte first: for i = 5 this is h[1] shifted right by 16, its
        // second byte.
        out[i] = static_cast<std::uint8_t>((h[i / 4] >> (24 - 8 * (i % 4))) & 0xFFu);
    }
    return out;
}

std::string native_password_hash(std::string_view password) {
    const std::array<std::uint8_t, 20> once = sha1(password);
    // The second pass hashes the 20 raw bytes of the first digest, not their hexadecimal text,
    // which would give a hash the server does not match.
    const std::array<std::uint8_t, 20> twice =
        sha1(std::string_view(reinterpret_cast<const char*>(once.data()), once.size()));
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "*";
    for (const std::uint8_t b : twice) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

bool valid_native_hash(std::string_view hash) {
    if (hash.size() != 41 || hash[0] != '*') {
        return false;
    }
    for (const char c : hash.substr(1)) {
        // Lower-case digits are refused, so a hash copied in that form has to be converted first.
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string random_password() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[32];
    std::size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked for, so the loop continues
    // from `got` until all 32 are there.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    // 256 is 4 * 62 + 8, so the first eight characters of the alphabet each come from five byte
    // values and the others from four.
    for (const unsigned char b : bytes) {
        // 62 letters and digits: the slight bias of the modulo costs nothing here.
        out += kAlphabet[b % 62];
    }
    ::explicit_bzero(bytes, sizeof bytes);
    return out;
}
