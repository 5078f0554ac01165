// Run settings and the configuration reader.
//
// Every setting of a run comes from one file, `port.cfg` in the working
// directory, read once at the start of the run. Each line is "KEY = value":
// a line whose very first character is "#" is a comment; the key runs up to
// white space, then white space, "=", white space and the value up to the next
// white space; the rest of the line is ignored. A line that yields no key and
// no value, or names an unknown key, sets nothing. Keys are case-sensitive.
// The last valid line of a key wins. Lines are read in pieces of at most 255
// characters, each piece taken as a line of its own.
//
// Widths: a key or value token holds at most 31 characters; a text setting of
// width N holds at most N-1. A token or value that does not fit is refused:
// the line sets nothing, and the setting keeps what it held before.
//
// The settings are process-wide, zero or empty at start, and read-only once
// ReadParms has filled them.
//
// Results: ReadParms gives kCfgRead or kCfgNotRead (errno says why) and logs nothing, since
// the log's own place comes from the file; keyfromstring gives a key code or kKeyUnknown.
// Lines that set nothing are not a failure of the read.
#pragma once

#include "fixed_text.hpp"

#include <cstddef>
#include <functional>
#include <string_view>

struct RunSettings {
    int com_port = 0;  // 0-based port index: COMPORT minus one
    int com_speed = 0; // bit/s as configured
    int parity_bit = 0;
    int data_bit = 0;
    int stop_bit = 0;
    FixedText<50> save_data;
    FixedText<50> send_data;
    FixedText<50> file_name;
    FixedText<5> file_ext;
    FixedText<20> log_file_name;
    FixedText<20> log_path;
    FixedText<20> server_ip;
    FixedText<20> server_login_user;
    FixedText<20> server_sended_path;
    FixedText<20> local_db_user;
    FixedText<20> local_db_pass;
    FixedText<20> local_db_name;
    FixedText<20> local_db_table;
};

struct LookupEntry {
    std::string_view key;
    int code;
};
// The eighteen keys of port.cfg with their codes 1 to 18, in code order.
extern const LookupEntry lookuptable[18];

inline constexpr int kCfgRead = 0;     // the file was read to its end
inline constexpr int kCfgNotRead = -1; // the file could not be opened or read
inline constexpr int kKeyUnknown = -1; // the key is not in lookuptable

inline constexpr std::size_t kCfgPieceMax = 255; // characters read as one line
inline constexpr std::size_t kCfgTokenMax = 31;  // characters of a key or value token

// The settings as the last ReadParms left them.
const RunSettings& run_settings();

// Puts every setting back to its start value (for tools and tests that read several files).
void reset_settings();

// The key code (1 to 18) of `key`, compared exactly and case-sensitively, or kKeyUnknown.
int keyfromstring(std::string_view key);

// Reads `file_name` into the settings; kCfgRead after reading it to its end, kCfgNotRead when
// it cannot be opened or read, or is not a regular file (a folder: EISDIR; a FIFO or a device,
// which could block or never end: EINVAL); errno tells why, and settings of lines read
// before a read error stay.
int ReadParms(const char* file_name);

// What one line (or line piece) of the file did.
enum class CfgLineKind {
    set,            // a setting was stored
    comment,        // first character "#"
    no_key,         // blank, or only white space
    no_equals,      // a key but no "=" after white space (also "KEY=value")
    no_value,       // "KEY =" with nothing after it
    unknown_key,    // key not in lookuptable (keys are case-sensitive)
    token_too_long, // key or value longer than kCfgTokenMax
    value_too_long, // value longer than its setting holds
};

struct CfgLineReport {
    int line_no;           // 1-based, counting pieces of over-long lines as lines
    std::string_view text; // the piece as read, line end included
    CfgLineKind kind;
    std::string_view key;   // empty when there is none
    std::string_view value; // empty when there is none
    int code;               // key code, -1 when unknown
};

using CfgObserver = std::function<void(const CfgLineReport&)>;

// ReadParms, telling `observer` (when set) about every line: the reader that portcfg-check uses.
int ReadParmsReport(const char* file_name, const CfgObserver& observer);
