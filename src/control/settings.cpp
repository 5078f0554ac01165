#include "settings.hpp"

#include "handles.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace {

RunSettings settings;

// White space as the C library's isspace sees it in the "C" locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A signed decimal number read like atoi: optional sign, digits up to the first non-digit,
// 0 without digits. Unlike atoi it saturates instead of overflowing.
int read_number(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::int64_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + (text[i] - '0');
        if (n > std::int64_t{INT_MAX} + 1) {
            n = std::int64_t{INT_MAX} + 1;
        }
    }
    if (negative) {
        n = -n;
    }
    if (n > INT_MAX) {
        n = INT_MAX;
    }
    return static_cast<int>(n);
}

// Scans one piece by "%s = %s" and stores what it sets; fills `r` with what happened.
void handle_piece(std::string_view piece, CfgLineReport& r) {
    // The reader sees the piece as a C text: a zero byte ends it.
    const std::string_view line = piece.substr(0, piece.find('\0'));
    r.kind = CfgLineKind::no_key;
    r.code = kKeyUnknown;
    if (!line.empty() && line[0] == '#') {
        r.kind = CfgLineKind::comment;
        return;
    }
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < line.size() && is_space(line[i])) {
            ++i;
        }
    };
    auto take_token = [&] {
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) {
            ++i;
        }
        return line.substr(start, i - start);
    };
    skip_space();
    if (i == line.size()) {
        return;
    }
    r.key = take_token();
    skip_space();
    if (i == line.size() || line[i] != '=') {
        r.kind = CfgLineKind::no_equals;
        return;
    }
    ++i;
    skip_space();
    if (i == line.size()) {
        r.kind = CfgLineKind::no_value;
        return;
    }
    r.value = take_token();
    if (r.key.size() > kCfgTokenMax || r.value.size() > kCfgTokenMax) {
        r.kind = CfgLineKind::token_too_long;
        return;
    }
    r.code = keyfromstring(r.key);
    if (r.code < 0) {
        r.kind = CfgLineKind::unknown_key;
        return;
    }
    const LookupEntry& entry = cfg_entry(r.code);
    if (entry.kind != CfgKind::text) {
        const int n = read_number(r.value);
        settings.*entry.number = entry.kind == CfgKind::port && n != INT_MIN ? n - 1 : n;
    } else if (!entry.store_text(settings, r.value)) {
        r.kind = CfgLineKind::value_too_long;
        return;
    }
    r.kind = CfgLineKind::set;
}

// Opens the configuration, but only a regular file: opening a FIFO would wait for a writer
// and a device such as /dev/zero never ends, and the run must never hang. The descriptor is
// opened without blocking for that test; for a regular file the flag changes nothing.
FilePtr open_config(const char* file_name) {
    UniqueFd fd(::open(file_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    FilePtr file(::fdopen(fd.get(), "r"));
    if (file) {
        fd.release();
    }
    return file;
}

} // namespace

const RunSettings& run_settings() {
    return settings;
}

void reset_settings() {
    settings = RunSettings{};
}

int keyfromstring(std::string_view key) {
    for (const auto& entry : lookuptable) {
        if (entry.key == key) {
            return entry.code;
        }
    }
    return kKeyUnknown;
}

int ReadParmsReport(const char* file_name, const CfgObserver& observer) {
    FilePtr file = open_config(file_name);
    if (!file) {
        return kCfgNotRead;
    }
    std::string piece;
    piece.reserve(kCfgPieceMax);
    int line_no = 0;
    for (;;) {
        piece.clear();
        int c = 0;
        while (piece.size() < kCfgPieceMax && (c = std::getc(file.get())) != EOF) {
            piece.push_back(static_cast<char>(c));
            if (c == '\n') {
                break;
            }
        }
        if (piece.empty()) {
            break;
        }
        CfgLineReport report{++line_no, piece, CfgLineKind::no_key, {}, {}, kKeyUnknown};
        handle_piece(piece, report);
        if (observer) {
            observer(report);
        }
    }
    // A file that opens but cannot be read (a folder, an I/O error) is as unusable as a
    // missing one; errno still holds the reason.
    return std::ferror(file.get()) != 0 ? kCfgNotRead : kCfgRead;
}

int ReadParms(const char* file_name) {
    return ReadParmsReport(file_name, nullptr);
}
