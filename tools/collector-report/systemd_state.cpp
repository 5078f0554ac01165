#include "systemd_state.hpp"

#include "child_process.hpp"
#include "handles.hpp"

#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::string property(std::string_view shown, std::string_view key) {
    while (!shown.empty()) {
        const std::size_t end = shown.find('\n');
        const std::string_view line = shown.substr(0, end);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return std::string(line.substr(key.size() + 1));
        }
        if (end == std::string_view::npos) {
            break;
        }
        shown.remove_prefix(end + 1);
    }
    return {};
}

} // namespace

CollectionHealth collection_from_shown(std::string_view shown) {
    CollectionHealth c;
    // --timestamp=unix gives "@SECONDS"; no start means no collection since boot.
    const std::string started = property(shown, "ExecMainStartTimestamp");
    const std::string ended = property(shown, "ExecMainExitTimestamp");
    if (started.empty() || property(shown, "ActiveState") == "activating") {
        return c;
    }
    c.known = true;
    c.exit_status =
        static_cast<int>(std::strtol(property(shown, "ExecMainStatus").c_str(), nullptr, 10));
    c.success = property(shown, "Result") == "success" && c.exit_status == 0;
    if (ended.size() > 1 && ended.front() == '@') {
        c.ended = std::strtoll(ended.c_str() + 1, nullptr, 10);
    }
    return c;
}

CollectionHealth last_collection(const char* unit) {
    const char* program =
        ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
    const std::vector<std::string> argv = {program,
                                           "show",
                                           unit,
                                           "--timestamp=unix",
                                           "--property=Result",
                                           "--property=ExecMainStatus",
                                           "--property=ExecMainStartTimestamp",
                                           "--property=ExecMainExitTimestamp",
                                           "--property=ActiveState"};
    UniqueFd out(::memfd_create("systemctl", MFD_CLOEXEC));
    if (!out || run_child(argv, out.get(), 30) != 0) {
        return {};
    }
    std::string text;
    char buf[4096];
    ::lseek(out.get(), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    return collection_from_shown(text);
}
