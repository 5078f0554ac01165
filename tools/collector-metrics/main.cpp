// collector-metrics: the health of this station as metrics for the node exporter.
//
// Started as root, it reads port.cfg as root and leaves the reading of the table and of
// systemd to a child that has taken on the service account, as the collection's own
// account reaches the database (also when the database knows it by its system user alone);
// the parent, still root, writes the file into the node exporter's folder.
#include "account.hpp"
#include "child_process.hpp"
#include "exit_status.hpp"
#include "health_metrics.hpp"
#include "options.hpp"
#include "record_values.hpp"
#include "shown_bytes.hpp"
#include "site_thresholds.hpp"
#include "station_facts.hpp"
#include "systemctl.hpp"
#include "systemd_state.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::string_view kUsage =
    "usage: collector-metrics [-c FILE] [-u ACCOUNT] [--station=NAME] [--zone=ZONE]\n"
    "                         [--thresholds=FILE] [--output=FILE]\n"
    "Prints the station's health in the Prometheus text format: its table measurement as\n"
    "port.cfg FILE (default /etc/collector/port.cfg) names it, its newest record and the last\n"
    "collection as systemd recorded it. --output writes FILE atomically instead (a temporary\n"
    "file beside it, renamed over it). NAME (default the host name) labels the samples.\n"
    "ZONE is the instrument clock's zone (default the one collector-station zone kept in the\n"
    "database, else the machine's); --thresholds names the site's thresholds (default\n"
    "/etc/collector/thresholds.conf).\n"
    "Started as root it reads the table as ACCOUNT (default collector).\n"
    "Exit status: 0 written; 1 the table or the thresholds could not be read (the metrics say\n"
    "so); 2 wrong use, port.cfg unreadable (the metrics say so) or the file not written.\n";

int wrong_use(const std::string& why = {}) {
    if (!why.empty()) {
        std::fprintf(stderr, "collector-metrics: %s\n", why.c_str());
    }
    std::fputs(kUsage.data(), stderr);
    return kExitUsage;
}

struct Options {
    std::string config = "/etc/collector/port.cfg";
    std::string account = kServiceAccount;
    std::string name = default_station_name();
    std::string zone;
    std::string thresholds = kThresholdsFile;
    std::string output;
    bool help = false;
};

constexpr OptionSpec kOptions[] = {
    {"help", 'h', false}, {nullptr, 'c', true},    {nullptr, 'u', true}, {"station", 0, true},
    {"zone", 0, true},    {"thresholds", 0, true}, {"output", 0, true},
};

int read_option(Options& o, const OptionSpec& option, std::string_view value, std::string& why) {
    const std::string_view name = option.name != nullptr ? option.name : "";
    if (option.letter == 'h') {
        o.help = true;
        return 0;
    }
    if ((name == "thresholds" || name == "output") && value.empty()) {
        why = "--" + std::string(name) + " names a file";
        return 1;
    }
    std::string& to = option.letter == 'c'   ? o.config
                      : option.letter == 'u' ? o.account
                      : name == "station"    ? o.name
                      : name == "zone"       ? o.zone
                      : name == "thresholds" ? o.thresholds
                                             : o.output;
    to = value;
    return 0;
}

// The facts every run has, whatever it could read: the station, its zone, when, and the last
// collection (systemd's record, or without systemd the event log's newest failure).
HealthFacts base_facts() {
    HealthFacts facts;
    facts.made = static_cast<long long>(std::time(nullptr));
    if (systemd_running()) {
        facts.last_collection = last_collection("collector.service");
    }
    return facts;
}

// The metrics text of the station: 0 or 1 (the table unreadable; said on standard error).
int station_metrics(const Options& o, std::string& text) {
    HealthFacts facts = base_facts();
    std::string why;
    const int read = station_health(o.name, facts, why);
    if (read != 0) {
        std::fprintf(stderr, "collector-metrics: the table cannot be read: %s\n", why.c_str());
    }
    // --zone over the zone the station keeps in its database, over the machine's.
    for (StationHealth& s : facts.stations) {
        if (!o.zone.empty()) {
            s.zone = o.zone;
        }
    }
    if (!facts.last_collection) {
        facts.newest_logged_failure = newest_logged_failure(o.config);
    }
    text = metrics_text(facts);
    return read;
}

// The metrics text of a run that could not read what it reports on: the station by name,
// its table not known.
std::string unread_metrics(const Options& o, bool settings_read) {
    HealthFacts facts = base_facts();
    facts.source_read = settings_read;
    StationHealth s;
    s.name = o.name;
    s.zone = o.zone;
    facts.stations.push_back(s);
    return metrics_text(facts);
}

// station_metrics in a child that has taken on `account`: its result, or 2 when the child
// could not take it on or did not end normally.
int station_metrics_as(const Options& o, std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) {
        std::perror("collector-metrics: pipe");
        return kExitUsage;
    }
    (void)std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("collector-metrics: fork");
        ::close(fds[0]);
        ::close(fds[1]);
        return kExitUsage;
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string why;
        if (become_account(o.account, why) == kAccountFailed) {
            std::fprintf(stderr, "collector-metrics: cannot take on the account %s: %s\n",
                         o.account.c_str(), why.c_str());
            ::_exit(kExitUsage);
        }
        std::string out;
        const int result = station_metrics(o, out);
        if (!write_all(fds[1], out)) {
            ::_exit(kExitUsage);
        }
        ::_exit(result);
    }
    ::close(fds[1]);
    text += read_all(fds[0]);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitUsage;
}

// Writes `text` as --output says: 0, or 2 (said on standard error).
int put(const Options& o, const std::string& text) {
    std::string why;
    if (put_metrics(o.output, text, why) != 0) {
        if (!why.empty()) {
            std::fprintf(stderr, "collector-metrics: %s\n", why.c_str());
        }
        return kExitUsage;
    }
    return kExitOk;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    int first = 0;
    std::string why;
    const auto each = [&o](const OptionSpec& option, std::string_view value, std::string& w) {
        return read_option(o, option, value, w);
    };
    if (read_options(argc, argv, kOptions, each, first, why) != 0) {
        return wrong_use(why);
    }
    if (o.help) {
        std::fputs(kUsage.data(), stdout);
        return kExitOk;
    }
    if (first < argc) {
        return wrong_use(std::string("no operands are taken: ") + shown_bytes(argv[first]));
    }
    if (!usable_station_name(o.name)) {
        std::fprintf(stderr, "collector-metrics: a station's name is letters, digits, _ or -\n");
        return kExitUsage;
    }
    if (!o.zone.empty() && !usable_zone(o.zone)) {
        std::fprintf(stderr, "collector-metrics: %s is no zone of /usr/share/zoneinfo\n",
                     shown_bytes(o.zone).c_str());
        return kExitUsage;
    }
    int thresholds = 0;
    if (load_site_thresholds(o.thresholds, why) != 0) {
        std::fprintf(stderr, "collector-metrics: the defaults hold: %s\n", why.c_str());
        thresholds = 1;
    }
    // A run that cannot read what it reports on still writes, so that the last healthy file
    // never stays in place.
    if (read_station_config(o.config, why) != 0) {
        std::fprintf(stderr, "collector-metrics: %s\n", why.c_str());
        (void)put(o, unread_metrics(o, false));
        return kExitUsage;
    }
    std::string text;
    const int read = ::geteuid() == 0 ? station_metrics_as(o, text) : station_metrics(o, text);
    if (read == kExitUsage) {
        (void)put(o, unread_metrics(o, true));
        return kExitUsage;
    }
    if (put(o, text) != 0) {
        return kExitUsage;
    }
    return read != 0 ? read : thresholds;
}
