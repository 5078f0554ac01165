// The snapshot that a new station's copy starts from, and the one replication position of all
// links that joins it to the station's binary log.
//
// The snapshot is one consistent read of the station's database with the position of its binary
// log that belongs to it (the dump program over verified TLS, as the snapshot account), written
// to a file of the command's private folder. It is loaded into station_NAME by an account made
// for it whose rights end at that database (what a dump of tables needs and no more: no view,
// routine, trigger or event, whose code would later run with the rights of whoever reads the
// copy), so that nothing in the dump's text can reach further; the account is dropped again
// whatever happens. Both programs are started bound to the command (a parent-death signal), so
// that a killed collector-fleet leaves no dump or load running, and each gets kSnapshotSeconds.
//
// The position is one for all links, so it can only be set while none runs (set_position): the
// others pause for a moment and go on from where they were.
//
// Results: 0, or 1 with `why`; what could not be started again is handed back in `said`.
#pragma once

#include "fleet_journal.hpp"

#include <cstdint>
#include <string>
#include <vector>

// A snapshot may be large; its dump and its load each get this long.
inline constexpr double kSnapshotSeconds = 6 * 3600;

// Where a snapshot is read from.
struct SnapshotSource {
    std::string host;
    unsigned int port = 0;
    std::string user; // the snapshot account
    std::string ca;   // the CA file that verifies the station's certificate
    std::string database;
};

// The snapshot of `source` with `password` into `dump` (an open file); `work` is the private
// folder for its option file.
int take_snapshot(const SnapshotSource& source, const std::string& password, int dump,
                  const std::string& work, std::string& why);

// The snapshot in `dump_path` loaded into station_NAME by the account `account`@`account_host`,
// made here with the client's options `client`; the account's drop is noted in `steps`.
int load_snapshot(MYSQL* c, const std::vector<std::string>& client, const std::string& name,
                  const std::string& account, const std::string& account_host,
                  const std::string& dump_path, const std::string& work, Steps& steps,
                  std::string& why);

// The replication position of all links set for the new link `name` of domain `domain`, whose
// own part `own` comes from the snapshot (empty: its start), and the link started. Every other
// station's domain stays as it stands, the `running` links are noted in the change first and
// started again, and each of `linked` gets its table filter while all are stopped.
int set_position(MYSQL* c, const std::string& name, std::uint32_t domain, const std::string& own,
                 const std::vector<std::string>& running, const std::vector<std::string>& linked,
                 std::vector<std::string>& said, std::string& why);
