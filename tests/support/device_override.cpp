/*
 * Keeps one process-wide map from port to path; serial_device_path looks there first and otherwise
 * builds the name, so port 3 gives "/dev/ttyM3".
 */
#include "device_override.hpp"

#include "device_path.hpp"

#include <map>

namespace {
std::map<int, std::string> overrides;
}

void set_serial_device_path(int port, const std::string& path) {
    overrides[port] = path;
}

void clear_serial_device_paths() {
    overrides.clear();
}

std::string serial_device_path(int port) {
    if (const auto it = overrides.find(port); it != overrides.end()) {
        return it->second;
    }
    return "/dev/ttyM" + std::to_string(port);
}
