#include "fleet_snapshot.hpp"

#include "child_process.hpp"
#include "fleet_secret.hpp"

#include <fcntl.h>

namespace {

constexpr const char* kDumpProgram = "/usr/bin/mariadb-dump";
constexpr const char* kClientProgram = "/usr/bin/mariadb";
constexpr const char* kSetprivProgram = "/usr/bin/setpriv";

// `argv` started so that it is killed when collector-fleet ends.
std::vector<std::string> bound_to_parent(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {kSetprivProgram, "--pdeathsig", "KILL", "--"});
    return argv;
}

} // namespace

int take_snapshot(const SnapshotSource& source, const std::string& password, int dump,
                  const std::string& work, std::string& why) {
    std::string text;
    ClientOptionFile cnf;
    if (!client_option_text({}, {{"password", password}}, text) || !cnf.create(text, work)) {
        forget_secret(text);
        why = "cannot write a private option file";
        return 1;
    }
    forget_secret(text);
    const std::string port = std::to_string(source.port);
    const std::vector<std::string> argv = {kDumpProgram,
                                           "--defaults-file=" + cnf.path(),
                                           "--host=" + source.host,
                                           "--port=" + port,
                                           "--protocol=TCP",
                                           "--user=" + source.user,
                                           "--ssl-ca=" + source.ca,
                                           "--ssl-verify-server-cert",
                                           "--single-transaction",
                                           "--gtid",
                                           "--master-data=2",
                                           source.database};
    if (run_child(bound_to_parent(argv), dump, kSnapshotSeconds) != 0) {
        why = "the snapshot of " + source.database + " on " + source.host + ":" + port + " failed";
        return 1;
    }
    return 0;
}

int load_snapshot(MYSQL* c, const std::vector<std::string>& client, const std::string& name,
                  const std::string& account, const std::string& account_host,
                  const std::string& dump_path, const std::string& work, Steps& steps,
                  std::string& why) {
    std::string password = random_password();
    if (password.empty()) {
        why = "the kernel gives no random bytes for a password";
        return 1;
    }
    const std::string who = sql_value(c, account) + "@" + sql_value(c, account_host);
    if (unlogged_sql(c,
                     "CREATE USER " + who + " IDENTIFIED BY PASSWORD " +
                         sql_value(c, native_password_hash(password)),
                     why) != 0) {
        why = "could not make the account that loads the snapshot: " + why;
        return 1;
    }
    steps.done(
        [c, who](std::string& w) { return unlogged_sql(c, "DROP USER IF EXISTS " + who, w); });
    const std::string copy = station_database(name);
    if (unlogged_sql(c,
                     "GRANT SELECT, INSERT, CREATE, DROP, ALTER, INDEX, LOCK TABLES ON " +
                         quoted_identifier(copy) + ".* TO " + who,
                     why) != 0) {
        why = "could not give the loading account its rights: " + why;
        return 1;
    }
    std::string text;
    if (fleet_option_text(client, {{"user", account}, {"password", password}}, text, why) != 0) {
        return 1;
    }
    forget_secret(password);
    ClientOptionFile cnf;
    const bool written = cnf.create(text, work);
    forget_secret(text);
    if (!written) {
        why = "cannot write a private option file";
        return 1;
    }
    UniqueFd in(::open(dump_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        why = "cannot read the snapshot";
        return 1;
    }
    const int status = run_child(bound_to_parent({kClientProgram, "--defaults-file=" + cnf.path(),
                                                  "--batch", "--database=" + copy}),
                                 -1, kSnapshotSeconds, in.get());
    if (status != 0) {
        why = "loading the snapshot into " + copy + " failed";
        return 1;
    }
    return 0;
}

// Every station's domain stays as it stands, this station's comes from the snapshot. A central
// server with its own binary log (one that replicates on) also has its own writes there, the
// databases and snapshots made here among them; with gtid_strict_mode the server takes a
// position only if it reaches at least as far as its binary log in every domain, so each domain
// that is no station's comes from whichever of the two is further. A station's domain is never
// moved past what was applied from it. Both as JSON lists in variables: the server evaluates a
// JSON_TABLE over an expression wrongly when a subquery reads it again.
int set_position(MYSQL* c, const std::string& name, std::uint32_t domain, const std::string& own,
                 const std::vector<std::string>& running, const std::vector<std::string>& linked,
                 std::vector<std::string>& said, std::string& why) {
    const std::string d = std::to_string(domain);
    const std::string statements[] = {
        "SET @slave = CONCAT('[\"', REPLACE(@@GLOBAL.gtid_slave_pos, ',', '\",\"'), '\"]'),"
        " @binlog = CONCAT('[\"', REPLACE(@@GLOBAL.gtid_binlog_pos, ',', '\",\"'), '\"]')",
        "WITH s AS (SELECT g, CAST(SUBSTRING_INDEX(g, '-', 1) AS UNSIGNED) AS d,"
        " CAST(SUBSTRING_INDEX(g, '-', -1) AS UNSIGNED) AS n"
        " FROM JSON_TABLE(@slave, '$[*]' COLUMNS (g VARCHAR(64) PATH '$')) AS t WHERE g <> ''),"
        " b AS (SELECT g, CAST(SUBSTRING_INDEX(g, '-', 1) AS UNSIGNED) AS d,"
        " CAST(SUBSTRING_INDEX(g, '-', -1) AS UNSIGNED) AS n"
        " FROM JSON_TABLE(@binlog, '$[*]' COLUMNS (g VARCHAR(64) PATH '$')) AS t WHERE g <> ''),"
        " st AS (SELECT domain_id AS d FROM " +
            fleet_table("station") +
            ")"
            " SELECT GROUP_CONCAT(g ORDER BY d SEPARATOR ',') INTO @others FROM ("
            " SELECT d, g FROM s WHERE d <> " +
            d +
            " AND NOT EXISTS ("
            " SELECT 1 FROM b WHERE b.d = s.d AND b.n > s.n AND b.d NOT IN (SELECT d FROM st))"
            " UNION ALL"
            " SELECT d, g FROM b WHERE d <> " +
            d +
            " AND NOT EXISTS ("
            " SELECT 1 FROM s WHERE s.d = b.d AND (s.n >= b.n OR s.d IN (SELECT d FROM st)))"
            ") AS p",
        "SET GLOBAL gtid_slave_pos = CONCAT_WS(',', @others, NULLIF(" + sql_value(c, own) +
            ", ''))",
    };
    // The links that run are noted first: a kill from here on leaves them to the next add or
    // remove to start again.
    if (note_running(c, name, running, why) != 0) {
        why = "cannot note the links that run: " + why;
        return 1;
    }
    if (exec_sql(c, "STOP ALL SLAVES", why) != 0) {
        return 1;
    }
    int rc = 0;
    for (const std::string& s : statements) {
        if (exec_sql(c, s, why) != 0) {
            rc = 1;
            break;
        }
    }
    // Links made before they had a table filter get it while they are stopped anyway.
    for (const std::string& l : linked) {
        if (rc == 0 && set_table_filter(c, l, why) != 0) {
            why.insert(0, std::string("could not set the table filter of ").append(l).append(": "));
            rc = 1;
        }
    }
    std::string start_why;
    for (const std::string& r : running) {
        if (exec_sql(c, "START SLAVE " + sql_value(c, r), start_why) != 0) {
            said.push_back(std::string("could not start the link of ")
                               .append(r)
                               .append(" again: ")
                               .append(start_why));
        }
    }
    if (rc == 0 && exec_sql(c, "START SLAVE " + sql_value(c, name), why) != 0) {
        rc = 1;
    }
    if (rc != 0) {
        why = "could not start the link: " + why;
    }
    return rc;
}
