// collector-metrics: the health of this station as metrics for the node exporter.
//
// Started as root, it reads port.cfg as root and leaves the reading of the table and of
// systemd to a child that has taken on the service account, as the collection's own
// account reaches the database (also when the database knows it by its system user alone);
// the parent, still root, writes the file into the node exporter's folder.
#include "child_process.hpp"
#include "health_metrics.hpp"
#include "station.hpp"
#include "station_facts.hpp"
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
    "usage: collector-metrics [-c FILE] [-u ACCOUNT] [--station=NAME] [--output=FILE]\n"
    "Prints the station's health in the Prometheus text format: its table measurement as\n"
    "port.cfg FILE (default /etc/collector/port.cfg) names it, its newest record and the last\n"
    "collection as systemd recorded it. --output writes FILE atomically instead (a temporary\n"
    "file beside it, renamed over it). NAME (default the host name) labels the samples.\n"
    "Started as root it reads the table as ACCOUNT (default collector).\n"
    "Exit status: 0 written; 1 the table could not be read (the metrics say so); 2 wrong use,\n"
    "port.cfg unreadable or the file not written.\n";

int wrong_use() {
    std::fputs(kUsage.data(), stderr);
    return 2;
}

// The metrics text of the station: 0 or 1 (the table unreadable; said on standard error).
int station_metrics(const std::string& name, std::string& text) {
    HealthFacts facts;
    std::string why;
    const int read = station_health(name, facts, why);
    if (read != 0) {
        std::fprintf(stderr, "collector-metrics: the table cannot be read: %s\n", why.c_str());
    }
    facts.last_collection = last_collection("collector.service");
    facts.made = static_cast<long long>(std::time(nullptr));
    text = metrics_text(facts);
    return read;
}

// station_metrics in a child that has taken on `account`: its result, or 2 when the child
// could not take it on or did not end normally.
int station_metrics_as(const std::string& account, const std::string& name, std::string& text) {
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
        if (become_account(account, why) == kAccountFailed) {
            std::fprintf(stderr, "collector-metrics: cannot take on the account %s: %s\n",
                         account.c_str(), why.c_str());
            ::_exit(2);
        }
        std::string out;
        const int result = station_metrics(name, out);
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

int main(int argc, char** argv) {
    std::string config = "/etc/collector/port.cfg";
    std::string account = kServiceAccount;
    std::string name = default_station_name();
    std::string output;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage.data(), stdout);
            return 0;
        }
        if ((arg == "-c" || arg == "-u") && i + 1 < argc) {
            (arg == "-c" ? config : account) = argv[++i];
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
    std::string why;
    if (read_station_config(config, why) != 0) {
        std::fprintf(stderr, "collector-metrics: %s\n", why.c_str());
        return 2;
    }
    std::string text;
    const int read =
        ::geteuid() == 0 ? station_metrics_as(account, name, text) : station_metrics(name, text);
    if (read == 2) {
        return 2;
    }
    if (put_metrics(output, text, why) != 0) {
        if (!why.empty()) {
            std::fprintf(stderr, "collector-metrics: %s\n", why.c_str());
        }
        return 2;
    }
    return read;
}
