/*
 * Appends the index to a fixed prefix without range-checking it: 1 gives /dev/ttyM1.
 */
#include "device_path.hpp"

std::string serial_device_path(int port) {
    return "/dev/ttyM" + std::to_string(port);
}
