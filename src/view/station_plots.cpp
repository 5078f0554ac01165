#include "station_plots.hpp"

#include "child_process.hpp"
#include "handles.hpp"
#include "whole_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

constexpr const char* kSeriesColours[] = {"#1f6fb2", "#c0392b", "#2e8b57"};

std::string svg_name(std::string_view station, const PlotLayout& plot) {
    return std::string(station) + "-" + plot.file + ".svg";
}

std::string number_text(double v) {
    char buf[64];
    (void)std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// Writes gnuplot's input `text` into the new file `path`. Not a PendingFile: gnuplot reads it
// by its own name and it is removed as soon as gnuplot ends, so it needs neither a hidden name
// nor a sync (a crash leaves it in a set folder that is never swapped in and is removed whole
// by the next run).
int write_input(const std::string& path, std::string_view text, std::string& why) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd || !write_all(fd.get(), text) || ::close(fd.release()) != 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        return 1;
    }
    return 0;
}

// Whether the drawn plot `path` is a file with content that reached the disk.
bool drawn(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
           ::fsync(fd.get()) == 0;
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

// The script's lines that set up one plot into `svg_path`, from gnuplot's defaults so that
// nothing of the plot before carries over.
std::string plot_setup(const std::string& svg_path, const PeriodSeries& s, const PlotLayout& plot) {
    const long long from = s.first_day * 86400;
    const long long to = (s.first_day + s.days) * 86400;
    std::string script = "reset\nset output '" + svg_path + "'\n";
    script += "set encoding utf8\nset xdata time\nset timefmt '%s'\n";
    script += s.days > kDaysWithoutYear ? "set format x '%m.%Y'\n" : "set format x '%d.%m.'\n";
    script += "set xrange ['" + std::to_string(from) + "':'" + std::to_string(to) + "']\n";
    if (*plot.unit != '\0') {
        script += std::string("set ylabel '") + plot.unit + "'\n";
    }
    script += "set grid lc rgb '#dddddd'\nset border 3\nset tics nomirror\n";
    script += "set key top left horizontal\nset offsets 0, 0, graph 0.08, graph 0.08\n";
    return script;
}

void remove_all(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        ::unlink(p.c_str());
    }
}

} // namespace

int draw_plots(const std::string& folder, const std::string& station, const PeriodSeries& series,
               const std::string& gnuplot, std::vector<std::string>& made, std::string& why) {
    const bool buckets = series.bucket_days > 0;
    std::string script =
        "set terminal svg size 720,280 dynamic font 'DejaVu Sans,11' background '#ffffff'\n";
    std::vector<std::string> data_files;
    std::vector<std::string> svgs;
    for (const PlotLayout& plot : plot_layouts()) {
        std::string plot_lines;
        for (std::size_t i = 0; i < plot.columns.size(); ++i) {
            const std::size_t column = plotted_index(plot.columns[i]);
            std::size_t points = 0;
            const std::string data =
                buckets ? bucket_data(series, column, points) : record_data(series, column, points);
            if (points == 0) {
                continue;
            }
            const std::string file =
                in_folder(folder, station + "-" + std::string(plot.columns[i]) + ".dat");
            if (write_input(file, data, why) != 0) {
                remove_all(data_files);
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
        const std::string svg = svg_name(station, plot);
        svgs.push_back(svg);
        script += plot_setup(in_folder(folder, svg), series, plot) + plot_lines + "\n";
    }
    if (svgs.empty()) {
        return 0;
    }
    script += "unset output\n";
    const std::string script_file = in_folder(folder, station + ".gp");
    int status = write_input(script_file, script, why) == 0 ? 0 : -1;
    if (status == 0) {
        status = run_child({gnuplot, script_file}, -1, kPlotTimeLimitSeconds);
    }
    ::unlink(script_file.c_str());
    remove_all(data_files);
    std::string failed;
    for (const std::string& svg : svgs) {
        if (status != 0 || !drawn(in_folder(folder, svg))) {
            failed += (failed.empty() ? "" : ", ") + svg;
        }
    }
    if (!failed.empty()) {
        why = "gnuplot (" + gnuplot + ") did not make " + failed +
              (status > 0 ? " (exit status " + std::to_string(status) + ")" : std::string());
        for (const std::string& svg : svgs) {
            ::unlink(in_folder(folder, svg).c_str());
        }
        return 1;
    }
    made = svgs;
    return 0;
}

std::string plot_title(std::string_view station, std::string_view svg) {
    for (const PlotLayout& plot : plot_layouts()) {
        if (svg == svg_name(station, plot)) {
            std::string title = plot.title;
            if (*plot.unit != '\0') {
                title += std::string(", ") + plot.unit;
            }
            return title;
        }
    }
    return std::string(svg);
}
