// Bytes from outside (an instrument's reply, a stored value, a file's name) as they may be shown
// on a terminal or in a message: nothing of them can move the cursor, ring, or end a line early.
//
// Results: texts; print cannot fail (what the stream does not take is lost, as for any message).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// `bytes` with everything but printable ASCII shown escaped: \r \n \t \\ and \xHH; with
// `quoted`, a double quote as \" too.
std::string shown_bytes(std::string_view bytes, bool quoted = false);

// Appends the byte `b` of a Latin-1 text (the store's character set) to the UTF-8 text `out`:
// as it is below 0x80, else as its two-byte sequence.
void append_latin1_as_utf8(std::string& out, unsigned char b);

// Writes `text` to `to` as it is.
void print(std::FILE* to, std::string_view text);
