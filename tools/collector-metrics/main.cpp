// collector-metrics: the health of this station as metrics for the node exporter.
//
// Started as root, it reads port.cfg as root and leaves the reading of the table and of
// systemd to a child that has taken on the service account, as the collection's own
// account reaches the database (also when the database knows it by its system user alone);
// the parent, still root, writes the file into the node exporter's folder.
#include "account.hpp"
#include "child_process.hpp"
#include "health_metrics.hpp"
#include "record_values.hpp"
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

int wrong_use() {
    std::fputs(kUsage.data(), stderr);
    return 2;
}

struct Options {
    std::string config = "/etc/collector/port.cfg";
    std::string account = kServiceAccount;
    std::string name = default_station_name();
    std::string zone;
    std::string thresholds = kThresholdsFile;
    std::string output;
};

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
        return 2;
    }
    (void)std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("collector-metrics: fork");
        ::close(fds[0]);
        ::close(fds[1]);
        return 2;
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string why;
        if (become_account(o.account, why) == kAccountFailed) {
            std::fprintf(stderr, "collector-metrics: cannot take on the account %s: %s\n",
                         o.account.c_str(), why.c_str());
            ::_exit(2);
        }
        std::string out;
        const int result = station_metrics(o, out);
        if (!write_all(fds[1], out)) {
            ::_exit(2);
        }
        ::_exit(result);
    }
    ::close(fds[1]);
    text += read_all(fds[0]);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

} // namespace

// Writes `text` as --output says: 0, or 2 (said on standard error).
int put(const Options& o, const std::string& text) {
    std::string why;
    if (put_metrics(o.output, text, why) != 0) {
        if (!why.empty()) {
            std::fprintf(stderr, "collector-metrics: %s\n", why.c_str());
        }
        return 2;
    }
    return 0;
}

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage.data(), stdout);
            return 0;
        }
        if ((arg == "-c" || arg == "-u") && i + 1 < argc) {
            (arg == "-c" ? o.config : o.account) = argv[++i];
        } else if (arg.starts_with("--station=")) {
            o.name = arg.substr(10);
        } else if (arg.starts_with("--zone=")) {
            o.zone = arg.substr(7);
        } else if (arg.starts_with("--thresholds=") && arg.size() > 13) {
            o.thresholds = arg.substr(13);
        } else if (arg.starts_with("--output=") && arg.size() > 9) {
            o.output = arg.substr(9);
        } else {
            return wrong_use();
        }
    }
    if (!usable_station_name(o.name)) {
        std::fprintf(stderr, "collector-metrics: a station's name is letters, digits, _ or -\n");
        return 2;
    }
    if (!o.zone.empty() && !usable_zone(o.zone)) {
        std::fprintf(stderr, "collector-metrics: %s is no zone of /usr/share/zoneinfo\n",
                     o.zone.c_str());
        return 2;
    }
    std::string why;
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
        return 2;
    }
    std::string text;
    const int read = ::geteuid() == 0 ? station_metrics_as(o, text) : station_metrics(o, text);
    if (read == 2) {
        (void)put(o, unread_metrics(o, true));
        return 2;
    }
    if (put(o, text) != 0) {
        return 2;
    }
    return read != 0 ? read : thresholds;
}
