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
// The eighteen keys stand in one table, lookuptable: each key's text, its code, the setting it
// fills, the setting's width and how the value is taken. ReadParms, keyfromstring and
// portcfg-check all read it; a text setting's width is that of its field in RunSettings.
//
// Results: ReadParms gives kCfgRead or kCfgNotRead (errno says why) and logs nothing, since
// the log's own place comes from the file; keyfromstring gives a key code or kKeyUnknown.
// Lines that set nothing are not a failure of the read.
#pragma once

#include "fixed_text.hpp"

#include <cstddef>
#include <functional>
#include <iterator>
#include <string_view>
#include <type_traits>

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

// The key codes, 1 to 18 in the order of lookuptable.
enum CfgKey : int {
    kKeyComPort = 1,
    kKeySpeedRate,
    kKeyParityBit,
    kKeyDataBits,
    kKeyStopBit,
    kKeySaveData,
    kKeySendData,
    kKeyFileName,
    kKeyFileExtend,
    kKeyLogFileName,
    kKeyLogPath,
    kKeyServerIp,
    kKeyServerUser,
    kKeyServerPath,
    kKeyLocalUser,
    kKeyLocalPass,
    kKeyLocalBase,
    kKeyLocalTabs,
};

// How a key's value is taken.
enum class CfgKind {
    port,   // a number, stored minus one (1-based in the file, a 0-based port index)
    number, // a number, stored as read
    text,   // a text of at most width - 1 characters
};

// One key of port.cfg: its text and code, the setting it fills and how.
struct LookupEntry {
    std::string_view key; // as written in port.cfg
    int code;
    CfgKind kind;
    std::size_t width;        // a text setting's bytes with the terminator; 0 for a number
    int RunSettings::*number; // port and number: the setting
    bool (*store_text)(RunSettings&, std::string_view); // text: stores a value that fits
    std::string_view (*text)(const RunSettings&);       // text: the setting's value
};

namespace cfg_table {
template <auto Setting> bool store(RunSettings& s, std::string_view value) {
    auto& field = s.*Setting;
    if (!field.fits(value)) {
        return false;
    }
    field = value;
    return true;
}
template <auto Setting> std::string_view view(const RunSettings& s) {
    return (s.*Setting).view();
}

constexpr LookupEntry number(std::string_view key, int code, int RunSettings::*setting,
                             CfgKind kind = CfgKind::number) {
    return {key, code, kind, 0, setting, nullptr, nullptr};
}
template <auto Setting> constexpr LookupEntry text(std::string_view key, int code) {
    using Field = std::remove_cvref_t<decltype(RunSettings{}.*Setting)>;
    return {key,           code, CfgKind::text, Field::capacity + 1, nullptr, &store<Setting>,
            &view<Setting>};
}
} // namespace cfg_table

// The eighteen keys of port.cfg in code order: the one place that names them.
inline constexpr LookupEntry lookuptable[] = {
    cfg_table::number("COMPORT", kKeyComPort, &RunSettings::com_port, CfgKind::port),
    cfg_table::number("SPEEDRATE", kKeySpeedRate, &RunSettings::com_speed),
    cfg_table::number("PARITY_BIT", kKeyParityBit, &RunSettings::parity_bit),
    cfg_table::number("DATABITS", kKeyDataBits, &RunSettings::data_bit),
    cfg_table::number("STOP_BIT", kKeyStopBit, &RunSettings::stop_bit),
    cfg_table::text<&RunSettings::save_data>("SAVEDATA", kKeySaveData),
    cfg_table::text<&RunSettings::send_data>("SENDDATA", kKeySendData),
    cfg_table::text<&RunSettings::file_name>("FILENAME", kKeyFileName),
    cfg_table::text<&RunSettings::file_ext>("FILEEXTEND", kKeyFileExtend),
    cfg_table::text<&RunSettings::log_file_name>("LOGFILENAME", kKeyLogFileName),
    cfg_table::text<&RunSettings::log_path>("LOGPATH", kKeyLogPath),
    cfg_table::text<&RunSettings::server_ip>("SERVER_IP", kKeyServerIp),
    cfg_table::text<&RunSettings::server_login_user>("SERVER_USER", kKeyServerUser),
    cfg_table::text<&RunSettings::server_sended_path>("SERVER_PATH", kKeyServerPath),
    cfg_table::text<&RunSettings::local_db_user>("LOCAL_USER", kKeyLocalUser),
    cfg_table::text<&RunSettings::local_db_pass>("LOCAL_PASS", kKeyLocalPass),
    cfg_table::text<&RunSettings::local_db_name>("LOCAL_BASE", kKeyLocalBase),
    cfg_table::text<&RunSettings::local_db_table>("LOCAL_TABS", kKeyLocalTabs),
};
inline constexpr std::size_t kCfgKeys = std::size(lookuptable);
static_assert(kCfgKeys == kKeyLocalTabs);
static_assert(
    [] {
        for (std::size_t i = 0; i < kCfgKeys; ++i) {
            if (lookuptable[i].code != static_cast<int>(i) + 1) {
                return false;
            }
        }
        return true;
    }(),
    "lookuptable is in code order");

// The entry of key code `code` (1 to 18).
constexpr const LookupEntry& cfg_entry(int code) {
    return lookuptable[static_cast<std::size_t>(code - 1)];
}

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
