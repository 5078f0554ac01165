/*
 * Runs systemctl as a child process, gathers its output in an in-memory file and picks single
 * values out of that text.
 */
#include "systemctl.hpp"

#include "child_process.hpp"
#include "handles.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

bool systemd_running() {
    struct stat st {};
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string systemctl_show(const char* unit, const std::vector<std::string>& properties) {
    const char* program =
        ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
    std::vector<std::string> argv = {program, "show", unit};
    for (const auto& p : properties) {
        argv.push_back("--property=" + p);
    }
    // A memory file takes the whole output without a reader at the other end, as a pipe would
    // need. The child's writes move the shared offset, hence the rewind before reading.
    UniqueFd out(::memfd_create("systemctl", MFD_CLOEXEC));
    if (!out || run_child(argv, out.get(), 30) != 0) {
        return {};
    }
    ::lseek(out.get(), 0, SEEK_SET);
    return read_all(out.get());
}

std::string property(std::string_view shown, std::string_view key) {
    while (!shown.empty()) {
        const std::size_t end = shown.find('\n');
        const std::string_view line = shown.substr(0, end);
        // The length test keeps line[key.size()] in range, and the '=' stops a key from matching a
        // longer one: "Result" takes "success" from "Result=success" but skips "ResultX=1".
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
