// Passwords of the fleet's accounts: read from a file, standard input or the terminal, kept
// in memory only, and stored on a server only as the hash of its native authentication.
//
// A password is the first line of its file (without the line end), the first line of
// standard input for "-", or typed on the terminal with echo off. The hash is what the
// server keeps for an account identified BY PASSWORD: '*' and the upper-case hexadecimal
// SHA-1 of the SHA-1 of the password, so the password itself never reaches the server.
//
// Results: read_secret gives 0, or 1 with `why`; the other functions cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// What read_secret asks for and how it names it.
struct SecretSource {
    std::string file;   // the file's path, "-" for standard input, empty for the terminal
    std::string what;   // e.g. "replication password"
    std::string hint;   // how to give it without a terminal, e.g. "--password-file=FILE"
    bool twice = false; // asked twice on the terminal and compared
};

// The password from `source`: 0, or 1 with `why` (no such file, empty, no terminal, the two
// differ).
int read_secret(const SecretSource& source, std::string& out, std::string& why);

// The SHA-1 digest of `data`.
std::array<std::uint8_t, 20> sha1(std::string_view data);

// The server's stored form of `password` for its native authentication: 41 characters.
std::string native_password_hash(std::string_view password);

// True when `hash` has the form native_password_hash gives ('*' and 40 upper-case hex digits).
bool valid_native_hash(std::string_view hash);

// A random password of 32 letters and digits from the kernel's generator; empty when the
// kernel gives no random bytes.
std::string random_password();

// Overwrites `secret` before it is dropped.
void forget_secret(std::string& secret);
