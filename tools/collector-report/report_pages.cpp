/*
 * Turns facts about stations into static HTML pages and SVG plots, then swaps the finished set in
 * at a target path. write_report drives it: it checks the target and the station names, fills a
 * new folder, and moves a symbolic link over to that folder. station_problems is the single judge
 * of a station: fleet_page sorts and marks its rows by that list, and station_page prints it. A
 * station's plots must be made before its page, because the page shows the file names that
 * make_plots collected. Functions that can fail return 0 or 1 and leave the reason in `why`.
 */
#include "report_pages.hpp"

#include "child_process.hpp"
#include "record_values.hpp"
#include "station_facts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How much later than its sampling period allows a new record may come: a collection every
// 15 minutes, a clock a little off and the replication (the alert rules use the same).
constexpr long long kRecordSlackSeconds = 7200;
// Rows in a station page's table.
constexpr unsigned kNewestRowsShown = 20;

// One plot: its file's suffix, its title, and the quantities drawn on it.
struct PlotLayout {
    // Becomes part of the SVG's name, as in NAME-flowrate.svg. station_page rebuilds the same name
    // to find the title again, so make_plots and station_page have to keep one pattern.
    const char* file;
    const char* title;
    // Each entry must be a column of kQuantities, because make_plots uses the result of quantity()
    // without a null check. More than three entries would repeat colours.
    std::vector<const char*> columns;
};

const std::vector<PlotLayout>& plot_layouts() {
    static const std::vector<PlotLayout> layouts = {
        {"flowrate", "Flow rate (flowrate)", {"flowrate"}},
        {"volume", "Volume (standard)", {"standard"}},
        {"temperatures", "Temperatures (tam, tfm, tim)", {"tam", "tfm", "tim"}},
        {"pressure", "Pressure (pam)", {"pam"}},
        {"operating", "Operating time (operating)", {"operating"}},
    };
    return layouts;
}

// Linear search by column name; the pointer refers into kQuantities itself. Null means that no
// quantity has this column.
const Quantity* quantity(std::string_view column) {
    for (const Quantity& q : kQuantities) {
        if (q.column == column) {
            return &q;
        }
    }
    return nullptr;
}

constexpr const char* kSeriesColours[] = {"#1f6fb2", "#c0392b", "#2e8b57"};

// For text out of a database. Escaping comes last, so that whatever shown_text puts into the
// result is escaped as well.
std::string shown(std::string_view bytes) {
    return html_escaped(shown_text(bytes));
}

// Gives two units at most and cuts off the rest instead of rounding. Each unit starts at two of
// its kind: 119 is "119 s", 120 is "2 min", 7200 is "2 h 0 min", 100000 is "27 h 46 min" and
// 200000 is "2 d 7 h". A negative span, such as a stop time ahead of the clock, is formatted as
// its positive value behind a minus sign.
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

// Uses the time zone of the process that makes the report. A time that localtime_r cannot convert
// comes out as "?".
std::string local_time_text(long long t) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    char buf[64] = "?";
    if (localtime_r(&tt, &tm) != nullptr) {
        (void)std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
    }
    return buf;
}

// Null both when the table could not be read and when it holds no newest record; callers that must
// tell the two apart look at table_read first. The pointer refers into `s` and is good only as
// long as `s` is.
const MeasurementRecord* newest_of(const StationView& s) {
    return s.health.table_read && s.health.newest ? &*s.health.newest : nullptr;
}

// On the central server the state is that of the replication link; on a station it is that of the
// last collection. A running collection is tested before `known`, because `known` is false while
// one runs and the text would otherwise be "no collection recorded".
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
    // An end time of 0 means that none is recorded; without this test the page would show a date
    // in 1970.
    if (c.ended > 0) {
        t += ", " + local_time_text(c.ended);
    }
    return t;
}

// The class names tie this text to the page functions: `problem` and `state` are set by
// fleet_page, `num` and `bad` by value_cell too. Renaming one here means renaming it there. The
// literal ends at the first closing parenthesis followed by a double quote, so the CSS must not
// contain that pair.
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
tr.problem td{background:#fdecea}
tr.problem td.state{color:#9b1c1c;font-weight:bold}
.ok{color:#1e6b34}
.bad{color:#9b1c1c;font-weight:bold}
figure{margin:0.6em 0 1.2em}
figure img{display:block;width:100%;max-width:720px;height:auto;border:1px solid #ddd}
figcaption{font-size:0.95em;margin-bottom:0.2em}
a{color:#0b5394}
</style>)";

// Escapes the title itself, so callers pass it raw. The body is left open, and each page function
// writes the closing tags at its end. `wide` lifts the width limit for the fleet table with its
// many columns.
std::string page_head(const std::string& title, bool wide = false) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           html_escaped(title) + "</title>\n" + kStyle + "\n</head>\n<body" +
           (wide ? " class=\"wide\"" : "") + ">\n";
}

// Shows the text as it is stored, not the parsed number, so an unreadable value stays visible.
// Only a value that parses and is implausible gets the `bad` class. Without a record the cell is
// empty but still there, which keeps the columns aligned.
std::string value_cell(const MeasurementRecord* r, const Quantity& q) {
    if (r == nullptr) {
        return "<td class=\"num\"></td>";
    }
    const std::string_view text = (r->*q.member).view();
    const auto v = record_number(text);
    const bool bad = v && implausible(q, *v);
    return std::string("<td class=\"num") + (bad ? " bad" : "") + "\">" + shown(text) + "</td>";
}

// --- files ----------------------------------------------------------------------------------

std::string in_folder(const std::string& folder, std::string_view name) {
    std::string path = folder;
    path += '/';
    path += name;
    return path;
}

// O_EXCL makes an existing file an error. So two stations of the same name do not overwrite each
// other: creating the second station's page fails, and with it the whole report.
int write_whole(const std::string& path, std::string_view text, std::string& why) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "cannot create " + path + ": " + std::strerror(errno);
        return 1;
    }
    // fsync and close stand to the left of `&& ok` so that they run even after a failed write; the
    // other way round the descriptor would leak. The sync also brings out disk errors before the
    // set is put in place.
    bool ok = write_all(fd, text);
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        return 1;
    }
    return 0;
}

// Removes a folder that write_report made: plain files in it, then the folder.
void remove_set(const std::string& folder) {
    // Does not descend into folders: unlink fails on one, and then rmdir fails too and leaves the
    // rest. Errors are ignored, since this is cleanup after the result is already settled.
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
    // Fifteen significant digits bring a decimal value back as it was written, so 0.1 stays 0.1,
    // where 17 digits would print 0.10000000000000001.
    char buf[64];
    (void)std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// The data of one series: "seconds value" lines, a blank line (a break) where a day has no
// record or the value is no number.
std::string series_data(const std::vector<MeasurementRecord>& rows, const Quantity& q,
                        std::size_t& points) {
    std::string data;
    std::optional<long long> last_day;
    // True while the last thing written was a point. It prevents a blank line at the start and
    // more than one in a row.
    bool open = false;
    for (const MeasurementRecord& r : rows) {
        const auto t = stop_wall_seconds(r);
        const auto day = stop_day(r);
        const auto v = record_number((r.*q.member).view());
        // A row without a usable stop time has no place on the time axis. It is skipped before
        // last_day changes, so it does not count as a record for its day.
        if (!t || !day) {
            continue;
        }
        // With values on days 100, 101 and 103 the difference 103 - 101 = 2 puts a blank line
        // before the last point, and gnuplot does not join the points across it. Several records
        // on one day give 0 and stay joined. An unreadable value breaks the line at once.
        if (open && (!v || (last_day && *day - *last_day > 1))) {
            data += "\n";
            open = false;
        }
        // Set for rows with an unreadable value too: their day does have a record, and the break
        // was already made above.
        last_day = day;
        if (v) {
            data += std::to_string(*t) + " " + number_text(*v) + "\n";
            open = true;
            ++points;
        }
    }
    return data;
}

// Makes the plots of `s` into `folder` (a checked path); the SVG files' names in `made`.
int make_plots(const std::string& folder, const StationView& s, const ReportOptions& o,
               std::vector<std::string>& made, std::string& why) {
    // The range covers `days` whole days including today. With today = 20000 and days = 90 it runs
    // from the start of day 19911 to the start of day 20001, which is 90 days.
    const long long today = local_day(o.now);
    const long long from = (today - o.days + 1) * 86400;
    const long long to = (today + 1) * 86400;
    const std::string& name = s.health.name;
    for (const PlotLayout& plot : plot_layouts()) {
        std::string plot_lines;
        std::vector<std::string> data_files;
        for (std::size_t i = 0; i < plot.columns.size(); ++i) {
            const Quantity* q = quantity(plot.columns[i]);
            std::size_t points = 0;
            const std::string data = series_data(s.period, *q, points);
            // A quantity without a single number gets no data file and no part in the plot
            // command. If that holds for all of a layout's columns, the layout gives no SVG and
            // its name never reaches `made`.
            if (points == 0) {
                continue;
            }
            const std::string file =
                in_folder(folder, name + "-" + std::string(plot.columns[i]) + ".dat");
            // Returning here leaves earlier files behind; write_report removes the whole folder
            // when this function fails.
            if (write_whole(file, data, why) != 0) {
                return 1;
            }
            data_files.push_back(file);
            // The first series starts the plot command and later ones are joined by a comma. The
            // path stands in single quotes without escaping, which relies on write_report having
            // checked the target and the station names, so that no quote can occur in it. The
            // colour goes by `i`, so tfm keeps its colour even when tam has no values.
            plot_lines += std::string(plot_lines.empty() ? "plot " : ", ") + "'" + file +
                          "' using 1:2 with linespoints pt 7 ps 0.45 lw 1.5 lc rgb '" +
                          kSeriesColours[i % 3] + "' title '" + plot.columns[i] + "'";
        }
        if (data_files.empty()) {
            continue;
        }
        const std::string svg = name + "-" + plot.file + ".svg";
        std::string script =
            "set terminal svg size 720,280 dynamic font 'DejaVu Sans,11' background '#ffffff'\n";
        script += "set output '" + in_folder(folder, svg) + "'\n";
        script += "set encoding utf8\nset xdata time\nset timefmt '%s'\nset format x '%d.%m.'\n";
        // A fixed range keeps the axis at the full period even when the records cover only part of
        // it, so the plots of all stations can be compared.
        script += "set xrange ['" + std::to_string(from) + "':'" + std::to_string(to) + "']\n";
        script += "set grid lc rgb '#dddddd'\nset border 3\nset tics nomirror\n";
        script += "set key top left horizontal\nset offsets 0, 0, graph 0.08, graph 0.08\n";
        script += plot_lines;
        script += "\n";
        const std::string script_file =
            in_folder(folder, name + "-" + std::string(plot.file) + ".gp");
        if (write_whole(script_file, script, why) != 0) {
            return 1;
        }
        const int status = run_child({o.gnuplot, script_file}, -1, 120);
        ::unlink(script_file.c_str());
        // Data files and script go whatever the status was, so that the published folder holds
        // only pages and SVG files.
        for (const std::string& f : data_files) {
            ::unlink(f.c_str());
        }
        struct stat st {};
        // A zero exit status is not enough: the SVG must also exist and have content, or the page
        // would show a broken image.
        if (status != 0 || ::stat(in_folder(folder, svg).c_str(), &st) != 0 || st.st_size == 0) {
            why = "gnuplot (" + o.gnuplot + ") did not make " + svg;
            return 1;
        }
        made.push_back(svg);
    }
    return 0;
}

// The clogged-filter cell's text: empty without a record or a readable value. A function of its
// own, so that no optional<bool> is held across the page's concatenations, where the cross
// compiler takes it for a value that may be read uninitialised.
const char* clogged_text(const MeasurementRecord* r) {
    if (r == nullptr) {
        return "";
    }
    const std::optional<bool> clogged = filter_clogged(*r);
    if (!clogged.has_value()) {
        return "";
    }
    return *clogged ? "clogged" : "no";
}
} // namespace

std::string html_escaped(std::string_view text) {
    // Works byte by byte, which is right for UTF-8 because the bytes of a multibyte character are
    // never equal to an ASCII one. Both kinds of quotes are replaced, so the result can also stand
    // inside an attribute value.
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

// The link checks form one chain and give one entry at most: a missing link has nothing more to
// tell, and the lag is looked at only while the link runs. An unreadable table or an empty one
// ends the list early, since all later checks need the newest record.
std::vector<std::string> station_problems(const StationView& s, const ReportOptions& o) {
    std::vector<std::string> p;
    const StationHealth& h = s.health;
    if (o.fleet && !h.link) {
        p.emplace_back("no link");
    } else if (o.fleet && !h.link->running) {
        p.emplace_back("link down");
    } else if (o.fleet && link_behind(h.link->behind, o.max_behind)) {
        // A negative lag stands for an unknown one and gets words of its own instead of a negative
        // duration.
        p.push_back(h.link->behind < 0 ? std::string("behind by an unknown amount")
                                       : "behind " + duration_text(h.link->behind));
    }
    if (s.last_collection && s.last_collection->known && !s.last_collection->success) {
        p.emplace_back("last collection failed");
    }
    if (!h.table_read) {
        p.emplace_back("table unreadable");
        return p;
    }
    const MeasurementRecord* r = newest_of(s);
    if (r == nullptr) {
        p.emplace_back("no records");
        return p;
    }
    const auto stop = stop_timestamp(*r);
    const auto sampling = sampling_seconds(*r);
    // With daily sampling the limit is 86400 + 7200 = 93600 seconds. A stop 100000 seconds ago is
    // reported as "no new record for 27 h 46 min", one exactly at the limit is not. If the stop
    // time or the sampling period cannot be read, there is no verdict here.
    if (stop && sampling && o.now - *stop > *sampling + kRecordSlackSeconds) {
        p.push_back("no new record for " + duration_text(o.now - *stop));
    }
    if (filter_clogged(*r).value_or(false)) {
        p.emplace_back("filter clogged");
    }
    for (const Quantity& q : kQuantities) {
        const auto v = record_number((r->*q.member).view());
        if (v && implausible(q, *v)) {
            p.push_back(std::string(q.column) + " out of range");
        }
    }
    return p;
}

std::string station_page_name(const std::string& station) {
    return "station-" + station + ".html";
}

std::string fleet_page(const std::vector<StationView>& stations, const ReportOptions& o) {
    // The list is worked out once per station, so that the order, the count at the top and the row
    // itself agree. The pointers refer into `stations`, which is not changed meanwhile.
    std::vector<std::pair<std::vector<std::string>, const StationView*>> rows;
    rows.reserve(stations.size());
    for (const StationView& s : stations) {
        rows.emplace_back(station_problems(s, o), &s);
    }
    // Stations with problems come first, and within both groups the order is by name. Equal names
    // keep the order they came in.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.first.empty() != b.first.empty()) {
            return !a.first.empty();
        }
        return a.second->health.name < b.second->health.name;
    });
    std::size_t with_problems = 0;
    for (const auto& r : rows) {
        with_problems += r.first.empty() ? 0 : 1;
    }
    std::string h = page_head("Stations", true);
    h += "<h1>Stations</h1>\n<p class=\"made\">" + std::to_string(stations.size()) + " stations, " +
         std::to_string(with_problems) + " with problems; made " +
         html_escaped(local_time_text(o.now)) + "</p>\n";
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
    for (const auto& [problems, sp] : rows) {
        const StationView& s = *sp;
        const MeasurementRecord* r = newest_of(s);
        const std::string& name = s.health.name;
        h += std::string("<tr") + (problems.empty() ? "" : " class=\"problem\"") +
             " data-station=\"" + html_escaped(name) + "\"><td><a href=\"" +
             html_escaped(station_page_name(name)) + "\">" + html_escaped(name) + "</a></td>";
        // A link that does not run and a failed collection are problems already.
        const bool said =
            (o.fleet && (!s.health.link || !s.health.link->running)) ||
            (s.last_collection && s.last_collection->known && !s.last_collection->success);
        // When the problem list already tells of the link or the failed collection, the state text
        // is left out, so the cell reads "link down" and not "link down; link down". Otherwise
        // both appear, as in "link runs; behind 20 min".
        std::string state = said ? std::string() : html_escaped(state_text(s, o));
        for (const std::string& p : problems) {
            state += (state.empty() ? "" : "; ") + html_escaped(p);
        }
        h += "<td class=\"state\">" + state + "</td>";
        if (o.fleet) {
            // A negative lag is unknown and leaves the cell empty; the problem list says so in
            // words.
            const bool known = s.health.link && s.health.link->behind >= 0;
            h += "<td class=\"num\">" + (known ? duration_text(s.health.link->behind) : "") +
                 "</td>";
        }
        // The age needs a stop time that can be parsed, while the cell before it shows the stored
        // date and time as they are. A garbled date is therefore visible beside an empty age.
        const auto stop = r != nullptr ? stop_timestamp(*r) : std::nullopt;
        h += "<td>" +
             (r != nullptr ? shown(r->stopdate.view()) + " " + shown(r->stoptime.view())
                           : std::string()) +
             "</td><td class=\"num\">" + (stop ? duration_text(o.now - *stop) : "") + "</td>";
        h += "<td>" + (r != nullptr ? shown(r->filter.view()) : std::string()) + "</td>";
        for (const Quantity& q : kQuantities) {
            h += value_cell(r, q);
        }
        const std::string_view clogged = clogged_text(r);
        h += std::string("<td class=\"") + (clogged == "clogged" ? "bad" : "ok") + "\">";
        h += clogged;
        h += "</td>";
        // The row count means something only when the table was read; an empty cell keeps
        // "unreadable" apart from 0 records.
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
    // The `bad` span opened here stays open while the loop adds the problems, and is closed after
    // it under the same condition.
    h += problems.empty() ? std::string(" &mdash; <span class=\"ok\">no problems</span>")
                          : std::string(" &mdash; <span class=\"bad\">");
    for (std::size_t i = 0; i < problems.size(); ++i) {
        h += (i == 0 ? "" : "; ") + html_escaped(problems[i]);
    }
    h += problems.empty() ? "</p>\n" : "</span></p>\n";
    h += "<h2>The last " + std::to_string(o.days) + " days</h2>\n";
    if (plots.empty()) {
        h += "<p>No values in this period.</p>\n";
    }
    for (const std::string& svg : plots) {
        // Starts as the file name, so a plot that matches no layout still gets a caption.
        std::string title = svg;
        for (const PlotLayout& plot : plot_layouts()) {
            if (svg == name + "-" + plot.file + ".svg") {
                title = plot.title;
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
    // Shows fewer rows when there are fewer; `newest` must already be sorted, as nothing is sorted
    // here.
    for (std::size_t n = 0; n < s.newest.size() && n < kNewestRowsShown; ++n) {
        h += "<tr>";
        for (const RecordColumn& c : kRecordColumns) {
            h += "<td>" + shown((s.newest[n].*c.member).view()) + "</td>";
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
    // "." and ".." are folders and could not be replaced by a link, so they are refused as the
    // last part of the path. That part is never empty here, since a trailing slash was refused
    // above.
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base != "." && base != "..";
}

int write_report(const std::string& target, const std::vector<StationView>& stations,
                 const ReportOptions& o, std::string& why) {
    if (!usable_target(target)) {
        why = "the target is letters, digits and _ . / + - only, not ending in /";
        return 1;
    }
    // All names are checked before anything is created, because they go into file names, links and
    // gnuplot's script.
    for (const StationView& s : stations) {
        if (!usable_station_name(s.health.name)) {
            why = "a station's name is letters, digits, _ or -: " + shown_text(s.health.name);
            return 1;
        }
    }
    // For the target /srv/www/fleet this gives the parent /srv/www, the base fleet and the prefix
    // ".fleet.". Without a slash the parent is ".". For /fleet the parent is empty, which is why
    // the paths below put in "/" themselves.
    const std::size_t slash = target.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string prefix = "." + base + ".";

    struct stat st {};
    std::string old;
    // lstat looks at the link itself and not at the folder behind it. A target that does not exist
    // yet is fine: `old` stays empty and nothing is removed at the end.
    if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            why = target + " is not a symbolic link: remove it, collector-report makes it";
            return 1;
        }
        char link[4096];
        // readlink does not end the text with a zero byte, so its length has to be passed on.
        const ssize_t n = ::readlink(target.c_str(), link, sizeof link - 1);
        if (n > 0) {
            old.assign(link, static_cast<std::size_t>(n));
        }
    }
    std::string folder = (parent.empty() ? std::string("/") : parent + "/") + prefix + "XXXXXX";
    // mkdtemp replaces the six X in place, so `folder` holds the real name from here on. It
    // creates the folder for its owner alone; the chmod below opens it for a web server running as
    // another user.
    if (::mkdtemp(folder.data()) == nullptr) {
        why = "cannot make a folder in " + parent + ": " + std::strerror(errno);
        return 1;
    }
    ::chmod(folder.c_str(), 0755);
    // The link holds just this name and no path. It is resolved from the link's own folder, so it
    // still works when the parent is moved or seen under another path.
    const std::string folder_name = folder.substr(folder.rfind('/') + 1);

    int result = write_whole(folder + "/index.html", fleet_page(stations, o), why);
    for (std::size_t i = 0; result == 0 && i < stations.size(); ++i) {
        std::vector<std::string> plots;
        result = make_plots(folder, stations[i], o, plots, why);
        if (result == 0) {
            result = write_whole(folder + "/" + station_page_name(stations[i].health.name),
                                 station_page(stations[i], o, plots), why);
        }
    }
    // The target has not been touched up to here, so dropping the new folder leaves the old pages
    // in use.
    if (result != 0) {
        remove_set(folder);
        return 1;
    }
    // The new link beside the target, then renamed over it: one step for a reader.
    std::string link = (parent.empty() ? std::string("/") : parent + "/") + prefix + "link";
    ::unlink(link.c_str());
    // symlink does not replace an existing file, hence the unlink before it, which clears a link
    // left by an interrupted run. rename does replace its target, in one step.
    if (::symlink(folder_name.c_str(), link.c_str()) != 0 ||
        ::rename(link.c_str(), target.c_str()) != 0) {
        why = "cannot put the pages in place at " + target + ": " + std::strerror(errno);
        ::unlink(link.c_str());
        remove_set(folder);
        return 1;
    }
    // Only a folder of ours beside the target goes.
    if (old.starts_with(prefix) && old.find('/') == std::string::npos && old != folder_name) {
        // Runs after the swap, when the target no longer leads to the old folder. A link that
        // pointed to another path or to a name without the prefix is replaced, but its folder is
        // kept.
        remove_set((parent.empty() ? std::string("/") : parent + "/") + old);
    }
    return 0;
}
