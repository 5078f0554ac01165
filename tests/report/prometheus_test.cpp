// The shipped alert rules in a real Prometheus (Debian's package), started privately, scraping
// node exporters whose textfile collectors serve the metrics files of stations and of central
// servers, as the metrics code writes them. Every alert fires once for the problem made for
// it and clears when it is mended; a sound station stays quiet throughout.
//
// Prometheus cannot be hurried, so the rules are read with their waits (for:) and the
// collections' window in seconds where the file says minutes; their expressions, labels and
// annotations are the shipped ones. A metrics file that is 1000 s old, a record overdue by
// hours are made by their time stamps.
#include "health_metrics.hpp"
#include "process.hpp"
#include "record_values.hpp"
#include "report_test_support.hpp"
#include "site_thresholds.hpp"
#include "temp_dir.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

const std::string kRules = COLLECTOR_RULES_FILE;

std::string url_encoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            c == '-' || c == '_' || c == '.') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0xf];
        }
    }
    return out;
}

// The shipped rules with minutes read as seconds in for: and in range selectors of minutes.
std::string hurried_rules() {
    const std::string text = read_file(kRules);
    std::string out = std::regex_replace(text, std::regex("for: ([0-9]+)m"), "for: $1s");
    return std::regex_replace(out, std::regex("\\[([0-9]+)m\\]"), "[$1s]");
}

MeasurementRecord record_stopped_at(long long unix_seconds, const char* sampling) {
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[16];
    char time[16];
    (void)std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    (void)std::strftime(time, sizeof time, "%H:%M:%S", &tm);
    MeasurementRecord r;
    r.stopdate = date;
    r.stoptime = time;
    r.samplingtime = sampling;
    r.flowrate = "2.30";
    r.standard = "1.013";
    r.operating = "1234.5";
    r.tam = "21.4";
    r.tfm = "22.0";
    r.tim = "23.1";
    r.pam = "1013";
    r.cloggedfilter = "2";
    r.filter = "A1";
    return r;
}

// A station whose newest record stopped a quarter of an hour ago, sampled hourly.
StationHealth sound(const std::string& name, long long now, bool fleet) {
    StationHealth s;
    s.name = name;
    if (fleet) {
        s.link = LinkHealth{true, 0};
        s.planted = 0;
    }
    s.table_read = true;
    s.rows = 100;
    s.newest = record_stopped_at(now - 900, "1:00:00");
    return s;
}

// One node exporter serving the metrics file of one machine.
struct Exporter {
    TempDir dir;
    int port = 0;
    Child child;
    std::string file() const { return dir.file("collector.prom"); }
    std::string instance() const { return "127.0.0.1:" + std::to_string(port); }
};

class PrometheusAlerts : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        prometheus.stop(SIGTERM, 10);
        for (auto& [name, e] : exporters) {
            e.child.stop(SIGTERM, 5);
        }
    }

    Exporter& exporter(const std::string& name) { return exporters[name]; }

    void start_exporter(const std::string& name) {
        Exporter& e = exporters[name];
        e.port = free_port();
        ASSERT_GT(e.port, 0);
        ChildStart how;
        how.output_file = work.file(name + ".log");
        e.child = start_child({"/usr/bin/prometheus-node-exporter",
                               "--web.listen-address=127.0.0.1:" + std::to_string(e.port),
                               "--collector.disable-defaults", "--collector.textfile",
                               "--collector.textfile.directory=" + e.dir.path()},
                              how);
        ASSERT_TRUE(e.child.started()) << e.child.error();
    }

    void start_prometheus() {
        write_file(work.file("collector.rules.yml"), hurried_rules());
        std::string targets;
        for (const auto& [name, e] : exporters) {
            targets += (targets.empty() ? "'" : ", '") + e.instance() + "'";
        }
        write_file(work.file("prometheus.yml"),
                   "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                   "rule_files:\n  - collector.rules.yml\n"
                   "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                   "      - targets: [" +
                       targets + "]\n");
        port = free_port();
        ASSERT_GT(port, 0);
        ChildStart how;
        how.cwd = work.path();
        how.output_file = work.file("prometheus.log");
        prometheus =
            start_child({"/usr/bin/prometheus", "--config.file=" + work.file("prometheus.yml"),
                         "--storage.tsdb.path=" + work.file("data"),
                         "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                        how);
        ASSERT_TRUE(prometheus.started()) << prometheus.error();
        for (int i = 0; i < 300 && http_get(port, "/-/ready").empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(http_get(port, "/-/ready").empty()) << read_file(work.file("prometheus.log"));
    }

    // The result of an instant query: each sample's labels as text ("k":"v",...).
    std::vector<std::string> query(const std::string& promql) const {
        const std::string body = http_get(port, "/api/v1/query?query=" + url_encoded(promql));
        std::vector<std::string> out;
        static const std::regex metric("\"metric\":\\{([^}]*)\\}");
        for (auto it = std::sregex_iterator(body.begin(), body.end(), metric);
             it != std::sregex_iterator(); ++it) {
            out.push_back((*it)[1]);
        }
        return out;
    }

    // The firing alerts as "Name station instance" (empty parts where an alert has none).
    std::multiset<std::string> firing() const {
        std::multiset<std::string> out;
        static const std::regex label("\"([a-z_]+)\":\"([^\"]*)\"");
        for (const std::string& m : query("ALERTS{alertstate=\"firing\"}")) {
            std::map<std::string, std::string> l;
            for (auto it = std::sregex_iterator(m.begin(), m.end(), label);
                 it != std::sregex_iterator(); ++it) {
                l[(*it)[1]] = (*it)[2];
            }
            std::string name = l["alertname"] + " " + l["station"] + " " + l["instance"];
            if (!l["quantity"].empty()) {
                name += " " + l["quantity"];
            }
            out.insert(name);
        }
        return out;
    }

    // Waits until the firing alerts are `expected`; false when they are not within `seconds`.
    bool wait_for(const std::multiset<std::string>& expected, int seconds) const {
        for (int i = 0; i < seconds * 2; ++i) {
            if (firing() == expected) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    }

    static std::string shown(const std::multiset<std::string>& alerts) {
        std::string out;
        for (const std::string& a : alerts) {
            out += "  " + a + "\n";
        }
        return out;
    }

    void put(const std::string& name, const HealthFacts& facts) {
        std::string why;
        ASSERT_EQ(put_metrics(exporter(name).file(), metrics_text(facts), why), 0) << why;
    }

    TempDir work;
    std::map<std::string, Exporter> exporters;
    Child prometheus;
    int port = 0;
};

// The central server's facts: `sound_only` mends every station; `with_gone` lists the
// station that goes later.
HealthFacts central_facts(long long now, bool sound_only, bool with_gone) {
    HealthFacts f;
    f.fleet = true;
    f.made = now;
    f.central_planted = 0;
    f.stations.push_back(sound("sound", now, true));
    StationHealth north = sound("north", now, true);
    StationHealth south = sound("south", now, true);
    StationHealth west = sound("west", now, true);
    StationHealth future = sound("future", now, true);
    StationHealth undated = sound("undated", now, true);
    StationHealth clog = sound("clog", now, true);
    StationHealth hot = sound("hot", now, true);
    StationHealth broken = sound("broken", now, true);
    StationHealth odd = sound("odd", now, true);
    StationHealth planted = sound("planted", now, true);
    if (!sound_only) {
        planted.planted = 3;
        // Its newest record, the same as the station's own: a day old, sampled hourly.
        north.newest = record_stopped_at(now - 86400, "1:00:00");
        south.link = LinkHealth{false, -1};
        west.link = LinkHealth{true, 700};
        future.newest->stopdate = "2099-12-31";
        undated.newest->stoptime = "noon";
        clog.newest->cloggedfilter = "09";
        hot.newest->flowrate = "12";
        hot.newest->tam = "-45";
        hot.newest->pam = "700";
        odd.newest->standard = "99";
        broken.table_read = false;
        broken.newest.reset();
    }
    for (StationHealth* s :
         {&north, &south, &west, &future, &undated, &clog, &hot, &broken, &odd, &planted}) {
        f.stations.push_back(*s);
    }
    if (with_gone) {
        f.stations.push_back(sound("gone", now, true));
    }
    return f;
}

// A station's own facts.
HealthFacts station_facts(const StationHealth& s, long long now, bool collected) {
    HealthFacts f;
    f.made = now;
    f.stations.push_back(s);
    f.last_collection = CollectionHealth{true, collected, collected ? 0 : 1, now - 60};
    return f;
}

TEST_F(PrometheusAlerts, EachAlertFiresOnceAndClears) {
    // The site's thresholds: a clogged-filter threshold, and a range for the volume too.
    write_file(work.file("thresholds.conf"), "cloggedfilter = 5\nstandard = 0 10\n");
    std::string why;
    ASSERT_EQ(load_site_thresholds(work.file("thresholds.conf"), why), 0) << why;

    for (const char* name :
         {"central", "central2", "blind", "sound", "north", "east", "frozen", "lost"}) {
        start_exporter(name);
    }
    const long long now = static_cast<long long>(std::time(nullptr));
    put("central", central_facts(now, false, true));
    HealthFacts unreachable;
    unreachable.fleet = true;
    unreachable.source_read = false;
    unreachable.made = now;
    put("central2", unreachable);
    // A central server whose account cannot see every trigger and event: no count at all.
    HealthFacts blind = central_facts(now, true, false);
    blind.stations = {sound("sound", now, true)};
    blind.stations.front().planted.reset();
    blind.central_planted.reset();
    put("blind", blind);
    put("sound", station_facts(sound("sound", now, false), now, true));
    StationHealth north = sound("north", now, false);
    north.newest = record_stopped_at(now - 86400, "1:00:00");
    put("north", station_facts(north, now, false));
    HealthFacts east;
    east.made = now;
    east.source_read = false;
    StationHealth unread;
    unread.name = "east";
    east.stations.push_back(unread);
    put("east", east);
    HealthFacts frozen = station_facts(sound("frozen", now, false), now - 1000, true);
    put("frozen", frozen);
    put("lost", station_facts(sound("lost", now, false), now, true));
    start_prometheus();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // Once every file is scraped, the lost machine's file goes, and the central server's list
    // loses gone.
    const auto all_scraped = [&] {
        return query("collector_metrics_made_timestamp_seconds").size() == exporters.size() &&
               !query("collector_table_up{station=\"gone\"}").empty();
    };
    for (int i = 0; i < 300 && !all_scraped(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(all_scraped()) << read_file(work.file("prometheus.log"));
    ::unlink(exporter("lost").file().c_str());
    put("central", central_facts(now, false, false));

    const std::string c = exporter("central").instance();
    const std::multiset<std::string> expected = {
        "CollectorMetricsStale  " + exporter("frozen").instance(),
        "CollectorMetricsGone  " + exporter("lost").instance(),
        "CollectorCentralDown  " + exporter("central2").instance(),
        "CollectorSettingsUnreadable east " + exporter("east").instance(),
        "CollectorStationGone gone " + c,
        "CollectorTableDown broken " + c,
        "CollectorLinkDown south " + c,
        "CollectorLinkBehind west " + c,
        "CollectorPlantedCode planted " + c,
        "CollectorPlantedCodeUnknown  " + exporter("blind").instance(),
        // From the station's own file and the central server's copy: one alert.
        "CollectorNoNewRecord north ",
        "CollectorRecordFromFuture future ",
        "CollectorRecordUndated undated ",
        "CollectorCollectionFailed north " + exporter("north").instance(),
        "CollectorFilterClogged clog ",
        "CollectorFlowRateImplausible hot  flowrate",
        "CollectorTemperatureImplausible hot  tam",
        "CollectorPressureImplausible hot  pam",
        "CollectorValueImplausible odd  standard",
    };
    EXPECT_TRUE(wait_for(expected, 90)) << "expected:\n"
                                        << shown(expected) << "firing:\n"
                                        << shown(firing());

    // Mended: every file renewed and sound, the lost one back.
    const long long later = static_cast<long long>(std::time(nullptr));
    put("central", central_facts(later, true, true));
    HealthFacts reached = central_facts(later, true, false);
    reached.stations = {sound("sound", later, true)};
    put("central2", reached);
    put("blind", reached);
    put("north", station_facts(sound("north", later, false), later, true));
    put("east", station_facts(sound("east", later, false), later, true));
    put("frozen", station_facts(sound("frozen", later, false), later, true));
    put("lost", station_facts(sound("lost", later, false), later, true));
    EXPECT_TRUE(wait_for({}, 90)) << "still firing:\n" << shown(firing());

    // Over the whole run: one alert per problem (no second series of any alert), and none
    // ever about the sound station or its machine.
    const auto per_alert =
        query("count by (alertname) (count by (alertname, station, instance, "
              "quantity) (count_over_time(ALERTS{alertstate=\"firing\"}[10m])))");
    EXPECT_EQ(per_alert.size(), expected.size());
    const auto more = query("count by (alertname) (count by (alertname, station, instance, "
                            "quantity) (count_over_time(ALERTS{alertstate=\"firing\"}[10m]))) > 1");
    EXPECT_TRUE(more.empty()) << more.front();
    EXPECT_TRUE(query("count_over_time(ALERTS{station=\"sound\"}[10m])").empty());
    EXPECT_TRUE(
        query("count_over_time(ALERTS{instance=\"" + exporter("sound").instance() + "\"}[10m])")
            .empty());
}

// Every rule says how long its condition must hold, how bad it is, and what it means.
TEST(ShippedRules, EveryRuleHasForSeveritySummaryAndDescription) {
    std::istringstream in(read_file(kRules));
    std::vector<std::string> rules;
    std::string rule;
    for (std::string line; std::getline(in, line);) {
        if (line.find("- alert: ") != std::string::npos) {
            rules.push_back(line);
        } else if (!rules.empty() && line.find_first_not_of(' ') != std::string::npos &&
                   line.find_first_not_of(' ') >= 8 && line[line.find_first_not_of(' ')] != '#') {
            rules.back() += "\n" + line;
        }
    }
    ASSERT_GE(rules.size(), 17U);
    for (const std::string& r : rules) {
        for (const char* key : {"\n        for: ", "\n          severity: ",
                                "\n          summary: ", "\n          description: "}) {
            EXPECT_NE(r.find(key), std::string::npos) << key << " missing in\n" << r;
        }
    }
}

} // namespace
