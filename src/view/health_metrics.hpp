// The health of stations as metrics in the Prometheus text format, for the node exporter's
// textfile collector.
//
// The caller gathers the facts (a station's table, its replication link on a central server,
// the last collection as systemd recorded it) into plain structures; metrics_text writes them
// as families of gauges, each with # HELP and # TYPE and one sample per station, labelled
// station="NAME". A fact that is not known (no link, an unreadable table, a value that is no
// number) leaves its sample out, never a made-up value; what could not be read is said by a
// sample of its own (collector_metrics_read_up, collector_table_up,
// collector_newest_record_unknown), so that silence is never the only sign of it. The samples carry
// no time stamps: the textfile collector refuses them, and collector_metrics_made_timestamp_seconds
// says when the facts were read.
//
// put_metrics writes the text whole (whole_file.hpp): under a hidden name beside the file,
// ".NAME.XXXXXXXX", which starts with a dot and does not end in .prom, so that the node
// exporter's textfile collector passes it over, then renamed over it with mode 0644 (the
// exporter's account reads it, whatever the writer's file-creation mask).
//
// Results: texts; put_metrics 0, or 1 with `why`.
#pragma once

#include "measurement_record.hpp"

#include <optional>
#include <string>
#include <vector>

// A station's replication link on the central server.
struct LinkHealth {
    bool running = false;  // receiving and applying
    long long behind = -1; // seconds behind the station, -1 when not known
};

// How far behind a link may be before it is "behind", in seconds.
inline constexpr long long kMaxBehindSeconds = 600;

// The one verdict of "behind" for collector-fleet status, the pages and the alert rules: more
// than `max_behind` seconds, or by an amount not known (`behind` -1) while the link runs.
constexpr bool link_behind(long long behind, long long max_behind = kMaxBehindSeconds) {
    return behind < 0 || behind > max_behind;
}

// A station's table and, on the central server, its link.
struct StationHealth {
    std::string name;
    std::optional<LinkHealth> link; // only on the central server; empty there: no link
    bool table_read = false;        // the table could be read (rows and newest are valid)
    long long rows = 0;
    std::optional<MeasurementRecord> newest; // the row with the largest MeasurementId
    std::string zone = {}; // the station's clock zone (usable_zone), empty: the local one
    // Only on the central server: the views, triggers, routines and events in the station's
    // copy that nothing of the fleet makes (planted_code); empty when they cannot be read.
    std::optional<long long> planted = {};
};

// The last collection as systemd recorded it for the collector's service.
struct CollectionHealth {
    bool known = false;   // systemd answered and a collection ran since the machine started
    bool success = false; // it ended with exit status 0
    int exit_status = 0;
    long long ended = 0;  // when it ended, Unix seconds; 0 when not known
    bool running = false; // one is running now (systemd then holds nothing of the last one)
};

struct HealthFacts {
    std::vector<StationHealth> stations;
    bool fleet = false; // read on the central server
    // Whether what the metrics report on could be read at all: port.cfg on a station, the
    // central server and its links on the central server. When not, `stations` holds what
    // is known of them (a station's name) and nothing else.
    bool source_read = true;
    std::optional<CollectionHealth> last_collection; // only on a station
    // Without systemd (collections started by cron): when the event log's newest line was
    // written, Unix seconds; run writes a line for every failed collection.
    std::optional<long long> newest_logged_failure;
    long long made = 0; // when the facts were read, Unix seconds
    // Only on the central server: the code outside the stations' copies that nothing of the
    // fleet makes (planted_code with no database); empty when it cannot be read.
    std::optional<long long> central_planted;
};

// The metrics of `facts` in the text format.
std::string metrics_text(const HealthFacts& facts);

// `text` as a label value of the text format: \ " and line feeds escaped.
std::string label_value(std::string_view text);

// The mode of a metrics file.
inline constexpr unsigned kMetricsFileMode = 0644;

// Puts `text` on standard output when `output` is empty, else in the file `output` as
// described above: 0, or 1 with `why` (empty when standard output took it not).
int put_metrics(const std::string& output, std::string_view text, std::string& why);
