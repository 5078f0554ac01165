// collector-fleet metrics: every station's link and copy as metrics for the node exporter
// (collector-metrics(1)), printed or written whole to --output=FILE. Its exit status: 0 written,
// 1 a table or the site's thresholds could not be read, 2 wrong use, no central server or the
// file not written.
#include "exit_status.hpp"
#include "fleet_central.hpp"
#include "fleet_tool.hpp"
#include "fleet_view.hpp"
#include "health_metrics.hpp"
#include "options.hpp"
#include "site_thresholds.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

constexpr OptionSpec kMetricsOptions[] = {
    {"thresholds", 0, true},
    {"output", 0, true},
};

constexpr const char* kMetricsUsage =
    "usage: collector-fleet [CLIENT OPTIONS] metrics [--thresholds=FILE] [--output=FILE]\n";

} // namespace

int fleet_metrics(const ClientOptions& client, const Arguments& args) {
    std::string output;
    std::string thresholds = kThresholdsFile;
    std::vector<std::string> operands;
    std::string why;
    const auto each = [&](const OptionSpec& opt, std::string_view value, std::string& w) {
        if (value.empty()) {
            w = std::string("--") + opt.name + " wants a file";
            return 1;
        }
        (std::string_view(opt.name) == "output" ? output : thresholds) = value;
        return 0;
    };
    if (read_options(args, kMetricsOptions, each, operands, why) != 0) {
        return wrong_use(why, kMetricsUsage);
    }
    if (!operands.empty()) {
        return wrong_use("unknown argument: " + operands[0], kMetricsUsage);
    }
    int result = kExitOk;
    if (load_site_thresholds(thresholds, why) != 0) {
        warn("the defaults hold: " + why);
        result = kExitFailed;
    }
    HealthFacts facts;
    MysqlPtr central;
    if (client_connect(client, central, why) != 0) {
        warn(why);
        result = kExitUsage;
    } else {
        std::string uncounted;
        const int read = fleet_health(central.get(), facts, uncounted, why);
        if (!uncounted.empty()) {
            warn("the planted code is not counted: " + uncounted);
        }
        if (read == 2) {
            warn("the links cannot be read: " + why);
        } else if (read == 1) {
            warn("a station's rows cannot be read: " + why);
        }
        result = std::max(result, read);
    }
    // Without the central server the file says so, and never goes on showing the last healthy
    // one's links.
    if (result == kExitUsage) {
        facts = HealthFacts{};
        facts.fleet = true;
        facts.source_read = false;
    }
    facts.made = static_cast<long long>(std::time(nullptr));
    if (put_metrics(output, metrics_text(facts), why) != 0) {
        if (!why.empty()) {
            warn(why);
        }
        return kExitUsage;
    }
    return result;
}
