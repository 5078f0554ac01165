#include "station_view.hpp"

#include "record_values.hpp"

#include <algorithm>

namespace {

// How much later than its sampling period allows a new record may come: a collection every
// 15 minutes, a clock a little off and the replication (the alert rules use the same).
constexpr long long kRecordSlackSeconds = 7200;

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

// The problems of the newest record `r` of a station whose table was read.
void record_problems(const StationView& s, const MeasurementRecord& r, const ReportOptions& o,
                     std::vector<StationProblem>& p) {
    const auto stop = station_stop_timestamp(s, r);
    const long long sampling = sampling_or_default(r);
    if (stop && o.now - *stop > sampling + kRecordSlackSeconds) {
        p.push_back(
            {kWeightSilent, "no new record", "no new record for " + duration_text(o.now - *stop)});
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
    if (filter_clogged(r).value_or(false)) {
        p.push_back({kWeightClogged, "filter clogged", "filter clogged"});
    }
    for (const Quantity& q : kQuantities) {
        const auto v = record_number((r.*q.member).view());
        if (v && implausible(q, *v)) {
            const std::string t = std::string(q.column) + " out of range";
            p.push_back({kWeightRange, t, t});
        }
    }
}

} // namespace

const MeasurementRecord* newest_of(const StationView& s) {
    return s.health.table_read && s.health.newest ? &*s.health.newest : nullptr;
}

std::optional<long long> station_stop_timestamp(const StationView& s, const MeasurementRecord& r) {
    return stop_timestamp(r, s.health.zone);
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
    if (!h.table_read) {
        p.push_back({kWeightUnreadable, "table unreadable", "table unreadable"});
    } else if (const MeasurementRecord* r = newest_of(s)) {
        record_problems(s, *r, o, p);
    } else {
        p.push_back({kWeightNoRecords, "no records", "no records"});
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
