// The collection benchmark: full collections of the real `run` against the simulated
// instrument at /dev/ttyM0 and a private database server, in three scenarios, printing per
// scenario the median CPU time (user + system), wall time, wall time above the dialogue's own
// floor, and peak resident memory of the run process itself.
//
// The dialogue's floor is what no collector could beat: the 2-second pause after the request
// plus the time until the end marker has arrived, or, when none comes, until the whole-second
// capture window closes (two clock seconds after the reading taken when the pause ended). It
// is worked out per run from the moment the simulator received the request.
//
// Not a test: it prints figures and fails only when a collection does not work at all.
// Needs root (it links /dev/ttyM0). Usage: collection_bench [--runs N]   (N 1 to 1000, default 5)
#include "instrument_report.hpp"
#include "mariadb_server.hpp"
#include "process.hpp"
#include "pty_pair.hpp"
#include "sim_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

int runs = 5;

constexpr double kCpuTarget = 0.05;       // seconds per collection
constexpr double kRssTargetMiB = 8;       // peak resident memory
constexpr double kAboveFloorTarget = 0.2; // seconds of wall time above the floor

struct Scenario {
    const char* name;
    std::string report;               // what the instrument answers with
    std::vector<std::string> options; // of the simulator
    bool window_closes;               // no end marker arrives within the window
};

struct Figures {
    int status = -1;
    double cpu = 0;
    double wall = 0;
    double floor = 0;
    double rss_mib = 0;
    double cpu_all = 0; // with the programs it started (database client, copy)
    double rss_all_mib = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Calendar time minus monotonic time, in seconds: the same for every process of the machine
// while the calendar clock is not stepped.
double calendar_minus_monotonic() {
    timespec calendar{};
    timespec monotonic{};
    ::clock_gettime(CLOCK_REALTIME, &calendar);
    ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
    return static_cast<double>(calendar.tv_sec - monotonic.tv_sec) +
           static_cast<double>(calendar.tv_nsec - monotonic.tv_nsec) / 1e9;
}

class CollectionBench : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!DeviceLink::can_link("/dev/ttyM0", &why)) {
            GTEST_SKIP() << why;
        }
        ::mkdir(dir.file("out").c_str(), 0755);
        ::mkdir(dir.file("send").c_str(), 0755);
        write_file(dir.file("port.cfg"),
                   "COMPORT = 1\nSPEEDRATE = 9600\nPARITY_BIT = 0\nDATABITS = 8\nSTOP_BIT = 1\n"
                   "SAVEDATA = " +
                       dir.path() + "/out\nSENDDATA = " + dir.path() +
                       "/send\nFILENAME = site\nFILEEXTEND = xml\nLOGPATH = " + dir.path() +
                       "\nLOGFILENAME = run.log\n" + db_cfg_lines());
    }

    // One collection: a fresh table (so every run stores and exports), a fresh simulator.
    Figures collect(const Scenario& s) {
        Figures f;
        db_clear();
        write_file(dir.file("report.txt"), s.report);
        SimProcess sim("/dev/ttyM0", dir.file("report.txt"), s.options);
        if (!sim.ready()) {
            ADD_FAILURE() << sim.error();
            return f;
        }
        const ProcessResult p = run_process({BENCH_SPAWN_PATH, dir.path(), run_binary()});
        sim.stop();
        double start = 0;
        std::istringstream(p.out) >> f.status >> f.wall >> start >> f.cpu >> f.rss_mib >>
            f.cpu_all >> f.rss_all_mib;
        f.rss_mib /= 1024;
        f.rss_all_mib /= 1024;

        const std::size_t at = sim.output().find(" at ");
        if (at == std::string::npos) {
            ADD_FAILURE() << "the simulator saw no request: " << sim.output();
            return f;
        }
        const double request = std::strtod(sim.output().c_str() + at + 4, nullptr);
        // The pause ends 2 s after the request; the window two whole seconds of the monotonic
        // clock after its reading taken then. The simulator stamps the request in calendar
        // time, so the monotonic reading is worked out from the two clocks' difference.
        const double mono_pause_end = request - calendar_minus_monotonic() + 2;
        const double end = s.window_closes
                               ? request + 2 + (std::floor(mono_pause_end) + 2 - mono_pause_end)
                               : request + 2;
        f.floor = end - start;
        return f;
    }

    TempDir dir;
};

TEST_F(CollectionBench, ThreeScenarios) {
    const std::string sample = read_file(sample_report_path());
    const Scenario scenarios[] = {
        {"prompt complete reply (9600 bit/s)", sample, {"--pace", "960"}, false},
        {"paced 2400 bit/s, outlasts the window", report_of(40), {"--pace", "240"}, true},
        {"silent after the first character", sample, {"--stop-after", "1"}, true},
    };

    std::printf("\n%d collections per scenario; medians; targets: CPU <= %.2f s, peak RSS <= "
                "%.0f MiB, wall <= floor + %.1f s\n\n",
                runs, kCpuTarget, kRssTargetMiB, kAboveFloorTarget);
    std::printf("%-40s %7s %7s %7s %7s %8s  %-7s %13s\n", "", "", "", "", "", "", "",
                "with children");
    std::printf("%-40s %7s %7s %7s %7s %8s  %-7s %6s %6s\n", "scenario", "CPU s", "wall s",
                "floor s", "above s", "RSS MiB", "targets", "CPU s", "MiB");
    for (const Scenario& s : scenarios) {
        std::vector<double> cpu, wall, floor, above, rss, cpu_all, rss_all;
        for (int i = 0; i < runs; ++i) {
            const Figures f = collect(s);
            ASSERT_EQ(f.status, 0) << s.name << ": the collection failed";
            cpu.push_back(f.cpu);
            wall.push_back(f.wall);
            floor.push_back(f.floor);
            above.push_back(f.wall - f.floor);
            rss.push_back(f.rss_mib);
            cpu_all.push_back(f.cpu_all);
            rss_all.push_back(f.rss_all_mib);
        }
        const double peak = *std::max_element(rss.begin(), rss.end());
        const bool met = median(cpu) <= kCpuTarget && peak <= kRssTargetMiB &&
                         median(above) <= kAboveFloorTarget;
        std::printf("%-40s %7.3f %7.3f %7.3f %7.3f %8.1f  %-7s %6.3f %6.1f\n", s.name, median(cpu),
                    median(wall), median(floor), median(above), median(rss), met ? "met" : "MISSED",
                    median(cpu_all), median(rss_all));
    }
    std::printf("\nCPU and RSS of the run process itself (RSS: median; the targets use the "
                "largest).\n\"with children\": together with the database client and the copy "
                "program that the export starts.\n");
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        const long n = std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc
                           ? std::strtol(argv[++i], &end, 10)
                           : 0;
        if (end != nullptr && *end == '\0' && n >= 1 && n <= 1000) {
            runs = static_cast<int>(n);
        } else {
            std::fprintf(stderr, "usage: collection_bench [--runs N]\n");
            return 2;
        }
    }
    add_mariadb_environment();
    return RUN_ALL_TESTS();
}
