/*
 * Turns a HealthFacts into Prometheus text and puts that text in a file or on standard output.
 * metrics_text walks the facts in a fixed order and appends one family after another to a single
 * string; a Family gathers its samples privately and appends itself to that string when it goes
 * out of scope. Per-station families mostly go through per_station, whose callback returns the
 * sample's value or nothing. Families that need labels beyond the station's name loop over the
 * stations themselves. put_metrics is a separate last step that takes the finished text, so
 * nothing is written out while the families are still being built.
 */
#include "health_metrics.hpp"

#include "record_values.hpp"
#include "site_thresholds.hpp"
#include "whole_file.hpp"

#include <cstdio>
#include <functional>

namespace {

// Fifteen significant digits are as many as a double is sure to carry, so 0.1 comes out as 0.1 and
// not as 0.10000000000000001. Sign, digits, point and exponent stay well below the 64 bytes of the
// buffer.
std::string number_text(double v) {
    char buf[64];
    (void)std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// The overload for whole numbers keeps each digit: a count of 1234567890123456789 would lose its
// tail in the double form. An int or a size_t converts equally well to both overloads, which makes
// the call ambiguous, so callers cast those to long long first.
std::string number_text(long long v) {
    return std::to_string(v);
}

// One family: its samples are added by `sample`, and the family is written only when it has
// at least one.
class Family {
  public:
    // Name and help are copied, so the caller may pass temporaries, but `out` is kept as a
    // reference and must outlive the object. Help goes into the text unescaped: it has to be a
    // single line without backslashes.
    Family(std::string& out, std::string_view name, std::string_view help)
        : out_(out), name_(name), help_(help) {}
    // The family reaches the output here, so its place in the text is set by where its scope ends.
    // This is why the families in metrics_text sit in blocks of their own: each has to be
    // destroyed before the function returns its string.
    ~Family() {
        if (!samples_.empty()) {
            out_ += "# HELP " + name_ + " " + help_ + "\n# TYPE " + name_ + " gauge\n" + samples_;
        }
    }
    // A copy would append the same family a second time from its own destructor, and the text
    // format allows a family once.
    Family(const Family&) = delete;
    Family& operator=(const Family&) = delete;

    // `labels` is the finished list without braces, its values already escaped by label_value.
    // Without labels the braces are dropped too: name collector_stations and value 3 give the line
    // "collector_stations 3".
    void sample(const std::string& labels, const std::string& value) {
        samples_ += name_;
        if (!labels.empty()) {
            samples_ += "{" + labels + "}";
        }
        samples_ += " " + value + "\n";
    }

  private:
    std::string& out_;
    std::string name_;
    std::string help_;
    std::string samples_;
};

std::string station_label(const StationHealth& s) {
    return "station=\"" + label_value(s.name) + "\"";
}

// A family with one sample per station for which `value` gives one.
void per_station(std::string& out, const HealthFacts& facts, std::string_view name,
                 std::string_view help,
                 const std::function<std::optional<std::string>(const StationHealth&)>& value) {
    Family f(out, name, help);
    for (const StationHealth& s : facts.stations) {
        if (const auto v = value(s)) {
            f.sample(station_label(s), *v);
        }
    }
}

// Null stands for both an unread table and an empty one, so callers need a single test before
// using the record. The pointer leads into `s` and is good only as long as `s` lives and its
// `newest` is not replaced.
const MeasurementRecord* newest_of(const StationHealth& s) {
    return s.table_read && s.newest ? &*s.newest : nullptr;
}

} // namespace

// The text goes through shown_text first and the escaping works on its result. A quote there
// becomes backslash and quote, a backslash becomes two; without this a quote in a station's name
// would end the label early and spoil the line.
std::string label_value(std::string_view text) {
    std::string out;
    for (const char c : shown_text(text)) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string metrics_text(const HealthFacts& facts) {
    std::string out;
    {
        // The count is written even for zero stations, as this family has its one sample in any
        // case.
        Family f(out, "collector_stations", "Stations these metrics describe.");
        f.sample("", number_text(static_cast<long long>(facts.stations.size())));
    }
    {
        Family f(out, "collector_metrics_made_timestamp_seconds",
                 "When these metrics were read, as a Unix time stamp.");
        f.sample("", number_text(facts.made));
    }
    {
        Family f(out, "collector_metrics_read_up",
                 "1 when what these metrics report on could be read (source=\"central\": the "
                 "central server and its links; source=\"settings\": the station's port.cfg), "
                 "0 when not.");
        // This sample is written whether or not the source could be read. On a station it also
        // names the station when one is known, giving source="settings",station="NAME"; on the
        // central server the source stands for the whole fleet and carries no station.
        std::string labels = facts.fleet ? "source=\"central\"" : "source=\"settings\"";
        if (!facts.fleet && !facts.stations.empty()) {
            labels += "," + station_label(facts.stations.front());
        }
        f.sample(labels, facts.source_read ? "1" : "0");
    }
    {
        Family f(out, "collector_station_zone_info",
                 "The clock zone the station's stop times are read in, as the label zone "
                 "(local: the zone of the machine that made these metrics).");
        for (const StationHealth& s : facts.stations) {
            // The information is in the label and the value is a constant 1, as a gauge can hold
            // numbers only. A zone that usable_zone turns down is reported as local, so each
            // station gets a sample.
            f.sample(station_label(s) + ",zone=\"" +
                         label_value(usable_zone(s.zone) ? s.zone : "local") + "\"",
                     "1");
        }
    }
    if (facts.fleet) {
        per_station(out, facts, "collector_link_up",
                    "1 when the central server's replication link of the station receives and "
                    "applies, 0 when it does not or there is none.",
                    [](const StationHealth& s) -> std::optional<std::string> {
                        // A station without a link gets 0 here and no sample in the lag family
                        // below: a missing link is a known state, a missing lag is not.
                        return s.link && s.link->running ? "1" : "0";
                    });
        per_station(out, facts, "collector_link_behind_seconds",
                    "How far the central server's copy of the station is behind it, in seconds "
                    "(left out while not known).",
                    [](const StationHealth& s) -> std::optional<std::string> {
                        // Below zero means not known. A lag of 0 is a real value and gives a
                        // sample, so the test must not be widened to include it.
                        if (!s.link || s.link->behind < 0) {
                            return std::nullopt;
                        }
                        return number_text(s.link->behind);
                    });
    }
    if (facts.fleet) {
        per_station(out, facts, "collector_station_planted_objects",
                    "Views, triggers, routines and events in the central server's copy of the "
                    "station that nothing of the fleet makes (left out while not known).",
                    [](const StationHealth& s) -> std::optional<std::string> {
                        // The test is on the optional and not on the number: a count of 0 is
                        // reported as 0, while an unreadable count leaves the sample out.
                        return s.planted ? std::optional(number_text(*s.planted)) : std::nullopt;
                    });
        if (facts.central_planted) {
            Family f(out, "collector_central_planted_objects",
                     "Triggers, routines and events on the central server outside the stations' "
                     "copies and the server's own schemas, and views in collector_fleet beside "
                     "its view measurement, that nothing of the fleet makes.");
            f.sample("", number_text(*facts.central_planted));
        }
    }
    // Without its source nothing is known of a table, not even that it cannot be read.
    per_station(out, facts, "collector_table_up",
                "1 when the station's table measurement could be read, 0 otherwise.",
                [&facts](const StationHealth& s) -> std::optional<std::string> {
                    // There are three outcomes: no sample when the source was not read, 0 when the
                    // source was read but the table was not, and 1 when both were.
                    if (!facts.source_read) {
                        return std::nullopt;
                    }
                    return s.table_read ? "1" : "0";
                });
    per_station(out, facts, "collector_records", "Rows in the station's table measurement.",
                [](const StationHealth& s) -> std::optional<std::string> {
                    // `rows` keeps its default of 0 when the table was not read, so writing it
                    // unchecked would report an unread table as an empty one.
                    if (!s.table_read) {
                        return std::nullopt;
                    }
                    return number_text(s.rows);
                });
    per_station(out, facts, "collector_newest_record_stop_timestamp_seconds",
                "Stop date and time of the station's newest record, as a Unix time stamp.",
                [](const StationHealth& s) -> std::optional<std::string> {
                    const MeasurementRecord* r = newest_of(s);
                    // The station's own zone goes into the conversion, because the record holds
                    // its stop as a local date and time. The due time and the "stop" sample
                    // further down use the same call, so the three agree on which stops can be
                    // read.
                    const auto t = r != nullptr ? stop_timestamp(*r, s.zone) : std::nullopt;
                    return t ? std::optional(number_text(*t)) : std::nullopt;
                });
    per_station(out, facts, "collector_newest_record_due_timestamp_seconds",
                "When the record after the station's newest is due: its stop time and its "
                "sampling time (one day where that cannot be read), as a Unix time stamp.",
                [](const StationHealth& s) -> std::optional<std::string> {
                    const MeasurementRecord* r = newest_of(s);
                    const auto t = r != nullptr ? stop_timestamp(*r, s.zone) : std::nullopt;
                    // A stop at 1700000000 with a sampling time of 3600 seconds is due at
                    // 1700003600. The due time depends on the stop alone being readable, so it can
                    // be present where the sampling family below has no sample.
                    return t ? std::optional(number_text(*t + sampling_or_default(*r)))
                             : std::nullopt;
                });
    per_station(out, facts, "collector_newest_record_sampling_seconds",
                "Sampling time of the station's newest record, in seconds.",
                [](const StationHealth& s) -> std::optional<std::string> {
                    const MeasurementRecord* r = newest_of(s);
                    const auto t = r != nullptr ? sampling_seconds(*r) : std::nullopt;
                    return t ? std::optional(number_text(*t)) : std::nullopt;
                });
    {
        Family f(out, "collector_newest_record_info",
                 "The filter of the station's newest record, as the label filter.");
        for (const StationHealth& s : facts.stations) {
            // An empty filter text still gives a sample, with an empty label; the sample is left
            // out only when there is no newest record.
            if (const MeasurementRecord* r = newest_of(s)) {
                f.sample(station_label(s) + ",filter=\"" + label_value(r->filter.view()) + "\"",
                         "1");
            }
        }
    }
    // Each quantity becomes a family of its own, named after its column, so a column's name must
    // consist of characters a metric name may have. `name`, `help` and the captured `q` need to
    // live only until per_station returns, as it has written the family by then.
    for (const Quantity& q : kQuantities) {
        const std::string name = "collector_newest_record_" + std::string(q.column);
        const std::string help = "The value " + std::string(q.column) + " (" +
                                 std::string(q.title) + ") of the station's newest record.";
        per_station(
            out, facts, name, help, [&q](const StationHealth& s) -> std::optional<std::string> {
                const MeasurementRecord* r = newest_of(s);
                // q.member is a pointer to a member of the record, which lets one loop read every
                // quantity. Text that is no number gives no sample here and a 1 in the "unknown"
                // family below.
                const auto v = r != nullptr ? record_number((r->*q.member).view()) : std::nullopt;
                return v ? std::optional(number_text(*v)) : std::nullopt;
            });
    }
    {
        // One family covers the columns of all stations, so it is declared outside both loops: the
        // text format wants a family's samples together under a single header.
        Family f(out, "collector_newest_record_unknown",
                 "1 when the text of the station's newest record in the label column gives no "
                 "value (column=\"stop\": its stop date and time), 0 when it does.");
        for (const StationHealth& s : facts.stations) {
            const MeasurementRecord* r = newest_of(s);
            if (r == nullptr) {
                continue;
            }
            // Both results are written, 0 as well as 1, so a value that becomes readable again
            // shows as a change and not as a sample that vanishes. With a newest record a station
            // has one sample for the stop, one for the sampling time and one for each quantity.
            const auto unknown = [&](std::string_view column, bool is_unknown) {
                f.sample(station_label(s) + ",column=\"" + std::string(column) + "\"",
                         is_unknown ? "1" : "0");
            };
            unknown("stop", !stop_timestamp(*r, s.zone));
            unknown("samplingtime", !sampling_seconds(*r));
            for (const Quantity& q : kQuantities) {
                unknown(q.column, !record_number((r->*q.member).view()));
            }
        }
    }
    {
        Family f(out, "collector_newest_record_out_of_range",
                 "1 when the value in the label quantity of the station's newest record lies "
                 "outside the site's plausible range for it, 0 when inside.");
        for (const StationHealth& s : facts.stations) {
            const MeasurementRecord* r = newest_of(s);
            for (const Quantity& q : kQuantities) {
                const auto v = r != nullptr ? record_number((r->*q.member).view()) : std::nullopt;
                // Two things are needed for a verdict: a number, and a range that the site has
                // checked for this quantity. If either is missing the sample is left out, since a
                // 0 would claim that the value is plausible.
                if (v && site_range(q).checked) {
                    f.sample(station_label(s) + ",quantity=\"" + std::string(q.column) + "\"",
                             implausible(q, *v) ? "1" : "0");
                }
            }
        }
    }
    per_station(out, facts, "collector_newest_record_clogged_filter",
                "1 when the clogged-filter value of the station's newest record reaches the "
                "site's clogged-filter threshold, 0 when below (left out without a threshold).",
                [](const StationHealth& s) -> std::optional<std::string> {
                    const MeasurementRecord* r = newest_of(s);
                    const auto v = r != nullptr ? filter_clogged(*r) : std::nullopt;
                    // `v` says whether there is a verdict and `*v` what it is. Testing `v` alone
                    // would turn a known "not clogged" into 1.
                    return v ? std::optional(std::string(*v ? "1" : "0")) : std::nullopt;
                });
    if (facts.last_collection) {
        const CollectionHealth& c = *facts.last_collection;
        // One label serves the three families below. With no station it is empty, and the samples
        // are then written without braces.
        const std::string label =
            facts.stations.empty() ? std::string() : station_label(facts.stations.front());
        // Success and exit status hold their defaults until `known` is set, so without this test a
        // collection never recorded would show as failed with status 0. Each family has a block of
        // its own; in a shared one they would be written in reverse, as destructors run from the
        // last declared to the first.
        if (c.known) {
            Family ok(out, "collector_last_collection_success",
                      "1 when the last collection ended with exit status 0.");
            ok.sample(label, c.success ? "1" : "0");
        }
        if (c.known) {
            Family st(out, "collector_last_collection_exit_status",
                      "Exit status of the last collection as systemd recorded it.");
            st.sample(label, number_text(static_cast<long long>(c.exit_status)));
        }
        // An `ended` of 0 means not known and would otherwise read as a collection that ended in
        // 1970.
        if (c.known && c.ended > 0) {
            Family t(out, "collector_last_collection_timestamp_seconds",
                     "When the last collection ended, as a Unix time stamp.");
            t.sample(label, number_text(c.ended));
        }
    }
    if (facts.newest_logged_failure) {
        Family f(out, "collector_newest_logged_failure_timestamp_seconds",
                 "Without systemd: when the event log's newest line, a failed collection's, was "
                 "written, as a Unix time stamp.");
        f.sample(facts.stations.empty() ? std::string() : station_label(facts.stations.front()),
                 number_text(*facts.newest_logged_failure));
    }
    return out;
}

// An empty `output` chooses standard output and skips the whole-file write, with its mode and its
// renaming.
int put_metrics(const std::string& output, std::string_view text, std::string& why) {
    if (!output.empty()) {
        return write_whole_file(output, text, kMetricsFileMode, why);
    }
    // `why` is cleared first so that no text left from an earlier call is taken for the reason of
    // a failure here.
    why.clear();
    // Standard output is buffered, so a full disk or a closed pipe may show only at the flush; the
    // count from fwrite alone would report success too early.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        return 1;
    }
    return 0;
}
