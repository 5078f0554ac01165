/*
 * Records each add or remove on the central server and brings an interrupted one to a definite
 * end. open_fleet connects, lets finish_changes work through the notes left behind, and only then
 * reads the state its caller will build on. finish_changes checks a note's fields and hands them
 * to finish_change, which compares them with the links and stations that really exist and deletes
 * the note last. Within a running command, Steps holds the undo actions instead. None of these
 * functions takes the lock itself, so lock_fleet has to come first.
 */
#include "fleet_journal.hpp"

#include "fleet_facts.hpp"
#include "whole_file.hpp"

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

namespace {

// The links named in a note's list `text` (names joined by commas) into `out`: 0, or 1 when a
// name is not of a station's form.
int noted_links(const std::string& text, std::vector<std::string>& out) {
    out.clear();
    std::size_t at = 0;
    while (at < text.size()) {
        // For "a,b" the first pass finds the comma at 1, takes "a" and moves to 2; the second
        // finds none, takes "b" and moves past the end. An empty text gives no links and counts as
        // well formed.
        std::size_t comma = text.find(',', at);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        const std::string name = text.substr(at, comma - at);
        if (!station_name_of_any_form(name)) {
            return 1;
        }
        out.push_back(name);
        at = comma + 1;
    }
    return 0;
}

// IF EXISTS makes a second run succeed, which finish_change needs when it repeats a recovery that
// failed halfway.
int drop_copy(MYSQL* c, std::string_view name, std::string& why) {
    return exec_sql(c, "DROP DATABASE IF EXISTS " + quoted_identifier(station_database(name)), why);
}

// Deleting an entry that is already gone matches no row and still succeeds, so this too can be
// repeated.
int drop_entry(MYSQL* c, std::string_view name, std::string& why) {
    return exec_sql(
        c, "DELETE FROM " + fleet_table("station") + " WHERE name = " + sql_value(c, name), why);
}

// Takes back what a killed or cut-short add of `name` left, or finishes or takes back a remove,
// and starts again the links that ran before it (the note stays on a failure, for the next
// try). The load account's name is made from the station's name.
int finish_change(MYSQL* c, const std::string& name, const std::string& action, bool drop_rows,
                  const std::string& filters, const std::string& load_host,
                  const std::vector<std::string>& running, std::vector<std::string>& said,
                  std::string& why) {
    // The note does not say how far the change got, so the link and the list of stations are read
    // afresh and decide what is left to do.
    std::optional<LinkState> link;
    if (find_link(c, name, link, why) != 0) {
        return 1;
    }
    std::vector<Station> stations;
    if (read_stations(c, stations, why) != 0) {
        return 1;
    }
    // The list without this station serves twice: as the new content for the filters and the view,
    // and, by its size, as the test of whether the station still has an entry.
    std::vector<Station> others;
    for (const Station& s : stations) {
        if (s.name != name) {
            others.push_back(s);
        }
    }
    if (action == "add") {
        // The chain stops at the first failure and the next try begins again at the top, so each
        // step has to accept work already done. The link goes before the filters are rewritten
        // without its station, and the other links start again once everything else is back in
        // place. An empty load_host means that no account is dropped.
        if ((link && drop_link(c, name, why) != 0) ||
            (!load_host.empty() &&
             unlogged_sql(c,
                          "DROP USER IF EXISTS " + sql_value(c, load_account_of(name)) + "@" +
                              sql_value(c, load_host),
                          why) != 0) ||
            drop_copy(c, name, why) != 0 || drop_entry(c, name, why) != 0 ||
            write_filters(filters, others, why) != 0 || refresh_view(c, others, why) != 0 ||
            restart_links(c, running, why) != 0) {
            return 1;
        }
        // With stations a and b and a remove of b, others has 1 entry against 2, so the entry
        // stands. If b is already deleted, both lists have 1.
        said.push_back("the add of " + name + " was cut short; what it made is taken back");
    } else if (link && others.size() != stations.size()) {
        // The link and the entry stand: the remove is taken back.
        if (write_filters(filters, stations, why) != 0 || refresh_view(c, stations, why) != 0 ||
            exec_sql(c, "START SLAVE " + sql_value(c, name), why) != 0) {
            return 1;
        }
        said.push_back("the remove of " + name + " was cut short; the station stays");
    } else {
        // The link or the entry is gone: the remove is finished.
        if ((link && drop_link(c, name, why) != 0) || drop_entry(c, name, why) != 0 ||
            write_filters(filters, others, why) != 0 || refresh_view(c, others, why) != 0 ||
            (drop_rows && drop_copy(c, name, why) != 0)) {
            return 1;
        }
        said.push_back("the remove of " + name + " was cut short; it is finished");
    }
    // Reached only when a branch above has succeeded; each earlier return leaves the note in
    // place.
    return drop_note(c, name, why);
}

} // namespace

int lock_fleet(const std::string& filters, UniqueFd& lock, std::string& why) {
    const std::string path = in_folder(folder_of(filters), ".collector-fleet.lock");
    // The lock belongs to the open descriptor and not to the file's existence, so the kernel
    // releases it when the process dies, and the file can stay behind. O_CLOEXEC keeps programs
    // started later from inheriting the descriptor and holding the lock on.
    lock.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!lock) {
        why = "cannot open the lock " + path;
        return 1;
    }
    // flock has no timeout of its own, so it is tried without blocking every 200 milliseconds. The
    // steady clock keeps the limit right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= end) {
            why = "another collector-fleet add or remove holds " + path;
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 0;
}

int Steps::unwind(std::string& why) {
    while (!undo_.empty()) {
        std::string undo_why;
        // An undo is popped after it has succeeded. One that fails stays at the back, with the
        // earlier steps beneath it, so another call would begin with the same one.
        if (undo_.back()(undo_why) != 0) {
            why = "could not take back a step: " + undo_why;
            return 1;
        }
        undo_.pop_back();
    }
    return 0;
}

int unlogged_sql(MYSQL* c, const std::string& sql, std::string& why) {
    // The setting holds for the whole session, so it is turned on again below even when the
    // statement failed; otherwise later changes on this connection would be missing from the
    // binary log.
    if (exec_sql(c, "SET SESSION sql_log_bin = 0", why) != 0) {
        return 1;
    }
    const int rc = exec_sql(c, sql, why);
    std::string ignored;
    // The statement's own error is worth more than one from switching back, so the second text
    // reaches `why` only if the statement succeeded. Failing to switch back makes the whole call
    // fail.
    if (exec_sql(c, "SET SESSION sql_log_bin = 1", rc == 0 ? why : ignored) != 0) {
        return 1;
    }
    return rc;
}

// finish_change builds the name here again and does not read it from the note, so a changed prefix
// would leave accounts noted under the old one undropped. Station "north" gives
// "collector_load_north".
std::string load_account_of(std::string_view name) {
    return "collector_load_" + std::string(name);
}

int note_change(MYSQL* c, const ChangeNote& note, std::string& why) {
    const std::string head = "INSERT INTO " + fleet_table("unfinished_change");
    // An add leaves drop_rows to the column's default. finish_changes accepts just 0 or 1 there,
    // so a default of NULL would make it refuse the notes of adds.
    const std::string values =
        note.add ? " (name, action, filters_file, load_account, load_host) VALUES (" +
                       sql_value(c, note.name) + ", 'add', " + sql_value(c, note.filters) + ", " +
                       sql_value(c, note.load_account) + ", " + sql_value(c, note.load_host) + ")"
                 : " (name, action, drop_rows, filters_file) VALUES (" + sql_value(c, note.name) +
                       ", 'remove', " + (note.drop_rows ? "1" : "0") + ", " +
                       sql_value(c, note.filters) + ")";
    return exec_sql(c, head + values, why);
}

int note_running(MYSQL* c, std::string_view name, const std::vector<std::string>& running,
                 std::string& why) {
    // Links a and b become "a,b", the form that noted_links splits again, so a name must not
    // contain a comma. The UPDATE succeeds even when it matches no row, so note_change has to have
    // written the note before.
    std::string noted;
    for (const std::string& r : running) {
        noted += (noted.empty() ? "" : ",") + r;
    }
    return exec_sql(c,
                    "UPDATE " + fleet_table("unfinished_change") + " SET running = " +
                        sql_value(c, noted) + " WHERE name = " + sql_value(c, name),
                    why);
}

int drop_note(MYSQL* c, std::string_view name, std::string& why) {
    return exec_sql(c,
                    "DELETE FROM " + fleet_table("unfinished_change") +
                        " WHERE name = " + sql_value(c, name),
                    why);
}

int restart_links(MYSQL* c, const std::vector<std::string>& links, std::string& why) {
    std::vector<LinkState> states;
    if (fleet_link_states(c, states, why) != 0) {
        return 1;
    }
    for (const std::string& name : links) {
        for (const LinkState& s : states) {
            // A link counts as running only when it both receives and applies; one that does half
            // of it is started too. A name that no longer has a link is passed over without an
            // error, since it may have been removed in the meantime.
            if (s.has_link && s.name == name && !(s.receiving && s.applying) &&
                exec_sql(c, "START SLAVE " + sql_value(c, name), why) != 0) {
                why.insert(
                    0, std::string("could not start the link of ").append(name).append(" again: "));
                return 1;
            }
        }
    }
    return 0;
}

int finish_changes(MYSQL* c, const std::string& filters, std::vector<std::string>& said,
                   std::string& why) {
    std::vector<SqlRow> rows;
    if (query_sql(c,
                  "SELECT name, action, drop_rows, load_host, running FROM " +
                      fleet_table("unfinished_change"),
                  rows, why) != 0) {
        return 1;
    }
    for (const SqlRow& r : rows) {
        // NULL becomes an empty string. The checks below refuse that for the action and drop_rows,
        // but accept it for load_host and running, which a note may lack.
        const std::string name = r[0].value_or("");
        const std::string action = r[1].value_or("");
        const std::string drop = r[2].value_or("");
        const std::string load_host = r[3].value_or("");
        std::vector<std::string> running;
        // These values go on to statements that drop databases, accounts and entries, so a
        // malformed note stops the run before any of it is used. Notes handled earlier in the loop
        // stay finished.
        if (!station_name_of_any_form(name) || (action != "add" && action != "remove") ||
            (drop != "0" && drop != "1") || !(load_host.empty() || host_of_form(load_host)) ||
            noted_links(r[4].value_or(""), running) != 0) {
            why = "the note of a cut-short change in collector_fleet.unfinished_change (station '" +
                  shown(name) +
                  "') is not of the form add and remove write; mend or delete it "
                  "by hand";
            return 1;
        }
        if (finish_change(c, name, action, drop == "1", filters, load_host, running, said, why) !=
            0) {
            why.insert(
                0,
                std::string("a cut-short change of ").append(name).append(" cannot be finished: "));
            return 1;
        }
    }
    return 0;
}

int open_fleet(const std::vector<std::string>& client, std::string_view name,
               const std::string& filters, OpenFleet& out, std::string& why) {
    if (client_connect(client, out.central, why) != 0 ||
        ensure_fleet_db(out.central.get(), why) != 0) {
        why = "cannot reach the central server: " + why;
        return 1;
    }
    // The connection remains owned by out.central; c is borrowed and valid as long as that is.
    MYSQL* c = out.central.get();
    // This has to precede the reads below: finishing a change can delete stations, links and
    // databases, and lists read earlier would still show them.
    if (finish_changes(c, filters, out.said, why) != 0) {
        return 1;
    }
    if (read_stations(c, out.stations, why) != 0 || find_link(c, name, out.link, why) != 0 ||
        schema_exists(c, station_database(name), out.db_exists, why) != 0) {
        why = "cannot read the fleet on the central server: " + why;
        return 1;
    }
    return 0;
}
