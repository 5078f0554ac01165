#include "page_set.hpp"

#include "page_html.hpp"
#include "record_values.hpp"
#include "shown_bytes.hpp"
#include "station_facts.hpp"
#include "station_plots.hpp"
#include "whole_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stations in a row whose plots gnuplot did not draw, after which the others' are not tried:
// a gnuplot that fails for every station (or hangs until its time limit) costs this many
// runs, not one per station.
constexpr int kMostPlotFailuresInARow = 3;
// The file in a set that names each station's plots and the data they were drawn from.
constexpr std::string_view kPlotKeysFile = ".plots";
// The mode of every page and of the set's folder: a web server's account reads them.
constexpr unsigned kPageMode = 0644;
constexpr mode_t kSetFolderMode = 0755;

// Removes a folder that write_report made: plain files in it, then the folder.
void remove_set(const std::string& folder) {
    if (DIR* d = ::opendir(folder.c_str())) {
        // One thread; readdir_r is deprecated in its favour.
        // cppcheck-suppress readdirCalled
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                ::unlink(in_folder(folder, name).c_str());
            }
        }
        ::closedir(d);
    }
    ::rmdir(folder.c_str());
}

// The fingerprint of what a station's plots are drawn from: the period, the plotting program
// and the table's size and newest record. Rows are only ever added, so a table with the same
// number of rows and the same newest record gives the same plots.
std::string plot_key(const StationView& s, const ReportOptions& o) {
    if (!s.health.table_read) {
        return {};
    }
    std::string facts = std::to_string(kPlotsVersion) + " " + std::to_string(local_day(o.now)) +
                        " " + std::to_string(o.days) + " " + std::to_string(kMostPlottedRecords) +
                        " " + std::to_string(kMostBuckets) + " " + o.gnuplot + " " +
                        std::to_string(s.health.rows);
    if (s.health.newest) {
        for (const RecordColumn& c : kRecordColumns) {
            facts += '\x1f';
            facts += (*s.health.newest.*c.member).view();
        }
    }
    // FNV-1a, 64 bits: a fingerprint, not a secret.
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : facts) {
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    char buf[20];
    (void)std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// The plots of the set in `folder`, by station: the key and the SVG files (.plots holds a
// line "NAME KEY FILE..." for each station whose plots were all made).
std::map<std::string, std::pair<std::string, std::vector<std::string>>>
read_plot_keys(const std::string& folder) {
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> keys;
    const FilePtr f(std::fopen(in_folder(folder, kPlotKeysFile).c_str(), "re"));
    if (!f) {
        return keys;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
        std::vector<std::string> words;
        std::string w;
        for (const char* c = line; *c != '\0'; ++c) {
            if (*c == ' ' || *c == '\n') {
                if (!w.empty()) {
                    words.push_back(w);
                }
                w.clear();
            } else {
                w += *c;
            }
        }
        if (words.size() < 2 || !usable_station_name(words[0])) {
            continue;
        }
        auto& entry = keys[words[0]];
        entry.first = words[1];
        for (std::size_t i = 2; i < words.size(); ++i) {
            // Only the station's own plots, by the names draw_plots gives them.
            if (words[i].starts_with(words[0] + "-") && words[i].ends_with(".svg") &&
                words[i].find('/') == std::string::npos) {
                entry.second.push_back(words[i]);
            }
        }
    }
    return keys;
}

// Takes the plots `svgs` of the set in `old_folder` over into `folder` as hard links: 0, or 1
// when any cannot be (those that were are removed again).
int take_over_plots(const std::string& old_folder, const std::string& folder,
                    const std::vector<std::string>& svgs) {
    for (std::size_t i = 0; i < svgs.size(); ++i) {
        if (::link(in_folder(old_folder, svgs[i]).c_str(), in_folder(folder, svgs[i]).c_str()) !=
            0) {
            for (std::size_t j = 0; j < i; ++j) {
                ::unlink(in_folder(folder, svgs[j]).c_str());
            }
            return 1;
        }
    }
    return 0;
}

// Whether `name` in `parent` is a folder that write_report made for the target with `prefix`.
bool is_set_folder(const std::string& name, const std::string& prefix) {
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           name.substr(prefix.size()) != "link" && name.substr(prefix.size()) != "lock";
}

// Removes every folder beside the target that a run left behind (killed before its swap),
// all but the one the target names.
void remove_left_sets(const std::string& parent, const std::string& prefix,
                      const std::string& current) {
    std::vector<std::string> left;
    if (DIR* d = ::opendir(parent.c_str())) {
        // cppcheck-suppress readdirCalled
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            struct stat st {};
            if (is_set_folder(name, prefix) && name != current &&
                ::lstat(in_folder(parent, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                left.push_back(name);
            }
        }
        ::closedir(d);
    }
    for (const std::string& name : left) {
        remove_set(in_folder(parent, name));
    }
}

int sync_folder(const std::string& folder, std::string& why) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) {
        why = "cannot sync " + folder + ": " + std::strerror(errno);
        return 1;
    }
    return 0;
}

// Where the sets of a target live: the folder beside it and the names of its own files there
// (.TARGET.lock, .TARGET.link, the sets .TARGET.XXXXXX).
struct SetPlace {
    std::string parent;
    std::string prefix;
    std::string beside(std::string_view name) const {
        return in_folder(parent, prefix + std::string(name));
    }
};

// The name of the set the target links to now, when it is one of ours; empty when there is
// none (the first run) and `why` with 1 when the target is no link.
int current_set(const std::string& target, const SetPlace& place, std::string& current,
                std::string& why) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
        why = target + " is not a symbolic link: remove it, collector-report makes it";
        return 1;
    }
    char link[4096];
    const ssize_t n = ::readlink(target.c_str(), link, sizeof link - 1);
    const std::string named = n > 0 ? std::string(link, static_cast<std::size_t>(n)) : "";
    // Only a folder of ours beside the target is read from or removed.
    if (is_set_folder(named, place.prefix) && named.find('/') == std::string::npos) {
        current = named;
    }
    return 0;
}

// Renames a new link to the set `folder_name` over `target`: one step for a reader.
int swap_in(const std::string& target, const SetPlace& place, const std::string& folder_name,
            std::string& why) {
    const std::string link = place.beside("link");
    ::unlink(link.c_str());
    if (::symlink(folder_name.c_str(), link.c_str()) != 0 ||
        ::rename(link.c_str(), target.c_str()) != 0) {
        why = "cannot put the pages in place at " + target + ": " + std::strerror(errno);
        ::unlink(link.c_str());
        return 1;
    }
    return 0;
}

// What a run knows while it makes a set: the plots of the set before and the fingerprints of
// the new one.
struct SetRun {
    std::string old_folder;
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> old_plots;
    std::string folder;
    std::string keys;
    int failed_in_a_row = 0;
};

// Makes station `s`'s plots (taken over from the set before where their data are the same)
// and its page in the new set: 0, or 1 with `why` when the page cannot be written. What
// failed for the station alone is in its view.
int make_station(SetRun& run, StationView& s, const ReportOptions& o, const StationLoader& load,
                 std::string& why) {
    const std::string key = plot_key(s, o);
    std::vector<std::string> plots;
    bool drawn = false;
    const auto before = run.old_plots.find(s.health.name);
    if (!key.empty() && before != run.old_plots.end() && before->second.first == key &&
        take_over_plots(run.old_folder, run.folder, before->second.second) == 0) {
        plots = before->second.second;
        drawn = true;
    }
    s.period = period_series(local_day(o.now) - o.days + 1, o.days);
    std::string station_why;
    if (!s.health.table_read) {
        // Its summary could not be read: the page says so, nothing more to read.
    } else if (load && load(s, drawn, station_why) != 0) {
        s.health.table_read = false;
        s.failure = station_why;
        for (const std::string& svg : plots) {
            ::unlink(in_folder(run.folder, svg).c_str());
        }
        plots.clear();
    } else if (!drawn && run.failed_in_a_row >= kMostPlotFailuresInARow) {
        s.plots_failed = true;
        s.failure = "not tried: gnuplot failed for " + std::to_string(kMostPlotFailuresInARow) +
                    " stations in a row";
    } else if (!drawn) {
        if (draw_plots(run.folder, s.health.name, s.period, o.gnuplot, plots, station_why) != 0) {
            s.plots_failed = true;
            s.failure = station_why;
            ++run.failed_in_a_row;
        } else if (!plots.empty()) {
            run.failed_in_a_row = 0;
        }
    }
    if (s.failure.empty() && !key.empty()) {
        run.keys += s.health.name + " " + key;
        for (const std::string& svg : plots) {
            run.keys += " " + svg;
        }
        run.keys += "\n";
    }
    const int result = write_whole_file(in_folder(run.folder, station_page_name(s.health.name)),
                                        station_page(s, o, plots), kPageMode, why);
    // The station's rows are not needed any more: the next station's take their place.
    s.period = PeriodSeries{};
    s.newest.clear();
    s.newest.shrink_to_fit();
    return result;
}

} // namespace

bool usable_target(const std::string& path) {
    if (path.empty() || path.back() == '/' || path.size() > 1024) {
        return false;
    }
    for (const char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/' || c == '+' ||
                        c == '-';
        if (!ok) {
            return false;
        }
    }
    const std::string name = name_of(path);
    return name != "." && name != "..";
}

int write_report(const std::string& target, std::vector<StationView>& stations,
                 const ReportOptions& o, const StationLoader& load, std::string& why) {
    if (!usable_target(target)) {
        why = "the target is letters, digits and _ . / + - only, not ending in /";
        return 1;
    }
    for (const StationView& s : stations) {
        if (!usable_station_name(s.health.name)) {
            why = "a station's name is letters, digits, _ or -: " + shown_bytes(s.health.name);
            return 1;
        }
    }
    const SetPlace place{folder_of(target), "." + name_of(target) + "."};

    // One run at a time per target: the lock is held until the end of this function.
    const std::string lock_file = place.beside("lock");
    const UniqueFd lock(
        ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPageMode));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
        why = "cannot lock " + lock_file + ": " + std::strerror(errno);
        return 1;
    }
    std::string old;
    if (current_set(target, place, old, why) != 0) {
        return 1;
    }
    remove_left_sets(place.parent, place.prefix, old);
    SetRun run;
    if (!old.empty()) {
        run.old_folder = in_folder(place.parent, old);
        run.old_plots = read_plot_keys(run.old_folder);
    }
    run.folder = place.beside("XXXXXX");
    if (::mkdtemp(run.folder.data()) == nullptr) {
        why = "cannot make a folder in " + place.parent + ": " + std::strerror(errno);
        return 1;
    }
    ::chmod(run.folder.c_str(), kSetFolderMode);

    int result = 0;
    for (std::size_t i = 0; result == 0 && i < stations.size(); ++i) {
        result = make_station(run, stations[i], o, load, why);
    }
    if (result == 0) {
        result = write_whole_file(in_folder(run.folder, "index.html"), fleet_page(stations, o),
                                  kPageMode, why);
    }
    if (result == 0) {
        result = write_whole_file(in_folder(run.folder, kPlotKeysFile), run.keys, kPageMode, why);
    }
    // Every page was synced with its entry as it was written, every plot as it was drawn; the
    // entries of the plots taken over once more before the swap.
    const std::string folder_name = name_of(run.folder);
    if (result != 0 || sync_folder(run.folder, why) != 0 ||
        swap_in(target, place, folder_name, why) != 0) {
        remove_set(run.folder);
        return 1;
    }
    std::string sync_why;
    (void)sync_folder(place.parent, sync_why);
    if (!old.empty() && old != folder_name) {
        remove_set(run.old_folder);
    }
    return 0;
}
