#include "report_pages.hpp"

#include "child_process.hpp"
#include "handles.hpp"
#include "record_values.hpp"
#include "station_facts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How much later than its sampling period allows a new record may come: a collection every
// 15 minutes, a clock a little off and the replication (the alert rules use the same).
constexpr long long kRecordSlackSeconds = 7200;
// Rows in a station page's table.
constexpr unsigned kNewestRowsShown = 20;
// A period longer than this shows the year on its time axis.
constexpr int kDaysWithoutYear = 366;
// How the plots are drawn, in the fingerprint of their data: a new number whenever their
// drawing changes, so that a renewal does not take over plots drawn the old way.
constexpr int kPlotsVersion = 2;
// Stations in a row whose plots gnuplot did not draw, after which the others' are not tried:
// a gnuplot that fails for every station (or hangs until its time limit) costs this many
// runs, not one per station.
constexpr int kMostPlotFailuresInARow = 3;
// The file in a set that names each station's plots and the data they were drawn from.
constexpr std::string_view kPlotKeysFile = ".plots";

// How bad each kind of problem is: the fleet page puts the worst first.
constexpr int kWeightUnreadable = 90;
constexpr int kWeightLink = 80;
constexpr int kWeightCollection = 70;
constexpr int kWeightPlots = 65;
constexpr int kWeightSilent = 60;
constexpr int kWeightAhead = 60;
constexpr int kWeightBehind = 50;
constexpr int kWeightNoRecords = 40;
constexpr int kWeightRange = 30;
constexpr int kWeightClogged = 20;

// One plot: its file's suffix, its title, the unit of its values (empty: the instrument gives
// none), and the quantities drawn on it.
struct PlotLayout {
    const char* file;
    const char* title;
    const char* unit;
    std::vector<const char*> columns;
};

const std::vector<PlotLayout>& plot_layouts() {
    static const std::vector<PlotLayout> layouts = {
        {"flowrate", "Flow rate (flowrate)", "m\u00b3/h", {"flowrate"}},
        {"volume", "Volume (standard)", "", {"standard"}},
        {"temperatures", "Temperatures (tam, tfm, tim)", "", {"tam", "tfm", "tim"}},
        {"pressure", "Pressure (pam)", "", {"pam"}},
        {"operating", "Operating time (operating)", "", {"operating"}},
    };
    return layouts;
}

std::size_t plotted_index(std::string_view column) {
    for (std::size_t i = 0; i < kPlottedColumns.size(); ++i) {
        if (kPlottedColumns[i] == column) {
            return i;
        }
    }
    return kPlottedColumns.size();
}

const Quantity* quantity(std::string_view column) {
    for (const Quantity& q : kQuantities) {
        if (q.column == column) {
            return &q;
        }
    }
    return nullptr;
}

constexpr const char* kSeriesColours[] = {"#1f6fb2", "#c0392b", "#2e8b57"};

std::string shown(std::string_view bytes) {
    return html_escaped(shown_text(bytes));
}

std::string duration_text(long long s) {
    if (s < 0) {
        return "-" + duration_text(-s);
    }
    if (s < 120) {
        return std::to_string(s) + " s";
    }
    if (s < 7200) {
        return std::to_string(s / 60) + " min";
    }
    if (s < 172800) {
        return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
    }
    return std::to_string(s / 86400) + " d " + std::to_string(s % 86400 / 3600) + " h";
}

// `t` in the local zone as `format` (strftime) gives it; `fallback` when it cannot be shown.
std::string local_text(long long t, const char* format, const char* fallback) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    char buf[64] = "";
    if (localtime_r(&tt, &tm) == nullptr || std::strftime(buf, sizeof buf, format, &tm) == 0) {
        return fallback;
    }
    return buf;
}

std::string local_time_text(long long t) {
    return local_text(t, "%Y-%m-%d %H:%M:%S %Z", "?");
}

// The zone an instant is shown in: its abbreviation at `t`.
std::string zone_at(long long t) {
    return local_text(t, "%Z", "");
}

// --- what the pages take from the station ------------------------------------------------

// The stop of `r` as a Unix time stamp, read in station `s`'s clock zone.
std::optional<long long> station_stop_timestamp(const StationView& s, const MeasurementRecord& r) {
    return stop_timestamp(r, s.health.zone);
}

// The abbreviation of station `s`'s clock zone at `t` (e.g. CET, UTC).
std::string station_zone_at(const StationView& s, long long t) {
    const ZoneScope zone(s.health.zone);
    return zone_at(t);
}

const MeasurementRecord* newest_of(const StationView& s) {
    return s.health.table_read && s.health.newest ? &*s.health.newest : nullptr;
}

std::string state_text(const StationView& s, const ReportOptions& o) {
    if (o.fleet) {
        if (!s.health.link) {
            return "no link";
        }
        return s.health.link->running ? "link runs" : "link down";
    }
    if (s.last_collection && s.last_collection->running) {
        return "collecting now";
    }
    if (!s.last_collection || !s.last_collection->known) {
        return "no collection recorded";
    }
    const CollectionHealth& c = *s.last_collection;
    std::string t = c.success
                        ? "collected"
                        : "collection failed (exit status " + std::to_string(c.exit_status) + ")";
    if (c.ended > 0) {
        t += ", " + local_time_text(c.ended);
    }
    return t;
}

const char* kStyle = R"(<style>
body{font-family:"DejaVu Sans",Verdana,sans-serif;margin:0 auto;padding:0.5em 1em;max-width:76em;color:#1b1b1b;background:#fff;line-height:1.35}
body.wide{max-width:none}
h1{font-size:1.4em;margin:0.4em 0}
h2{font-size:1.15em;margin:1.2em 0 0.4em}
p.made{color:#555;font-size:0.9em}
.scroll{overflow-x:auto;-webkit-overflow-scrolling:touch}
table{border-collapse:collapse;font-size:0.9em}
th,td{border:1px solid #ccc;padding:0.25em 0.5em;text-align:left;white-space:nowrap}
th{background:#eef2f6}
td.num{text-align:right}
.unknown{color:#6b6b6b;font-style:italic}
p.counts>span{display:inline-block;margin-right:1.2em}
tr.problem td{background:#fdecea}
tr.problem td.state{color:#9b1c1c;font-weight:bold}
.ok{color:#1e6b34}
.bad{color:#9b1c1c;font-weight:bold}
figure{margin:0.6em 0 1.2em}
figure img{display:block;width:100%;max-width:720px;height:auto;border:1px solid #ddd}
figcaption{font-size:0.95em;margin-bottom:0.2em}
a{color:#0b5394}
</style>)";

std::string page_head(const std::string& title, bool wide = false) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           html_escaped(title) + "</title>\n" + kStyle + "\n</head>\n<body" +
           (wide ? " class=\"wide\"" : "") + ">\n";
}

std::string value_cell(const MeasurementRecord* r, const Quantity& q) {
    if (r == nullptr) {
        return "<td class=\"num\"></td>";
    }
    const std::string_view text = (r->*q.member).view();
    const auto v = record_number(text);
    if (!v) {
        // No number: what the record holds is shown, marked as no known value.
        const std::string t = shown(text);
        return "<td class=\"num unknown\">" + (t.empty() ? std::string("unknown") : t) + "</td>";
    }
    const bool bad = implausible(q, *v);
    return std::string("<td class=\"num") + (bad ? " bad" : "") + "\">" + shown(text) + "</td>";
}

// --- files ----------------------------------------------------------------------------------

std::string in_folder(const std::string& folder, std::string_view name) {
    std::string path = folder;
    path += '/';
    path += name;
    return path;
}

// Writes `text` into the new file `path`, on the disk before it returns unless it is only
// gnuplot's input (`durable` false), which is removed again at once.
int write_whole(const std::string& path, std::string_view text, std::string& why,
                bool durable = true) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "cannot create " + path + ": " + std::strerror(errno);
        return 1;
    }
    bool ok = write_all(fd, text);
    ok = (!durable || ::fsync(fd) == 0) && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        return 1;
    }
    return 0;
}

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

std::string number_text(double v) {
    char buf[64];
    (void)std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// Whether `path`'s data reached the disk: 0, or 1 with `why`.
int sync_file(const std::string& path, std::string& why) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) {
        why = "cannot sync " + path + ": " + std::strerror(errno);
        return 1;
    }
    return 0;
}

// The data of one series drawn record by record: "seconds value" lines, a blank line (a
// break) where a day has no record or the value is no number.
std::string record_data(const PeriodSeries& s, std::size_t column, std::size_t& points) {
    std::string data;
    std::optional<long long> last_day;
    bool open = false;
    for (const PlotRecord& r : s.records) {
        const std::optional<double>& v = r.values[column];
        if (open && (!v || (last_day && r.day - *last_day > 1))) {
            data += "\n";
            open = false;
        }
        last_day = r.day;
        if (v) {
            data += std::to_string(r.wall) + " " + number_text(*v) + "\n";
            open = true;
            ++points;
        }
    }
    return data;
}

// The data of one series drawn from buckets: "seconds mean least greatest" lines at each
// bucket's middle, a blank line where a bucket has no value.
std::string bucket_data(const PeriodSeries& s, std::size_t column, std::size_t& points) {
    std::string data;
    bool open = false;
    for (std::size_t i = 0; i < s.buckets.size(); ++i) {
        const Bucket& b = s.buckets[i][column];
        if (b.count == 0) {
            if (open) {
                data += "\n";
            }
            open = false;
            continue;
        }
        const long long middle = (s.first_day + static_cast<long long>(i) * s.bucket_days) * 86400 +
                                 s.bucket_days * 43200;
        data += std::to_string(middle) + " " + number_text(b.sum / static_cast<double>(b.count)) +
                " " + number_text(b.low) + " " + number_text(b.high) + "\n";
        open = true;
        ++points;
    }
    return data;
}

// Makes the plots of `s` into `folder` (a checked path) with one run of gnuplot; the SVG files'
// names in `made`. When gnuplot fails, none of the station's plots is kept and `why` says so
// (1).
int make_plots(const std::string& folder, const StationView& s, const ReportOptions& o,
               std::vector<std::string>& made, std::string& why) {
    const long long today = local_day(o.now);
    const long long from = (today - o.days + 1) * 86400;
    const long long to = (today + 1) * 86400;
    const std::string& name = s.health.name;
    const bool buckets = s.period.bucket_days > 0;
    std::string script =
        "set terminal svg size 720,280 dynamic font 'DejaVu Sans,11' background '#ffffff'\n";
    std::vector<std::string> data_files;
    std::vector<std::string> svgs;
    for (const PlotLayout& plot : plot_layouts()) {
        std::string plot_lines;
        for (std::size_t i = 0; i < plot.columns.size(); ++i) {
            const std::size_t column = plotted_index(plot.columns[i]);
            std::size_t points = 0;
            const std::string data = buckets ? bucket_data(s.period, column, points)
                                             : record_data(s.period, column, points);
            if (points == 0) {
                continue;
            }
            const std::string file =
                in_folder(folder, name + "-" + std::string(plot.columns[i]) + ".dat");
            if (write_whole(file, data, why, false) != 0) {
                for (const std::string& f : data_files) {
                    ::unlink(f.c_str());
                }
                return 1;
            }
            data_files.push_back(file);
            const char* colour = kSeriesColours[i % 3];
            plot_lines += plot_lines.empty() ? "plot " : ", ";
            if (buckets) {
                // The range as a band, the mean as a line over it.
                plot_lines += "'" + file + "' using 1:3:4 with filledcurves fc rgb '" + colour +
                              "' fs transparent solid 0.22 noborder notitle, ";
                plot_lines += "'" + file + "' using 1:2 with lines lw 1.5 lc rgb '" + colour +
                              "' title '" + plot.columns[i] + "'";
            } else {
                plot_lines += "'" + file +
                              "' using 1:2 with linespoints pt 7 ps 0.45 lw 1.5 lc rgb '" + colour +
                              "' title '" + plot.columns[i] + "'";
            }
        }
        if (plot_lines.empty()) {
            continue;
        }
        const std::string svg = name + "-" + plot.file + ".svg";
        svgs.push_back(svg);
        // Each plot from gnuplot's defaults, so that nothing of the one before carries over.
        script += "reset\nset output '" + in_folder(folder, svg) + "'\n";
        script += "set encoding utf8\nset xdata time\nset timefmt '%s'\n";
        script += o.days > kDaysWithoutYear ? "set format x '%m.%Y'\n" : "set format x '%d.%m.'\n";
        script += "set xrange ['" + std::to_string(from) + "':'" + std::to_string(to) + "']\n";
        if (*plot.unit != '\0') {
            script += std::string("set ylabel '") + plot.unit + "'\n";
        }
        script += "set grid lc rgb '#dddddd'\nset border 3\nset tics nomirror\n";
        script += "set key top left horizontal\nset offsets 0, 0, graph 0.08, graph 0.08\n";
        script += plot_lines;
        script += "\n";
    }
    if (svgs.empty()) {
        return 0;
    }
    script += "unset output\n";
    const std::string script_file = in_folder(folder, name + ".gp");
    int status = write_whole(script_file, script, why, false) == 0 ? 0 : -1;
    if (status == 0) {
        status = run_child({o.gnuplot, script_file}, -1, 120);
    }
    ::unlink(script_file.c_str());
    for (const std::string& f : data_files) {
        ::unlink(f.c_str());
    }
    std::string failed;
    for (const std::string& svg : svgs) {
        struct stat st {};
        std::string sync_why;
        if (status != 0 || ::stat(in_folder(folder, svg).c_str(), &st) != 0 || st.st_size == 0 ||
            sync_file(in_folder(folder, svg), sync_why) != 0) {
            failed += (failed.empty() ? "" : ", ") + svg;
        }
    }
    if (!failed.empty()) {
        why = "gnuplot (" + o.gnuplot + ") did not make " + failed +
              (status > 0 ? " (exit status " + std::to_string(status) + ")" : std::string());
        for (const std::string& svg : svgs) {
            ::unlink(in_folder(folder, svg).c_str());
        }
        return 1;
    }
    made = svgs;
    return 0;
}

// The clogged-filter cell: the value as the record holds it, marked clogged where the site
// takes it for that, "unknown" where it is no number; empty without a record.
std::string clogged_cell(const MeasurementRecord* r) {
    if (r == nullptr) {
        return "<td></td>";
    }
    // Without the site's threshold a number is shown as it is, neither clogged nor unknown.
    const std::optional<bool> clogged = filter_clogged(*r);
    const std::string value = shown(r->cloggedfilter.view());
    if (!record_number(r->cloggedfilter.view())) {
        return "<td class=\"unknown\">" + (value.empty() ? std::string() : value + " ") +
               "unknown</td>";
    }
    if (clogged.value_or(false)) {
        return "<td class=\"bad\">" + value + " clogged</td>";
    }
    return "<td>" + value + "</td>";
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
            // Only the station's own plots, by the names make_plots gives them.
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
} // namespace

std::string html_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

PeriodSeries period_series(long long first_day, long long days) {
    PeriodSeries s;
    s.first_day = first_day;
    s.days = std::max(1LL, days);
    return s;
}

namespace {

void fold(PeriodSeries& s, const PlotRecord& r) {
    auto& bucket = s.buckets[static_cast<std::size_t>((r.day - s.first_day) / s.bucket_days)];
    for (std::size_t i = 0; i < kPlottedColumns.size(); ++i) {
        if (!r.values[i]) {
            continue;
        }
        Bucket& b = bucket[i];
        const double v = *r.values[i];
        b.low = b.count == 0 ? v : std::min(b.low, v);
        b.high = b.count == 0 ? v : std::max(b.high, v);
        b.sum += v;
        ++b.count;
    }
}

} // namespace

void add_to_series(PeriodSeries& s, const MeasurementRecord& r) {
    const auto wall = stop_wall_seconds(r);
    const auto day = stop_day(r);
    if (!wall || !day || *day < s.first_day || *day >= s.first_day + s.days) {
        return;
    }
    PlotRecord p;
    p.wall = *wall;
    p.day = *day;
    for (std::size_t i = 0; i < kPlottedColumns.size(); ++i) {
        const Quantity* q = quantity(kPlottedColumns[i]);
        p.values[i] = record_number((r.*q->member).view());
    }
    if (s.bucket_days == 0) {
        if (s.records.size() < kMostPlottedRecords) {
            s.records.push_back(p);
            return;
        }
        // Too many to draw one by one: from here on buckets, the records so far folded in.
        s.bucket_days = std::max(1LL, (s.days + kMostBuckets - 1) / kMostBuckets);
        s.buckets.assign(static_cast<std::size_t>((s.days + s.bucket_days - 1) / s.bucket_days),
                         {});
        for (const PlotRecord& earlier : s.records) {
            fold(s, earlier);
        }
        s.records.clear();
        s.records.shrink_to_fit();
    }
    fold(s, p);
}

std::vector<StationProblem> station_problem_list(const StationView& s, const ReportOptions& o) {
    std::vector<StationProblem> p;
    const StationHealth& h = s.health;
    if (o.fleet && !h.link) {
        p.push_back({kWeightLink, "no link", "no link"});
    } else if (o.fleet && !h.link->running) {
        p.push_back({kWeightLink, "link down", "link down"});
    } else if (o.fleet && link_behind(h.link->behind, o.max_behind)) {
        p.push_back({kWeightBehind, "behind",
                     h.link->behind < 0 ? std::string("behind by an unknown amount")
                                        : "behind " + duration_text(h.link->behind)});
    }
    if (s.last_collection && s.last_collection->known && !s.last_collection->success) {
        p.push_back({kWeightCollection, "last collection failed", "last collection failed"});
    }
    if (s.plots_failed) {
        p.push_back({kWeightPlots, "plots not drawn", "plots not drawn"});
    }
    const MeasurementRecord* r = newest_of(s);
    if (!h.table_read) {
        p.push_back({kWeightUnreadable, "table unreadable", "table unreadable"});
    } else if (r == nullptr) {
        p.push_back({kWeightNoRecords, "no records", "no records"});
    } else {
        const auto stop = station_stop_timestamp(s, *r);
        const long long sampling = sampling_or_default(*r);
        if (stop && o.now - *stop > sampling + kRecordSlackSeconds) {
            p.push_back({kWeightSilent, "no new record",
                         "no new record for " + duration_text(o.now - *stop)});
        }
        // A stop later than now by more than a sampling period: the station's clock is wrong,
        // and the record cannot say when the station was last heard of.
        if (stop && *stop - o.now > sampling) {
            p.push_back(
                {kWeightAhead, "record ahead of the clock",
                 "newest record dated " + duration_text(*stop - o.now) + " ahead of the clock"});
        }
        if (!stop) {
            p.push_back({kWeightSilent, "stop unreadable", "newest record's stop unreadable"});
        }
        if (filter_clogged(*r).value_or(false)) {
            p.push_back({kWeightClogged, "filter clogged", "filter clogged"});
        }
        for (const Quantity& q : kQuantities) {
            const auto v = record_number((r->*q.member).view());
            if (v && implausible(q, *v)) {
                const std::string t = std::string(q.column) + " out of range";
                p.push_back({kWeightRange, t, t});
            }
        }
    }
    std::stable_sort(p.begin(), p.end(),
                     [](const auto& a, const auto& b) { return a.weight > b.weight; });
    return p;
}

std::vector<std::string> station_problems(const StationView& s, const ReportOptions& o) {
    std::vector<std::string> texts;
    for (const StationProblem& p : station_problem_list(s, o)) {
        texts.push_back(p.text);
    }
    return texts;
}

std::string station_page_name(const std::string& station) {
    return "station-" + station + ".html";
}

std::string fleet_page(const std::vector<StationView>& stations, const ReportOptions& o) {
    std::vector<std::pair<std::vector<StationProblem>, const StationView*>> rows;
    rows.reserve(stations.size());
    for (const StationView& s : stations) {
        rows.emplace_back(station_problem_list(s, o), &s);
    }
    // The worst problem first, then the most problems, then by name.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        const int wa = a.first.empty() ? 0 : a.first.front().weight;
        const int wb = b.first.empty() ? 0 : b.first.front().weight;
        if (wa != wb) {
            return wa > wb;
        }
        if (a.first.size() != b.first.size()) {
            return a.first.size() > b.first.size();
        }
        return a.second->health.name < b.second->health.name;
    });
    std::size_t with_problems = 0;
    // Each kind of problem with its weight and the stations that have it, the worst first.
    std::vector<std::pair<StationProblem, std::size_t>> counts;
    for (const auto& r : rows) {
        with_problems += r.first.empty() ? 0 : 1;
        for (const StationProblem& p : r.first) {
            auto at = std::find_if(counts.begin(), counts.end(),
                                   [&](const auto& c) { return c.first.kind == p.kind; });
            if (at == counts.end()) {
                counts.emplace_back(p, 1);
            } else {
                ++at->second;
            }
        }
    }
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.first.weight > b.first.weight; });
    std::string h = page_head("Stations", true);
    h += "<h1>Stations</h1>\n<p class=\"made\">" + std::to_string(stations.size()) + " stations, " +
         std::to_string(with_problems) + " with problems; made " +
         html_escaped(local_time_text(o.now)) + "</p>\n";
    if (!counts.empty()) {
        h += "<p class=\"counts\" id=\"counts\">";
        for (const auto& [p, n] : counts) {
            h += "<span data-problem=\"" + html_escaped(p.kind) + "\"><span class=\"bad\">" +
                 html_escaped(p.kind) + "</span>: " + std::to_string(n) + "</span>";
        }
        h += "</p>\n";
    }
    h += "<div class=\"scroll\">\n<table id=\"stations\">\n<thead><tr><th>Station</th>"
         "<th>State</th>";
    if (o.fleet) {
        h += "<th>Lag</th>";
    }
    h += "<th>Newest stop</th><th>Age</th><th>Filter</th>";
    for (const Quantity& q : kQuantities) {
        h += "<th>" + std::string(q.column) + "</th>";
    }
    h += "<th>Clogged</th><th>Records</th></tr></thead>\n<tbody>\n";
    for (const auto& [problem_list, sp] : rows) {
        const StationView& s = *sp;
        std::vector<std::string> problems;
        for (const StationProblem& p : problem_list) {
            problems.push_back(p.text);
        }
        const MeasurementRecord* r = newest_of(s);
        const std::string& name = s.health.name;
        h += std::string("<tr") + (problems.empty() ? "" : " class=\"problem\"") +
             " data-station=\"" + html_escaped(name) + "\"><td><a href=\"" +
             html_escaped(station_page_name(name)) + "\">" + html_escaped(name) + "</a></td>";
        // A link that does not run and a failed collection are problems already.
        const bool said =
            (o.fleet && (!s.health.link || !s.health.link->running)) ||
            (s.last_collection && s.last_collection->known && !s.last_collection->success);
        std::string state = said ? std::string() : html_escaped(state_text(s, o));
        for (const std::string& p : problems) {
            state += (state.empty() ? "" : "; ") + html_escaped(p);
        }
        h += "<td class=\"state\">" + state + "</td>";
        if (o.fleet) {
            const bool known = s.health.link && s.health.link->behind >= 0;
            h += "<td class=\"num\">" + (known ? duration_text(s.health.link->behind) : "") +
                 "</td>";
        }
        const auto stop = r != nullptr ? station_stop_timestamp(s, *r) : std::nullopt;
        h += "<td>" +
             (r != nullptr ? shown(r->stopdate.view()) + " " + shown(r->stoptime.view()) +
                                 (stop ? " " + html_escaped(station_zone_at(s, *stop)) : "")
                           : std::string()) +
             "</td>";
        if (r != nullptr && !stop) {
            h += "<td class=\"num unknown\">unknown</td>";
        } else if (stop && *stop > o.now) {
            h += "<td class=\"num bad\">" + duration_text(*stop - o.now) + " ahead</td>";
        } else {
            h += "<td class=\"num\">" + (stop ? duration_text(o.now - *stop) : "") + "</td>";
        }
        h += "<td>" + (r != nullptr ? shown(r->filter.view()) : std::string()) + "</td>";
        for (const Quantity& q : kQuantities) {
            h += value_cell(r, q);
        }
        h += clogged_cell(r);
        h += "<td class=\"num\">" +
             (s.health.table_read ? std::to_string(s.health.rows) : std::string()) + "</td></tr>\n";
    }
    h += "</tbody>\n</table>\n</div>\n</body>\n</html>\n";
    return h;
}

std::string station_page(const StationView& s, const ReportOptions& o,
                         const std::vector<std::string>& plots) {
    const std::string& name = s.health.name;
    const std::vector<std::string> problems = station_problems(s, o);
    std::string h = page_head("Station " + name);
    h += "<p><a href=\"index.html\">All stations</a></p>\n<h1>Station " + html_escaped(name) +
         "</h1>\n<p class=\"made\">made " + html_escaped(local_time_text(o.now)) + "</p>\n";
    h += "<p id=\"state\">" + html_escaped(state_text(s, o));
    if (o.fleet && s.health.link && s.health.link->behind >= 0) {
        h += ", " + duration_text(s.health.link->behind) + " behind";
    }
    h += problems.empty() ? std::string(" &mdash; <span class=\"ok\">no problems</span>")
                          : std::string(" &mdash; <span class=\"bad\">");
    for (std::size_t i = 0; i < problems.size(); ++i) {
        h += (i == 0 ? "" : "; ") + html_escaped(problems[i]);
    }
    h += problems.empty() ? "</p>\n" : "</span></p>\n";
    if (!s.failure.empty()) {
        h += std::string("<p id=\"failure\" class=\"bad\">") +
             (s.plots_failed ? "Not every plot could be drawn: " : "The rows cannot be read: ") +
             html_escaped(s.failure) + "</p>\n";
    }
    h += "<h2>The last " + std::to_string(o.days) + " days</h2>\n";
    if (plots.empty()) {
        h += s.failure.empty() ? "<p>No values in this period.</p>\n" : "<p>No plots.</p>\n";
    } else if (s.period.bucket_days > 0) {
        h += "<p id=\"buckets\">Drawn from buckets of " + std::to_string(s.period.bucket_days) +
             (s.period.bucket_days == 1 ? " day" : " days") +
             ": the line is each bucket's mean, the band its range (least to greatest "
             "value).</p>\n";
    }
    for (const std::string& svg : plots) {
        std::string title = svg;
        for (const PlotLayout& plot : plot_layouts()) {
            if (svg == name + "-" + plot.file + ".svg") {
                title = plot.title;
                if (*plot.unit != '\0') {
                    title += std::string(", ") + plot.unit;
                }
            }
        }
        h += "<figure><figcaption>" + html_escaped(title) + "</figcaption><img src=\"" +
             html_escaped(svg) + "\" width=\"720\" height=\"280\" alt=\"" + html_escaped(title) +
             "\"></figure>\n";
    }
    h += "<h2>Newest records</h2>\n<div class=\"scroll\">\n<table id=\"records\">\n"
         "<thead><tr>";
    for (const RecordColumn& c : kRecordColumns) {
        h += "<th>" + std::string(c.name) + "</th>";
    }
    h += "</tr></thead>\n<tbody>\n";
    for (std::size_t n = 0; n < s.newest.size() && n < kNewestRowsShown; ++n) {
        h += "<tr>";
        const MeasurementRecord& r = s.newest[n];
        const auto stop = station_stop_timestamp(s, r);
        for (const RecordColumn& c : kRecordColumns) {
            h += "<td>" + shown((r.*c.member).view());
            if (c.member == &MeasurementRecord::stoptime && stop) {
                h += " " + html_escaped(station_zone_at(s, *stop));
            }
            h += "</td>";
        }
        h += "</tr>\n";
    }
    h += "</tbody>\n</table>\n</div>\n</body>\n</html>\n";
    return h;
}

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
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base != "." && base != "..";
}

int write_report(const std::string& target, std::vector<StationView>& stations,
                 const ReportOptions& o, const StationLoader& load, std::string& why) {
    if (!usable_target(target)) {
        why = "the target is letters, digits and _ . / + - only, not ending in /";
        return 1;
    }
    for (const StationView& s : stations) {
        if (!usable_station_name(s.health.name)) {
            why = "a station's name is letters, digits, _ or -: " + shown_text(s.health.name);
            return 1;
        }
    }
    const std::size_t slash = target.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string prefix = "." + base + ".";
    const std::string beside = parent.empty() ? std::string("/") : parent + "/";

    // One run at a time per target: the lock is held until the end of this function.
    const UniqueFd lock(::open((beside + prefix + "lock").c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
        why = "cannot lock " + beside + prefix + "lock: " + std::strerror(errno);
        return 1;
    }
    struct stat st {};
    std::string old;
    if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            why = target + " is not a symbolic link: remove it, collector-report makes it";
            return 1;
        }
        char link[4096];
        const ssize_t n = ::readlink(target.c_str(), link, sizeof link - 1);
        if (n > 0) {
            old.assign(link, static_cast<std::size_t>(n));
        }
    }
    // Only a folder of ours beside the target is read from or removed.
    const bool old_is_ours = is_set_folder(old, prefix) && old.find('/') == std::string::npos;
    remove_left_sets(parent.empty() ? "/" : parent, prefix, old_is_ours ? old : std::string());
    const std::string old_folder = old_is_ours ? beside + old : std::string();
    const auto old_plots =
        old_folder.empty() ? decltype(read_plot_keys(old_folder)){} : read_plot_keys(old_folder);

    std::string folder = beside + prefix + "XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        why = "cannot make a folder in " + parent + ": " + std::strerror(errno);
        return 1;
    }
    ::chmod(folder.c_str(), 0755);
    const std::string folder_name = folder.substr(folder.rfind('/') + 1);

    const long long first_day = local_day(o.now) - o.days + 1;
    std::string keys;
    int failed_in_a_row = 0;
    int result = 0;
    for (std::size_t i = 0; result == 0 && i < stations.size(); ++i) {
        StationView& s = stations[i];
        const std::string key = plot_key(s, o);
        std::vector<std::string> plots;
        bool drawn = false;
        const auto before = old_plots.find(s.health.name);
        if (!key.empty() && before != old_plots.end() && before->second.first == key &&
            take_over_plots(old_folder, folder, before->second.second) == 0) {
            plots = before->second.second;
            drawn = true;
        }
        s.period = period_series(first_day, o.days);
        std::string station_why;
        if (!s.health.table_read) {
            // Its summary could not be read: the page says so, nothing more to read.
        } else if (load && load(s, drawn, station_why) != 0) {
            s.health.table_read = false;
            s.failure = station_why;
            for (const std::string& svg : plots) {
                ::unlink(in_folder(folder, svg).c_str());
            }
            plots.clear();
        } else if (!drawn && failed_in_a_row >= kMostPlotFailuresInARow) {
            s.plots_failed = true;
            s.failure = "not tried: gnuplot failed for " + std::to_string(kMostPlotFailuresInARow) +
                        " stations in a row";
        } else if (!drawn) {
            if (make_plots(folder, s, o, plots, station_why) != 0) {
                s.plots_failed = true;
                s.failure = station_why;
                ++failed_in_a_row;
            } else if (!plots.empty()) {
                failed_in_a_row = 0;
            }
        }
        if (s.failure.empty() && !key.empty()) {
            keys += s.health.name + " " + key;
            for (const std::string& svg : plots) {
                keys += " " + svg;
            }
            keys += "\n";
        }
        result = write_whole(folder + "/" + station_page_name(s.health.name),
                             station_page(s, o, plots), why);
        // The station's rows are not needed any more: the next station's take their place.
        s.period = PeriodSeries{};
        s.newest.clear();
        s.newest.shrink_to_fit();
    }
    if (result == 0) {
        result = write_whole(folder + "/index.html", fleet_page(stations, o), why);
    }
    if (result == 0) {
        result = write_whole(in_folder(folder, kPlotKeysFile), keys, why);
    }
    // Every file was synced as it was written; the folder's entries before the swap.
    if (result == 0) {
        result = sync_folder(folder, why);
    }
    if (result != 0) {
        remove_set(folder);
        return 1;
    }
    // The new link beside the target, then renamed over it: one step for a reader.
    const std::string link = beside + prefix + "link";
    ::unlink(link.c_str());
    if (::symlink(folder_name.c_str(), link.c_str()) != 0 ||
        ::rename(link.c_str(), target.c_str()) != 0) {
        why = "cannot put the pages in place at " + target + ": " + std::strerror(errno);
        ::unlink(link.c_str());
        remove_set(folder);
        return 1;
    }
    std::string sync_why;
    (void)sync_folder(parent.empty() ? "/" : parent, sync_why);
    if (old_is_ours && old != folder_name) {
        remove_set(old_folder);
    }
    return 0;
}
