// The change journal of collector-fleet add and remove: one change at a time, each in steps
// that are taken back in reverse order when a later one fails, and a note on the central
// server that lets the next command finish what a killed one left.
//
// add and remove hold the lock beside the option file of filters (lock_fleet) for the whole
// change: both change the one replication position of all links, the list of stations and the
// option file. What a change does is noted first in collector_fleet.unfinished_change (the
// station, add or remove, whether its rows go, the load account's host and the links that ran
// before all were stopped) and the note removed last. A note left by a command that was killed,
// or whose server went away, is finished by the next add or remove (open_fleet): an add is taken
// back, a remove taken back while its link and its entry stand and completed otherwise, and the
// links that ran before the change stopped them all start again. The option file is always the
// current command's, never a path read back from a note, and a note is checked for the form add
// and remove write before any of it is used.
//
// Results: 0, or 1 with `why`; what a finished note did is handed back as texts in `said`, for
// the program to show.
#pragma once

#include "fleet_stations.hpp"
#include "handles.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How long add or remove waits for the other one.
inline constexpr int kLockWaitSeconds = 600;

// The lock of the fleet's changes beside the option file `filters`, taken into `lock` within
// kLockWaitSeconds.
int lock_fleet(const std::string& filters, UniqueFd& lock, std::string& why);

// A step's way back.
using Undo = std::function<int(std::string& why)>;

// The steps taken so far, each with its way back. An undo that fails stops the unwinding there,
// so that nothing taken back depends on a step still standing (the filters stay while the link
// does), and the note of the change is left for the next add or remove.
class Steps {
  public:
    void done(Undo undo) { undo_.push_back(std::move(undo)); }
    // Takes every step back, the last first: 0, or 1 with `why` when one could not be.
    int unwind(std::string& why);
    // The change stands: nothing is taken back any more.
    void forget() { undo_.clear(); }

  private:
    std::vector<Undo> undo_;
};

// `sql` kept out of the central server's binary log: the account that loads a snapshot is this
// server's alone, and a server that replicates from this one gets none of it.
int unlogged_sql(MYSQL* c, const std::string& sql, std::string& why);

// The account that loads station `name`'s snapshot.
std::string load_account_of(std::string_view name);

// What a change notes before its first step.
struct ChangeNote {
    std::string name;
    bool add = true;
    bool drop_rows = false;
    std::string filters;
    std::string load_account; // an add's
    std::string load_host;    // an add's
};

// The note of a change, written.
int note_change(MYSQL* c, const ChangeNote& note, std::string& why);

// The links that run, noted in the change of `name` before they are all stopped.
int note_running(MYSQL* c, std::string_view name, const std::vector<std::string>& running,
                 std::string& why);

// The note of the change of `name` removed: the change is finished.
int drop_note(MYSQL* c, std::string_view name, std::string& why);

// Starts each of `links` that is not running (a change cut short between stopping all links
// and starting them again).
int restart_links(MYSQL* c, const std::vector<std::string>& links, std::string& why);

// Every change that a killed or cut-short add or remove left, finished or taken back with the
// current command's option file `filters`; a line for each in `said`.
int finish_changes(MYSQL* c, const std::string& filters, std::vector<std::string>& said,
                   std::string& why);

// The central server as a change of station `name` finds it.
struct OpenFleet {
    MysqlPtr central;
    std::vector<Station> stations; // the list of stations
    std::optional<LinkState> link; // the station's link
    bool db_exists = false;        // station_NAME exists
    std::vector<std::string> said; // what finishing earlier changes did
};

// The central server opened for a change of station `name` from the client's options: connected,
// with the fleet's database, a change that was cut short finished, and what it holds of the
// station read.
int open_fleet(const std::vector<std::string>& client, std::string_view name,
               const std::string& filters, OpenFleet& out, std::string& why);
