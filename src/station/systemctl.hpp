// What systemd shows of a unit, asked of `systemctl show` (started directly from its fixed path,
// no shell). Nothing is changed.
//
// Results: texts, empty when systemd cannot be asked or shows nothing; systemd_running a bool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether systemd runs this machine (as PID 1).
bool systemd_running();

// `systemctl show UNIT --property=...` for each of `properties`, as KEY=value lines; empty
// when it cannot be run or fails.
std::string systemctl_show(const char* unit, const std::vector<std::string>& properties);

// The value of `key` in `shown`, KEY=value lines as systemctl_show gives them; empty when it
// is not there.
std::string property(std::string_view shown, std::string_view key);
