// The rules of the service's sandbox, as collector-check applies them to a folder.
#include "station_checks.hpp"

#include "check_report.hpp"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The entries of a list property, without the "-" (or "+", ":") that marks optional ones.
std::vector<std::string> path_list(const std::string& text, const std::string& prefix) {
    // Entries are split at white space, and one without a leading slash gets the prefix: with
    // "/var/lib/", "collector" becomes "/var/lib/collector", while "-/srv/out" becomes "/srv/out".
    // An empty property gives an empty list.
    std::vector<std::string> paths;
    std::istringstream in(text);
    for (std::string entry; in >> entry;) {
        // Marks can be combined, as in "-+/srv", so they are taken off until none is left; an
        // entry of marks alone is dropped.
        while (!entry.empty() && (entry[0] == '-' || entry[0] == '+' || entry[0] == ':')) {
            entry.erase(0, 1);
        }
        if (!entry.empty()) {
            paths.push_back(entry[0] == '/' ? entry : prefix + entry);
        }
    }
    return paths;
}

// The character after the shared part must be a slash, so "/var/lib2" is not below "/var/lib". The
// root needs its own case, since what follows its slash is a name.
bool below(const std::string& path, const std::string& folder) {
    if (folder == "/") {
        return true;
    }
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

bool below_any(const std::string& path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& f) { return below(path, f); });
}

} // namespace

// The first rule that matches decides. Hiding rules come first, so a path in both
// InaccessiblePaths and ReadWritePaths is refused.
std::string sandbox_refusal(const std::string& path, const std::string& shown) {
    const auto list = [&](std::string_view key, const std::string& prefix = "") {
        return path_list(property(shown, key), prefix);
    };
    if (below_any(path, list("InaccessiblePaths"))) {
        return "InaccessiblePaths hides it";
    }
    const std::string home = property(shown, "ProtectHome");
    if ((home == "yes" || home == "read-only" || home == "tmpfs") &&
        below_any(path, {"/home", "/root", "/run/user"})) {
        return "ProtectHome=" + home + " hides it";
    }
    if (property(shown, "PrivateTmp") == "yes" && below_any(path, {"/tmp", "/var/tmp"})) {
        return "PrivateTmp=yes gives the service a /tmp of its own, whose files nobody else "
               "sees and which is emptied after each run";
    }
    // The writable folders are gathered before any read-only rule is tried: with
    // ProtectSystem=strict and StateDirectory=collector, "/var/lib/collector/export" must be
    // accepted here.
    std::vector<std::string> writable = list("ReadWritePaths");
    for (const auto& [key, prefix] :
         {std::pair<std::string_view, std::string>{"StateDirectory", "/var/lib/"},
          {"LogsDirectory", "/var/log/"},
          {"CacheDirectory", "/var/cache/"},
          {"RuntimeDirectory", "/run/"}}) {
        const auto more = list(key, prefix);
        writable.insert(writable.end(), more.begin(), more.end());
    }
    if (below_any(path, writable)) {
        return {};
    }
    if (below_any(path, list("ReadOnlyPaths"))) {
        return "ReadOnlyPaths makes it read-only";
    }
    const std::string system = property(shown, "ProtectSystem");
    if (system == "strict" && !below_any(path, {"/dev", "/proc", "/sys"})) {
        return "ProtectSystem=strict makes it read-only";
    }
    // The two levels differ by /etc, which only "full" covers.
    if ((system == "full" && below_any(path, {"/usr", "/boot", "/efi", "/etc"})) ||
        ((system == "yes" || system == "true") && below_any(path, {"/usr", "/boot", "/efi"}))) {
        return "ProtectSystem=" + system + " makes it read-only";
    }
    return {};
}
