/*
 * Reads a settings file through the collector's own reader and turns what it reports into a
 * listing and a set of findings. portcfg_check first lets observe look at each piece of the file
 * as it is read, then has list_numbers and list_texts describe the settings that resulted, which
 * adds further findings. Both stages write to the file-wide `found`, and the reader fills the
 * process's run settings, so one check must end before the next begins. portcfg_report only
 * formats a finished result.
 */
#include "portcfg_check.hpp"

#include "settings.hpp"
#include "speed_table.hpp"
#include "whole_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view kPassWord = "PASS"; // in a key: the line may hold the password
constexpr std::size_t kQuoteMax = 60;          // characters of a line quoted in a warning

// What the check has found so far.
struct Findings {
    std::vector<CfgFinding> list;
    // One slot more than kCfgKeys, so that a key code up to kCfgKeys is its own index. Lines are
    // appended as they are read, so the last entry is the line whose value stands.
    std::array<std::vector<int>, kCfgKeys + 1> set_lines{}; // per key code, the lines that set it
    int key = kNoCfgKey; // the key and line being looked at, for the findings about it
    int line = 0;
    // Set by check_folder around its warnings; add copies it into each finding made meanwhile.
    bool folder = false; // the folder checks are running
};

Findings found;

// The line and the folder mark come from `found`, not from the caller, so both must be up to date
// before a finding is added.
void add(int severity, int key, const std::string& text) {
    found.list.push_back(CfgFinding{severity, key, found.line, text, found.folder});
}

// For use while the file is read, when observe has put the current key in found.key. The listing
// stage has no current key and names one with the overload below.
void warn(const std::string& text) {
    add(kCfgWarning, found.key, text);
}

void warn(int key, const std::string& text) {
    add(kCfgWarning, key, text);
}

void note(int key, const std::string& text) {
    add(kCfgNote, key, text);
}

// std::isspace would follow the locale and is undefined for a negative char; this fixed set has
// neither trouble.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string upper(std::string_view text) {
    std::string u(text);
    for (char& c : u) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return u;
}

// True when a line with this key may carry the password, in any spelling of the key: such
// lines are never quoted.
bool may_hold_password(std::string_view key) {
    // A search rather than a comparison, because a key can arrive with other text joined to it:
    // "xpass=abc" becomes "XPASS=ABC" and matches.
    return upper(key).find(kPassWord) != std::string::npos;
}

// A piece of the file as it can be shown: line end removed, control characters escaped,
// cut when long.
std::string quote(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    std::string q = "\"";
    std::size_t shown = 0;
    for (const char c : text) {
        // Tested before a character is added, so a text of exactly kQuoteMax characters is shown
        // whole and one more brings the dots. An escape such as \x09 for a tab counts as one
        // character, though it prints as four.
        if (shown == kQuoteMax) {
            q += "...";
            break;
        }
        // Where char is signed, a byte above 0x7f would be negative and pass the test below as a
        // control character. As unsigned it is copied unchanged, which keeps UTF-8 text readable.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            q += "\\x";
            q += hex[u >> 4];
            q += hex[u & 0xf];
        } else {
            q += c;
        }
        ++shown;
    }
    return q + "\"";
}

std::string quote_line(const CfgLineReport& r, bool hide) {
    return hide ? std::string("(text hidden: it may hold the password)") : quote(r.text);
}

std::string line_name(int line, int piece) {
    std::string name = "line " + std::to_string(line);
    if (piece > 1) {
        name += " (piece " + std::to_string(piece) + ")";
    }
    return name;
}

// The text of a line after its value: ignored by the reader.
std::string_view rest_after_value(const CfgLineReport& r) {
    const std::string_view text = r.text;
    // r.value has to be a view into r.text, since its place is found by subtracting pointers. In
    // "KEY = 9600 # x" the value starts at 6 and ends at 10, and the rest is trimmed to "# x".
    const auto value_end = static_cast<std::size_t>(r.value.data() - text.data()) + r.value.size();
    // substr throws when the start lies beyond the end; the minimum rules that out.
    std::string_view rest = text.substr(std::min(value_end, text.size()));
    rest = rest.substr(0, rest.find('\0'));
    while (!rest.empty() && is_space(rest.front())) {
        rest.remove_prefix(1);
    }
    while (!rest.empty() && is_space(rest.back())) {
        rest.remove_suffix(1);
    }
    return rest;
}

// Warns about a number value that does not read as it looks: trailing text, no digits, or
// a number beyond the 32-bit range.
void check_number(const std::string& where, const CfgLineReport& r) {
    std::string_view v = r.value;
    // The value without its one optional sign. A lone "-" leaves nothing here and is reported as
    // having no digits.
    const std::string_view digits = v.substr(v.starts_with('+') || v.starts_with('-') ? 1 : 0);
    std::size_t n = 0;
    while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') {
        ++n;
    }
    if (n == 0) {
        warn(where + ": " + std::string(r.key) + " value " + quote(v) +
             " does not begin with digits: it reads as 0");
        return;
    }
    // The sign, if there is one, and the leading digits. For "+96x" that is 4 - 3 + 2 = 3
    // characters, "+96".
    const std::string_view number = v.substr(0, v.size() - digits.size() + n);
    int parsed = 0;
    // from_chars takes a minus sign but not a plus, so a plus is stepped over. The parsed number
    // itself is not used, only whether it fits.
    const auto [ptr, ec] = std::from_chars(number.data() + (number.starts_with('+') ? 1 : 0),
                                           number.data() + number.size(), parsed);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        warn(where + ": " + std::string(r.key) + " value " + quote(number) +
             " does not fit a 32-bit number: it is clamped to " +
             (number.starts_with('-') ? std::to_string(INT_MIN) : std::to_string(INT_MAX)));
    }
    // Independent of the range test: a value such as 99999999999x gets both warnings.
    if (n < digits.size()) {
        warn(where + ": " + std::string(r.key) + " value " + quote(v) + " reads as " +
             std::string(number) + ": the number ends at " + quote(digits.substr(n)));
    }
}

// The key text of key code `code`.
std::string key_name(int code) {
    return std::string(cfg_entry(code).key);
}

// Per-line state while the reader goes through the file.
struct LineTracker {
    int line = 0;  // the file's own line number
    int piece = 0; // piece of that line, 1 for its start
    bool at_line_start = true;
    bool hide_rest = false; // this line began with a key that may name the password
};

// Called by the reader for each piece, in file order. It first works out which line the piece
// belongs to, then warns by the kind the reader gave it. Kinds other than `set` return from the
// switch; only a piece that set a key goes on to the checks of its value.
void observe(LineTracker& t, const CfgLineReport& r) {
    if (t.at_line_start) {
        ++t.line;
        t.piece = 1;
        t.hide_rest = false;
    } else {
        ++t.piece;
    }
    // Prepares the next call: only a piece that ends in a newline lets the following one count as
    // a new line. A line read in three pieces therefore keeps one number and gets pieces 1, 2 and
    // 3.
    t.at_line_start = r.text.ends_with('\n');
    const std::string where = line_name(t.line, t.piece);
    found.line = t.line;
    found.key = r.code >= 0 ? r.code : kNoCfgKey;
    // Decided at the start of the line and kept for its later pieces, whose own first word says
    // nothing about the key they continue.
    if (t.piece == 1 && may_hold_password(r.key)) {
        t.hide_rest = true;
    }
    const bool hide = t.hide_rest;

    // at_line_start already describes the next piece here, so its negation means that this one had
    // no newline. Asking for piece 1 gives one warning per long line instead of one per piece.
    if (!t.at_line_start && r.text.size() == kCfgPieceMax && t.piece == 1) {
        warn(where + " is longer than " + std::to_string(kCfgPieceMax) +
             " characters: run reads it in pieces of " + std::to_string(kCfgPieceMax) +
             ", each taken as a line of its own");
    }

    // Handled before the switch, which would otherwise report the line as an unknown key or a
    // missing "=". A "#" in the first column does not match, because r.text[0] is then no blank.
    const bool hash_after_blanks = r.key.starts_with('#') && !r.text.empty() && is_space(r.text[0]);
    if (hash_after_blanks && r.kind != CfgLineKind::set) {
        warn(where + " " + quote_line(r, hide) +
             " sets nothing: a \"#\" after blanks does not make a comment (only a \"#\" in "
             "the first column does), and \"" +
             std::string(r.key) + "\" is no key");
        return;
    }

    const std::string key(r.key);
    switch (r.kind) {
    case CfgLineKind::comment:
        return;
    // An ordinary blank line passes silently; only a zero byte earns a warning, as text after it
    // may look like a setting and is not read.
    case CfgLineKind::no_key:
        if (r.text.find('\0') != std::string_view::npos) {
            warn(where + " sets nothing: it holds a zero byte, where the reader stops");
        }
        return;
    case CfgLineKind::no_equals:
    case CfgLineKind::unknown_key: {
        // The reader ends a key at a blank, so "KEY=5" arrives as one key with the "=" inside. It
        // is split here into "KEY" and "5", and if "KEY" is a known key the warning proposes "KEY
        // = 5". With "KEY= 5" nothing follows the "=" inside the key, and the word "value" stands
        // in. This test comes first because such a line can be of either kind.
        const auto eq = r.key.find('=');
        if (eq != std::string_view::npos) {
            const std::string name(r.key.substr(0, eq));
            warn(where + " " + quote_line(r, hide) + " sets nothing: no blank between the key " +
                 "and \"=\", so the key is read as " +
                 (hide ? "\"" + name + "=...\"" : quote(key)) +
                 (keyfromstring(name) > 0
                      ? "; write " + name + " = " +
                            (hide                    ? std::string("...")
                             : eq + 1 < r.key.size() ? std::string(r.key.substr(eq + 1))
                                                     : std::string("value"))
                      : ""));
        } else if (r.kind == CfgLineKind::no_equals) {
            warn(where + " " + quote_line(r, hide) + " sets nothing: no \"=\" after the key " +
                 quote(key));
        } else if (keyfromstring(upper(key)) > 0) {
            warn(where + " " + quote_line(r, hide) + " sets nothing: unknown key " + quote(key) +
                 "; keys are case-sensitive, write " + upper(key));
        } else {
            warn(where + " " + quote_line(r, hide) + " sets nothing: unknown key " + quote(key));
        }
        return;
    }
    case CfgLineKind::no_value:
        warn(where + " " + quote_line(r, hide) + " sets nothing: no value after \"=\"");
        return;
    case CfgLineKind::token_too_long:
        // One kind covers both a long key and a long value; the key's length tells which it was.
        if (r.key.size() > kCfgTokenMax) {
            warn(where + " sets nothing: the key is " + std::to_string(r.key.size()) +
                 " characters long, the reader takes at most " + std::to_string(kCfgTokenMax));
        } else {
            warn(where + " sets nothing: the value of " + (hide ? key_name(kKeyLocalPass) : key) +
                 " is " + std::to_string(r.value.size()) +
                 " characters long, the reader takes at most " + std::to_string(kCfgTokenMax));
        }
        return;
    case CfgLineKind::value_too_long:
        warn(where + " sets nothing: the value of " + key + " is " +
             std::to_string(r.value.size()) + " characters long, " + key + " holds at most " +
             std::to_string(cfg_entry(r.code).width - 1));
        return;
    case CfgLineKind::set:
        break;
    }

    // Only a piece that set something gets here, so r.code is a real key code and can serve as an
    // index. from_lines reads this list later.
    found.set_lines[static_cast<std::size_t>(r.code)].push_back(t.line);
    if (t.piece > 1) {
        warn(where + " sets " + key + " from the middle of an over-long line");
    }
    if (cfg_entry(r.code).kind != CfgKind::text) {
        check_number(where, r);
    }
    const std::string_view rest = rest_after_value(r);
    // A "#" after the value is taken as a remark and passes without a warning; other trailing text
    // may be part of a value that was meant to contain blanks.
    if (!rest.empty() && !rest.starts_with('#')) {
        warn(where + ": the value of " + key + " ends at the first blank; " +
             (r.code == kKeyLocalPass ? std::string("the rest of the line") : quote(rest)) +
             " is ignored");
    }
}

// Warns when `folder` (relative ones taken from `base`) is missing or not writable.
void check_folder(int code, std::string_view key, std::string_view folder, const std::string& base,
                  std::string& line) {
    const std::string path = folder_path(folder, base);
    found.folder = true;
    struct stat st {};
    // A SENDDATA that names no folder is the copy's own name, when the folder above it exists.
    const std::size_t slash = path.rfind('/');
    struct stat above {};
    const bool file_name = code == kKeySendData &&
                           ::stat(slash == 0 ? "/" : path.substr(0, slash).c_str(), &above) == 0 &&
                           S_ISDIR(above.st_mode);
    const std::string as_file = file_name ? ": the copy is made as a file of that name" : "";
    if (::stat(path.c_str(), &st) != 0) {
        // Also a warning when the copy would be made as a file; as_file only adds what will happen
        // then.
        warn(code, std::string(key) + " folder " + quote(path) + " is missing (" +
                       std::strerror(errno) + ")" + as_file);
        line += "  [missing]";
    } else if (!S_ISDIR(st.st_mode)) {
        warn(code, std::string(key) + " " + quote(path) + " is not a folder" + as_file);
        line += "  [not a folder]";
    } else if (::access(path.c_str(), W_OK | X_OK) != 0) {
        // Making a file in a folder takes both write and search permission. access tests them for
        // the real user of this process, so the answer holds for whoever runs the check.
        warn(code, std::string(key) + " folder " + quote(path) +
                       " is not writable for this user (" + std::strerror(errno) + ")");
        line += "  [not writable]";
    } else {
        line += "  [writable]";
    }
    // Cleared again, or later findings about other keys would be marked as folder findings.
    found.folder = false;
}

// What a parity code does; codes 3 and 4 also set the stop bits, unless the stop-bit code
// (applied after them) is 1 or 2.
std::string parity_meaning(int code, bool stop_code_decides) {
    switch (code) {
    case 0:
        return "no parity";
    case 1:
        return "odd parity, input parity check on";
    case 2:
        return "even parity";
    case 3:
        return stop_code_decides ? "no parity" : "no parity, 1 stop bit";
    case 4:
        return stop_code_decides ? "no parity, no input parity check"
                                 : "no parity, 2 stop bits, no input parity check";
    // The empty text is the sign for "no such code" that list_numbers tests, so each valid code
    // needs a text of its own.
    default:
        return "";
    }
}

// Text longer than the column is not cut; the one blank added at the end still separates it from
// the next. Width 11 thus gives at least 12 characters.
std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text + " ";
}

std::string from_lines(int code) {
    const auto& lines = found.set_lines[static_cast<std::size_t>(code)];
    if (lines.empty()) {
        return "(not set)";
    }
    std::string where = "(line " + std::to_string(lines.back()) + ")";
    if (lines.size() > 1) {
        std::string others;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            others += (i == 0 ? "" : ", ") + std::to_string(lines[i]);
        }
        note(code, key_name(code) + " is set on several lines; line " +
                       std::to_string(lines.back()) + " wins over line " + others);
    }
    return where;
}

// One line of the key listing: key, value as run holds it, where it came from, what it means.
void list_key(std::string& out, int code, const std::string& value, const std::string& meaning) {
    std::string line =
        "  " + padded(key_name(code), 11) + "= " + padded(value, 27) + padded(from_lines(code), 12);
    line += meaning;
    // With an empty meaning the padding of the last column would stay at the end of the line.
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    out += line + "\n";
}

// Lists the number keys. A value outside its set is still shown as it was read, with what the line
// does instead beside it, and gets a warning as well.
void list_numbers(std::string& out, const RunSettings& s) {
    // The setting holds an index from 0, the file a number from 1: the file's 2 is held as 1 and
    // shown as 2 again, with /dev/ttyM1. It is widened before 1 is added, so even the largest int
    // does not overflow.
    const long long port_number = static_cast<long long>(s.com_port) + 1;
    if (s.com_port == 0 || s.com_port == 1) {
        list_key(out, kKeyComPort, std::to_string(port_number),
                 "port index " + std::to_string(s.com_port) + ", /dev/ttyM" +
                     std::to_string(s.com_port));
    } else {
        list_key(out, kKeyComPort, std::to_string(port_number), "no such port");
        warn(kKeyComPort, key_name(kKeyComPort) + " " + std::to_string(port_number) +
                              " is not 1 or 2: there is no such port, every run fails its request");
    }

    const unsigned speed = listed_speed(s.com_speed);
    // The sign is tested first, because a negative value turns into a large unsigned one in the
    // cast. A speed of 0 is not exact either: it gives 50.
    const bool exact = s.com_speed >= 0 && static_cast<unsigned>(s.com_speed) == speed;
    list_key(out, kKeySpeedRate, std::to_string(s.com_speed),
             exact ? std::to_string(speed) + " bit/s"
                   : "line runs at " + std::to_string(speed) + " bit/s");
    if (!exact) {
        warn(kKeySpeedRate, key_name(kKeySpeedRate) + " " + std::to_string(s.com_speed) +
                                " is not a listed speed: the line " +
                                (s.com_speed < 0 || static_cast<unsigned>(s.com_speed) > speed
                                     ? "runs at the highest one, "
                                     : "rounds it up to ") +
                                std::to_string(speed) + " bit/s");
    }

    // Worked out before the parity text, which depends on it: parity code 4 is said to bring 2
    // stop bits only while the stop-bit code is neither 1 nor 2.
    const bool stop_ok = s.stop_bit == 1 || s.stop_bit == 2;
    const std::string parity = parity_meaning(s.parity_bit, stop_ok);
    list_key(out, kKeyParityBit, std::to_string(s.parity_bit),
             parity.empty() ? "not 0 to 4: parity left as it is (none)" : parity);
    if (parity.empty()) {
        warn(kKeyParityBit, key_name(kKeyParityBit) + " " + std::to_string(s.parity_bit) +
                                " is not a parity code (0 to 4): it changes nothing");
    }

    const bool data_ok = s.data_bit >= 5 && s.data_bit <= 8;
    list_key(out, kKeyDataBits, std::to_string(s.data_bit),
             data_ok ? std::to_string(s.data_bit) + " data bits"
                     : "not 5 to 8: the line keeps 8 data bits");
    if (!data_ok) {
        warn(kKeyDataBits, key_name(kKeyDataBits) + " " + std::to_string(s.data_bit) +
                               " is not 5 to 8: it changes nothing, the line keeps 8 data bits");
    }

    std::string stop_meaning = std::to_string(s.stop_bit) + " stop bit";
    if (!stop_ok) {
        // Without a valid stop-bit code the parity code decides, if it is 3 or 4; otherwise the
        // line's own 1 stop bit remains. This must agree with the texts in parity_meaning.
        stop_meaning =
            s.parity_bit == 3   ? "not 1 or 2: 1 stop bit from " + key_name(kKeyParityBit) + " 3"
            : s.parity_bit == 4 ? "not 1 or 2: 2 stop bits from " + key_name(kKeyParityBit) + " 4"
                                : std::string("not 1 or 2: the line keeps 1 stop bit");
    } else if (s.stop_bit == 2) {
        stop_meaning += "s";
    }
    list_key(out, kKeyStopBit, std::to_string(s.stop_bit), stop_meaning);
    if (!stop_ok) {
        warn(kKeyStopBit, key_name(kKeyStopBit) + " " + std::to_string(s.stop_bit) +
                              " is not 1 or 2: it changes nothing");
    }
}

// Lists the text keys in the order of the lookup table; number keys are skipped, as list_numbers
// has shown them. Folder checks run before list_key because they complete the meaning it prints.
void list_texts(std::string& out, const RunSettings& s, const std::string& base) {
    for (const LookupEntry& t : lookuptable) {
        if (t.kind != CfgKind::text) {
            continue;
        }
        const std::string_view value = t.text(s);
        std::string meaning;
        std::string shown(value);
        switch (t.code) {
        case kKeySaveData:
            meaning = "export folder";
            check_folder(t.code, t.key, value, base, meaning);
            break;
        case kKeySendData:
            meaning = "hand-off folder";
            // An empty folder setting stands for the root folder, so checking it would report on
            // "/" instead of saying that the key is missing.
            if (value.empty()) {
                warn(t.code,
                     key_name(t.code) + " is not set: the copy of the export file has no target");
            } else {
                check_folder(t.code, t.key, value, base, meaning);
            }
            break;
        case kKeyFileExtend:
            // Put together from three settings: folder "/data", name "st1" and extension "txt"
            // show as "/data/st1_YYYY-MM-DD.txt".
            meaning = "export file: " + std::string(s.save_data.view()) + "/" +
                      std::string(s.file_name.view()) + "_YYYY-MM-DD." + std::string(value);
            break;
        case kKeyLogFileName:
            if (value.empty()) {
                warn(t.code, key_name(t.code) + " is not set: failures cannot be logged");
            } else {
                meaning = "event log: " + std::string(s.log_path.view()) + "/" + shown;
            }
            break;
        case kKeyLogPath:
            meaning = "log folder";
            check_folder(t.code, t.key, value, base, meaning);
            break;
        case kKeyServerIp:
        case kKeyServerUser:
        case kKeyServerPath:
            meaning = "no effect";
            break;
        case kKeyLocalPass:
            // The number of stars is fixed, so the listing does not give away the password's
            // length.
            shown = value.empty() ? "" : "********";
            meaning = value.empty() ? "no password" : "hidden";
            break;
        case kKeyLocalTabs:
            if (value != "measurement") {
                meaning = "the export reads this table; the store writes measurement";
                // A note, not a warning: a different table alone leaves the result at kCheckClean.
                note(t.code, key_name(t.code) + " is \"" + shown +
                                 "\": the export reads it while records are stored in measurement");
            }
            break;
        default:
            break;
        }
        list_key(out, t.code, shown, meaning);
    }
}

} // namespace

// For example, -1 becomes 4294967295, which is above the table and gives 921600.
unsigned listed_speed(int speed) {
    // The line compares as an unsigned 32-bit number, so negative requests are very large.
    return SerialListedSpeed(static_cast<std::uint32_t>(speed));
}

int portcfg_check(const std::string& file, CfgCheck& result) {
    // Findings, result and settings all start afresh. Without the reset of the settings, a key
    // that this file leaves out could keep the value an earlier read gave it.
    found = Findings{};
    result = CfgCheck{};
    reset_settings();
    LineTracker tracker;
    // Cleared so that a failure which sets no errno can be told apart and reported as a plain read
    // error.
    errno = 0;
    if (ReadParmsReport(file.c_str(),
                        [&tracker](const CfgLineReport& r) { observe(tracker, r); }) != 0) {
        // Taken before the message is built, since allocating its text may change errno. On this
        // path the findings gathered so far are not handed over: the result holds only the error.
        const int err = errno;
        result.error =
            "cannot read " + file + ": " + (err != 0 ? std::strerror(err) : "read error");
        return kCheckUnreadable;
    }
    // The last line read would otherwise cling to the findings made from the settings, which
    // belong to no single line and carry 0.
    found.key = kNoCfgKey;
    found.line = 0;
    const RunSettings& s = run_settings();
    const std::string base = folder_of(file);

    result.listing = "run will use, from " + file + ":\n";
    list_numbers(result.listing, s);
    list_texts(result.listing, s, base);
    // Moved only after both listings, because they add findings too.
    result.findings = std::move(found.list);
    const bool warned = std::any_of(result.findings.begin(), result.findings.end(),
                                    [](const CfgFinding& f) { return f.severity == kCfgWarning; });
    return warned ? kCheckWarned : kCheckClean;
}

std::string portcfg_report(const CfgCheck& check) {
    std::string out = check.listing;
    int warnings = 0;
    // Two passes over the same findings put the notes ahead of the warnings, while each group
    // keeps the order in which it was found. Only warnings are counted, so a report with notes
    // alone still ends in "no warnings".
    for (const int severity : {kCfgNote, kCfgWarning}) {
        for (const CfgFinding& f : check.findings) {
            if (f.severity == severity) {
                out += (severity == kCfgNote ? "note: " : "warning: ") + f.text + "\n";
                warnings += severity == kCfgWarning ? 1 : 0;
            }
        }
    }
    if (warnings == 0) {
        return out + "no warnings\n";
    }
    return out + std::to_string(warnings) + (warnings == 1 ? " warning\n" : " warnings\n");
}
