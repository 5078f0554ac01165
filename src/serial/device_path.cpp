#include "device_path.hpp"

#include <cstdio>

std::string serial_device_path(int port) {
    char path[24];
    std::snprintf(path, sizeof path, "/dev/ttyM%d", port);
    return path;
}
