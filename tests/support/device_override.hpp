// Test build only: maps a port index to any device path (a pseudo-terminal's slave), in place
// of the program's fixed /dev/ttyM<port>. Link the target test_serial_devices to get it.
#pragma once

#include <string>

// From now on serial_device_path(port) gives `path`.
void set_serial_device_path(int port, const std::string& path);
// Back to "/dev/ttyM<port>" for every port.
void clear_serial_device_paths();
