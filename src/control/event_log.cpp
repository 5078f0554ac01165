#include "event_log.hpp"

#include "handles.hpp"
#include "settings.hpp"

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char TimeBuf[20] = {};

} // namespace

const char* time_date(int kind) {
    const char* pattern = nullptr;
    if (kind == kStampDate) {
        pattern = "%d/%m/%Y";
    } else if (kind == kStampLogTime) {
        pattern = "%H:%M:%S %Y/%m/%d";
    } else {
        return TimeBuf;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr ||
        std::strftime(TimeBuf, sizeof TimeBuf, pattern, &local) == 0) {
        TimeBuf[0] = '\0';
    }
    return TimeBuf;
}

std::string log_file_path() {
    const RunSettings& s = run_settings();
    std::string path(s.log_path.view());
    path += '/';
    path += s.log_file_name.view();
    return path;
}

namespace {

// The event log opened for appending, created when missing; none when it cannot be opened or
// is no regular file. A symbolic link as the last part of the path is never followed: the log
// folder belongs to the service account, and a run by root must not be led by a link there
// into creating or appending to a file elsewhere. The open does not block, so that a FIFO
// without a reader (or a device) at the path cannot hang the run; what opens anyway and is
// not a regular file is closed again unwritten.
UniqueFd open_log(const std::string& path) {
    UniqueFd fd(::open(
        path.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return UniqueFd();
    }
    return fd;
}

} // namespace

int log_file(std::string_view line) {
    const UniqueFd fd = open_log(log_file_path());
    if (fd) {
        // A regular file takes the whole line in one write; a short write is not retried,
        // so a line never turns up in two pieces between another writer's lines.
        [[maybe_unused]] const ssize_t n = ::write(fd.get(), line.data(), line.size());
    }
    return kLogDone;
}

std::string compose_log_line(std::string_view pattern, std::string_view stamp,
                             std::string_view detail) {
    std::string line;
    line.reserve(pattern.size() + stamp.size() + detail.size());
    int filled = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (filled < 2 && pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
            const std::string_view part = filled == 0 ? stamp : detail;
            for (char c : part) {
                line += (c == '\n' || c == '\r') ? ' ' : c;
            }
            ++filled;
            ++i;
        } else {
            line += pattern[i];
        }
    }
    return line;
}

void log_event(std::string_view pattern, std::string_view detail) {
    const std::string stamp = time_date(kStampLogTime);
    log_file(compose_log_line(pattern, stamp, detail));
}
