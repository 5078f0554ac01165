/*
 * Builds the fleet page and the station pages as complete HTML strings. Both page functions start
 * with page_head, append to one string from top to bottom and close the document themselves. The
 * fleet page first gathers each station's problems, sorts the stations and counts the kinds, then
 * writes one row per station with the help of the cell functions, while the station page writes
 * its state, plots and newest records in the order given. Database text passes through shown and
 * other text through html_escaped at the point where it is appended. Times depend on the process's
 * current zone, which station_zone_at replaces for the length of its call.
 */
#include "page_html.hpp"

#include "clock_zone.hpp"
#include "record_values.hpp"
#include "station_plots.hpp"

#include <algorithm>
#include <ctime>

namespace {

// The result is ready for the page and must not be escaped again, or an ampersand would show up as
// its character reference.
std::string shown(std::string_view bytes) {
    return html_escaped(shown_text(bytes));
}

// `t` in the local zone as `format` (strftime) gives it; `fallback` when it cannot be shown.
std::string local_text(long long t, const char* format, const char* fallback) {
    // localtime_r fails when the year does not fit its field, and strftime returns 0 when the
    // result does not fit the buffer or is empty. After a 0 the buffer's contents are not defined,
    // so the fallback is returned in its place.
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

// The abbreviation of station `s`'s clock zone at `t` (e.g. CET, UTC).
std::string station_zone_at(const StationView& s, long long t) {
    // The scope object must stay alive until zone_at has returned, as local_text reads whatever
    // zone is in force at that moment. The instant matters too: one station can show CET for a
    // winter stop and CEST for a summer one.
    const ZoneScope zone(s.health.zone);
    return zone_at(t);
}

// Returns plain text, which the callers escape. On the central server the link alone decides;
// elsewhere it is the last collection.
std::string state_text(const StationView& s, const ReportOptions& o) {
    if (o.fleet) {
        if (!s.health.link) {
            return "no link";
        }
        return s.health.link->running ? "link runs" : "link down";
    }
    // Running is tested before `known`, because systemd holds nothing of the last collection while
    // one runs; in the other order a running collection would read as "no collection recorded".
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
    // The time is added only when it is known. A failure with status 3 reads "collection failed
    // (exit status 3)", followed by a comma and the local time if there is one.
    if (c.ended > 0) {
        t += ", " + local_time_text(c.ended);
    }
    return t;
}

// The class names here are the ones the functions below write into their tags, so a renamed class
// has to change in both places. The raw string ends at the first closing parenthesis followed by a
// quote, which the CSS must therefore not contain. Cells do not wrap, which is why the tables sit
// in a .scroll block.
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

// The title is escaped here, so callers pass it plain. The body is left open for the caller to
// fill and close; `wide` lifts the width limit for the fleet table with its many columns.
std::string page_head(const std::string& title, bool wide = false) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           html_escaped(title) + "</title>\n" + kStyle + "\n</head>\n<body" +
           (wide ? " class=\"wide\"" : "") + ">\n";
}

// Returns exactly one cell in each case, empty without a record, so that the columns stay in line
// with the header.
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
    // The number serves only to judge the range. The cell shows the record's own text, so trailing
    // zeros and the like stay as they were stored.
    const bool bad = implausible(q, *v);
    return std::string("<td class=\"num") + (bad ? " bad" : "") + "\">" + shown(text) + "</td>";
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
    // This test comes before the verdict, so a value that is no number is marked unknown whether
    // or not the site has a threshold. The text "abc" gives "abc unknown", an empty one just
    // "unknown".
    if (!record_number(r->cloggedfilter.view())) {
        return "<td class=\"unknown\">" + (value.empty() ? std::string() : value + " ") +
               "unknown</td>";
    }
    // No verdict counts as not clogged here, which leads to the plain cell below.
    if (clogged.value_or(false)) {
        return "<td class=\"bad\">" + value + " clogged</td>";
    }
    return "<td>" + value + "</td>";
}

// The cells of the newest record `r`'s stop, with its zone, and of its age at `now`.
std::string stop_cells(const StationView& s, const MeasurementRecord& r, long long now) {
    // Each path returns two cells, for the columns Newest stop and Age. The date and time are
    // shown as the record holds them even when they cannot be read as an instant; then the zone is
    // left out and the age is unknown.
    std::string h = "<td>" + shown(r.stopdate.view()) + " " + shown(r.stoptime.view());
    const std::optional<long long> stop = station_stop_timestamp(s, r);
    if (!stop) {
        return h + "</td><td class=\"num unknown\">unknown</td>";
    }
    h += " " + html_escaped(station_zone_at(s, *stop)) + "</td>";
    // A stop later than `now` is shown as time ahead and marked bad. The subtraction is turned
    // round for it, so duration_text gets a positive number: a stop 120 seconds after `now` passes
    // 120, not -120.
    if (*stop > now) {
        return h + "<td class=\"num bad\">" + duration_text(*stop - now) + " ahead</td>";
    }
    return h + "<td class=\"num\">" + duration_text(now - *stop) + "</td>";
}

} // namespace

// Goes over the text once, so the ampersands it writes are not escaped in turn. Quotes are
// replaced as well, which lets the result stand inside an attribute value.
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

// The fleet page links to this name, so a station's page has to be stored under the same one. The
// result is not escaped; that is left to the place where it enters the HTML.
std::string station_page_name(const std::string& station) {
    return "station-" + station + ".html";
}

std::string fleet_page(const std::vector<StationView>& stations, const ReportOptions& o) {
    // Each row points into `stations` and does not copy the view, so the sort moves only the
    // problem lists and pointers. The pointers hold because the caller's vector is not changed
    // here.
    std::vector<std::pair<std::vector<StationProblem>, const StationView*>> rows;
    rows.reserve(stations.size());
    for (const StationView& s : stations) {
        rows.emplace_back(station_problem_list(s, o), &s);
    }
    // The worst problem first, then the most problems, then by name.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        // The first entry stands for the station's worst problem, so this relies on
        // station_problem_list putting the heaviest first. Stations with the weights {30, 10},
        // {30}, {20, 20, 10} and none come out in just this order: 30 beats 20, two problems beat
        // one at equal weight, and an empty list counts as 0.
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
    // Walking the sorted rows means that kinds are first met at the worst stations. The stable
    // sort below keeps that order among kinds of equal weight.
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
    // The Lag header and the Lag cell further down hang on the same condition; changing one alone
    // would shift the columns after it.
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
        // Where `said` holds, the problem texts already tell the state, so starting with it would
        // say the same thing twice. Otherwise the state comes first and the problems follow, each
        // after a semicolon.
        std::string state = said ? std::string() : html_escaped(state_text(s, o));
        for (const std::string& p : problems) {
            state += (state.empty() ? "" : "; ") + html_escaped(p);
        }
        h += "<td class=\"state\">" + state + "</td>";
        if (o.fleet) {
            // A lag of 0 is known and shown; a missing link or a negative lag leaves the cell
            // empty.
            const bool known = s.health.link && s.health.link->behind >= 0;
            h += "<td class=\"num\">" + (known ? duration_text(s.health.link->behind) : "") +
                 "</td>";
        }
        h += r != nullptr ? stop_cells(s, *r, o.now) : "<td></td><td class=\"num\"></td>";
        h += "<td>" + (r != nullptr ? shown(r->filter.view()) : std::string()) + "</td>";
        for (const Quantity& q : kQuantities) {
            h += value_cell(r, q);
        }
        h += clogged_cell(r);
        // The count is valid only for a table that was read, so an unread one gets an empty cell
        // and not a 0.
        h += "<td class=\"num\">" +
             (s.health.table_read ? std::to_string(s.health.rows) : std::string()) + "</td></tr>\n";
    }
    h += "</tbody>\n</table>\n</div>\n</body>\n</html>\n";
    return h;
}

// `s.failure` and `plots` are judged together: the page tells a period without values from one
// whose rows or plots failed.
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
    // With problems this opens a span that the line after the loop closes. Both test the same
    // list, which keeps the tags balanced; without problems the loop adds nothing.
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
        // "No values in this period" is claimed only when nothing failed. After a failure the
        // values may well exist, so the page says just that there are no plots.
        h += s.failure.empty() ? "<p>No values in this period.</p>\n" : "<p>No plots.</p>\n";
    } else if (s.period.bucket_days > 0) {
        h += "<p id=\"buckets\">Drawn from buckets of " + std::to_string(s.period.bucket_days) +
             (s.period.bucket_days == 1 ? " day" : " days") +
             ": the line is each bucket's mean, the band its range (least to greatest "
             "value).</p>\n";
    }
    for (const std::string& svg : plots) {
        const std::string title = plot_title(name, svg);
        // The stated width and height let a browser keep the space free before the image has
        // loaded, while the style sheet scales it down on narrow screens. The 720 is also the
        // max-width given there.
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
    // Both limits are needed: a list of 5 records ends the loop at 5, a list of 30 at
    // kNewestRowsShown.
    for (std::size_t n = 0; n < s.newest.size() && n < kNewestRowsShown; ++n) {
        h += "<tr>";
        const MeasurementRecord& r = s.newest[n];
        // Worked out once per row and used for the zone only. When it cannot be read, the record's
        // texts are still shown, without an abbreviation.
        const auto stop = station_stop_timestamp(s, r);
        for (const RecordColumn& c : kRecordColumns) {
            h += "<td>" + shown((r.*c.member).view());
            // Comparing member pointers finds the stop time's column wherever it stands in
            // kRecordColumns, so reordering the columns does not move the zone to another cell.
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
