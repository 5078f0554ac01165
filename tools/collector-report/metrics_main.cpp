// collector-metrics: the health of this station as metrics for the node exporter.
#include "health_metrics.hpp"
#include "station_facts.hpp"
#include "systemd_state.hpp"

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "usage: collector-metrics [-c FILE] [--station=NAME] [--output=FILE]\n"
    "Prints the station's health in the Prometheus text format: its table measurement as\n"
    "port.cfg FILE (default /etc/collector/port.cfg) names it, its newest record and the last\n"
    "collection as systemd recorded it. --output writes FILE atomically instead (a temporary\n"
    "file beside it, renamed over it). NAME (default the host name) labels the samples.\n"
    "Exit status: 0 written; 1 the table could not be read (the metrics say so); 2 wrong use,\n"
    "port.cfg unreadable or the file not written.\n";

int wrong_use() {
    std::fputs(kUsage.data(), stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string config = "/etc/collector/port.cfg";
    std::string name = default_station_name();
    std::string output;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage.data(), stdout);
            return 0;
        }
        if (arg == "-c" && i + 1 < argc) {
            config = argv[++i];
        } else if (arg.starts_with("--station=")) {
            name = arg.substr(10);
        } else if (arg.starts_with("--output=") && arg.size() > 9) {
            output = arg.substr(9);
        } else {
            return wrong_use();
        }
    }
    if (!usable_station_name(name)) {
        std::fprintf(stderr, "collector-metrics: a station's name is letters, digits, _ or -\n");
        return 2;
    }
    HealthFacts facts;
    std::string why;
    const int read = station_health(config, name, facts, why);
    if (read == 2) {
        std::fprintf(stderr, "collector-metrics: %s\n", why.c_str());
        return 2;
    }
    if (read != 0) {
        std::fprintf(stderr, "collector-metrics: the table cannot be read: %s\n", why.c_str());
    }
    facts.last_collection = last_collection("collector.service");
    facts.made = static_cast<long long>(std::time(nullptr));
    const std::string text = metrics_text(facts);
    if (output.empty()) {
        (void)std::fwrite(text.data(), 1, text.size(), stdout); // fflush reports a failure
        if (std::fflush(stdout) != 0) {
            return 2;
        }
    } else if (write_file_atomically(output, text, why) != 0) {
        std::fprintf(stderr, "collector-metrics: %s\n", why.c_str());
        return 2;
    }
    return read;
}
