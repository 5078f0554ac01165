// collector-fleet and collector-station called wrongly: every wrong use ends with status 2 and
// says what was wrong before any server is asked (the client options name a socket where no
// server listens, so that a call that got as far as connecting says so instead); the options
// in both spellings, --name=value and --name value, and the station's options with its ids.
#include "process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A server that is not there: a call that reaches the connection fails there.
const std::vector<std::string> kNoServer = {"--no-defaults", "--socket=/nonexistent/mysqld.sock"};

struct Call {
    const char* program; // COLLECTOR_FLEET_PATH or COLLECTOR_STATION_PATH
    std::vector<std::string> args;
    int status;
    const char* said; // a part of what it writes to standard error
};

ProcessResult run(const Call& c) {
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), kNoServer.begin(), kNoServer.end());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    return run_process(argv);
}

std::string shown(const Call& c) {
    std::string s = c.program;
    for (const std::string& a : c.args) {
        s += " " + a;
    }
    return s;
}

TEST(FleetTools, WrongUseIsStatusTwoAndSaidBeforeAnyServer) {
    const char* fleet = COLLECTOR_FLEET_PATH;
    const char* station = COLLECTOR_STATION_PATH;
    const std::vector<Call> calls = {
        {fleet, {}, 2, "Usage: collector-fleet"},
        {fleet, {"frobnicate"}, 2, "Usage: collector-fleet"},
        {fleet, {"--password=x", "status"}, 2, "no password on the command line"},
        {fleet, {"add"}, 2, "add takes NAME HOST [PORT]"},
        {fleet, {"add", "--bogus", "a", "127.0.0.1"}, 2, "unknown option --bogus"},
        {fleet, {"add", "A", "127.0.0.1"}, 2, "a station's name"},
        {fleet, {"add", "select", "127.0.0.1"}, 2, "a station's name"},
        {fleet, {"add", "a", "bad host"}, 2, "not a host name"},
        {fleet, {"add", "a", "127.0.0.1", "0"}, 2, "not a port"},
        {fleet, {"add", "a", "127.0.0.1", "65536"}, 2, "not a port"},
        {fleet, {"add", "a", "127.0.0.1", "+80"}, 2, "not a port"},
        {fleet, {"add", "--connect-retry=0", "a", "127.0.0.1"}, 2, "--connect-retry wants"},
        {fleet, {"add", "--connect-retry", "5s", "a", "127.0.0.1"}, 2, "--connect-retry wants"},
        {fleet, {"add", "--user=a b", "a", "127.0.0.1"}, 2, "not an account name"},
        {fleet, {"add", "--database=x;y", "a", "127.0.0.1"}, 2, "not a database name"},
        {fleet, {"add", "a", "127.0.0.1"}, 2, "--ca=FILE is needed"},
        {fleet, {"add", "--ca", "/nonexistent/ca.pem", "a", "127.0.0.1"}, 2, "cannot read the CA"},
        {fleet, {"remove"}, 2, "remove takes one NAME"},
        {fleet, {"remove", "a", "b"}, 2, "remove takes one NAME"},
        {fleet, {"remove", "--drop-rows=yes", "a"}, 2, "takes no value"},
        {fleet, {"remove", "a-b"}, 2, "a station's name"},
        {fleet, {"status", "--max-behind=soon"}, 2, "--max-behind wants seconds"},
        {fleet, {"status", "--max-behind=-1"}, 2, "--max-behind wants seconds"},
        {fleet, {"status", "now"}, 2, "unknown argument: now"},
        {fleet, {"metrics", "--output="}, 2, "--output wants a file"},
        {fleet, {"metrics", "--since=1"}, 2, "unknown option --since=1"},
        {fleet, {"zone", "a", "UTC", "more"}, 2, "usage: collector-fleet"},
        // Right use gets as far as the central server, in both spellings of a value.
        {fleet, {"status", "--max-behind=5"}, 2, "cannot read the replication state"},
        {fleet, {"status", "--max-behind", "5"}, 2, "cannot read the replication state"},
        {fleet, {"remove", "--filters-file", "/nonexistent/f.cnf", "a"}, 2, "cannot open the lock"},
        {station, {}, 2, "Usage: collector-station"},
        {station, {"frobnicate"}, 2, "Usage: collector-station"},
        {station, {"config"}, 2, "usage: collector-station config ID"},
        {station, {"config", "abc"}, 2, "1 to 4294967295"},
        {station, {"config", "0"}, 2, "1 to 4294967295"},
        {station, {"config", "07"}, 2, "1 to 4294967295"},
        {station, {"config", "4294967296"}, 2, "1 to 4294967295"},
        {station, {"account", "--from=bad host"}, 2, "not a host name"},
        {station, {"account", "--bogus"}, 2, "unknown option --bogus"},
        {station, {"account", "extra"}, 2, "unknown argument: extra"},
        {station, {"snapshot-account", "--database=x;y"}, 2, "not a database name"},
        {station, {"drop-snapshot-account", "--from", "a b"}, 2, "not a host name"},
        {station, {"zone", "Nowhere/At_All"}, 2, "no zone of /usr/share/zoneinfo"},
        {station, {"zone", "UTC", "UTC"}, 2, "usage: collector-station zone"},
        {station, {"zone", "--database=x;y", "UTC"}, 2, "not a database name"},
        // Right use gets as far as the station's server.
        {station, {"drop-snapshot-account", "--from", "10.0.0.1"}, 1, "could not drop"},
        {station, {"zone", "--database", "collector", "UTC"}, 1, "could not keep the zone"},
    };
    for (const Call& c : calls) {
        const ProcessResult r = run(c);
        EXPECT_EQ(r.exit_status, c.status) << shown(c) << "\n" << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << shown(c) << "\n" << r.err;
    }
}

TEST(FleetTools, ConfigPrintsTheStationsIds) {
    const ProcessResult r = run({COLLECTOR_STATION_PATH, {"config", "4294967295"}, 0, ""});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\nserver_id = 4294967295\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ngtid_domain_id = 4294967295\n"), std::string::npos) << r.out;
}

} // namespace
