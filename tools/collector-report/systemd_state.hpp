// The collector's last collection as systemd recorded it, read with `systemctl show` (started
// directly, no shell). Nothing is changed.
//
// Results: a CollectionHealth; known is false when systemd gives no answer or no collection
// ran since the machine started, and while one is running.
#pragma once

#include "health_metrics.hpp"

#include <string>
#include <string_view>

// The last collection of `unit` (collector.service).
CollectionHealth last_collection(const char* unit);

// The last collection from `shown`, the KEY=value lines that last_collection asks systemctl
// show for (time stamps as @SECONDS).
CollectionHealth collection_from_shown(std::string_view shown);
