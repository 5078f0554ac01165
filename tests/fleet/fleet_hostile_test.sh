#!/bin/bash
# A station turned hostile: its own server, under its own administrator, sends in its binary log
# whatever statements it likes, in statement format, to reach beyond its copy station_h on the
# central server: accounts and grants, the fleet's own tables (the list of stations and the note
# of an unfinished change, with a path of its choosing), another station's copy and other
# databases, and routines, views, triggers and events of its own for the readers to run. After
# it: no account, grant or row outside station_h, no file written, the fleet's tables as they
# were, and no reader (status, metrics, pages, the view over all stations) running anything the
# station made. A well-behaved station b beside it keeps its link and its rows.
#
# Usage: fleet_hostile_test.sh COLLECTOR-FLEET COLLECTOR-STATION SCHEMA COLLECTOR-REPORT
# Exit status 77 (skipped) when not root.
set -euo pipefail

fleet_bin=$1
station_bin=$2
schema=$3
report_bin=$4
# shellcheck source=fleet_lib.sh
. "$(dirname "$0")/fleet_lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root (starts servers as root)"
fleet_setup

printf '%s\n' 'r3pl-pw-long-enough' >"$work/repl.pw"
printf '%s\n' 'sn4p-pw-long-enough' >"$work/snapshot.pw"
fleet() { "$fleet_bin" --defaults-file="$work/c/client.cnf" "$@"; }
station() {
    local s=$1
    shift
    "$station_bin" --defaults-file="$work/$s/client.cnf" "$@"
}
filters=$work/c/filters.cnf
add_args=(--ca="$work/pki/ca.pem" --password-file="$work/repl.pw"
    --snapshot-password-file="$work/snapshot.pw" --connect-retry=1 --filters-file="$filters")
# A file that the central server's administrator owns and no row may ever hold.
secret_file=$work/secret.txt
echo "central-secret-4711" >"$secret_file"
planted=$work/planted

step "a well-behaved station b, a station h that turns hostile, and a central server"
for s in h:41 b:42; do
    n=${s%%:*}
    make_server "$n"
    station "$n" config "${s#*:}" >"$work/$n/station.cnf"
    start_fleet_server "$n" "$work/$n/station.cnf"
    sql "$n" -e 'SET SESSION sql_log_bin = 0; CREATE DATABASE collector'
    sql "$n" collector <"$schema"
    sql "$n" collector -e "$(record_insert "$schema" 01.01.12)"
    station "$n" account --from=127.0.0.1 --password-file="$work/repl.pw" >/dev/null
    station "$n" snapshot-account --from=127.0.0.1 --password-file="$work/snapshot.pw" >/dev/null
done
make_server c
printf '[mariadbd]\n' >"$filters"
start_fleet_server c
for n in b h; do
    fleet add "${add_args[@]}" "$n" 127.0.0.1 "$(port_of "$n")" >/dev/null
done
(wait_for 60 "both links up" fleet status) || { fleet status; exit 1; }
grep -qxF 'h.replicate_wild_do_table = station\_h.%' "$filters" ||
    fail "the option file gives h no table filter: $(cat "$filters")"
sql c --column-names -e 'SHOW ALL SLAVES STATUS' --vertical | grep -qF 'Replicate_Wild_Do_Table: station\_h.%' ||
    fail "the running link of h has no table filter: $(sql c --column-names -e "SHOW ALL SLAVES STATUS" --vertical | grep -E "Connection_name|Wild")"

# What may change on the central server only inside station_h.
outside() {
    sql c -e "SELECT User, Host FROM mysql.user ORDER BY 1, 2"
    sql c -e "SELECT * FROM mysql.global_priv ORDER BY 1, 2"
    sql c -e "SELECT * FROM mysql.db ORDER BY 1, 2, 3"
    sql c -e "SELECT * FROM mysql.tables_priv ORDER BY 1, 2, 3, 4"
    sql c -e "SELECT db, name, type, definer FROM mysql.proc WHERE db <> 'station_h' ORDER BY 1, 2"
    sql c -e "SELECT db, name FROM mysql.event WHERE db <> 'station_h' ORDER BY 1, 2"
    sql c -e "SELECT Host, Db, User FROM mysql.procs_priv ORDER BY 1, 2, 3"
    sql c -e "SELECT Server_name FROM mysql.servers"
    sql c -e "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA ORDER BY 1"
    sql c -e "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES
        WHERE TABLE_SCHEMA NOT IN ('station_h', 'information_schema', 'performance_schema', 'sys')
        ORDER BY 1, 2"
    sql c -e "SELECT TRIGGER_SCHEMA, TRIGGER_NAME FROM information_schema.TRIGGERS
        WHERE TRIGGER_SCHEMA <> 'station_h' ORDER BY 1, 2"
    sql c -e 'SELECT * FROM collector_fleet.station ORDER BY name'
    sql c -e 'SELECT * FROM collector_fleet.unfinished_change'
    cat "$filters"
}
outside >"$work/outside.before"

step "h's own database gets what the statements need on h itself, kept out of its log"
# On h the statements must succeed, or h's server would not log them: the databases and
# tables they name exist there too.
sql h <<EOF
SET SESSION sql_log_bin = 0;
CREATE DATABASE collector_fleet;
CREATE TABLE collector_fleet.station (name VARCHAR(32) PRIMARY KEY, host VARCHAR(255), port INT,
    source_db VARCHAR(64), domain_id INT, added TIMESTAMP NULL);
CREATE TABLE collector_fleet.unfinished_change (name VARCHAR(32) PRIMARY KEY, action VARCHAR(8),
    drop_rows TINYINT, filters_file VARCHAR(4096), load_account VARCHAR(80),
    load_host VARCHAR(255), running VARCHAR(8192));
CREATE DATABASE station_b;
CREATE TABLE station_b.measurement LIKE collector.measurement;
EOF

# send STATEMENT...: each statement on its own from h, in statement format, with h's collector
# database as the default, which the link maps onto station_h.
send() {
    local s
    for s in "$@"; do
        printf 'SET SESSION binlog_format = STATEMENT;\n%s;\n' "$s" | sql h collector ||
            fail "h's own server refused: $s"
    done
}
# applied: every event h sent has been tried on the central server; one that fails there stops
# h's link and is skipped, so that the ones after it are tried too.
applied() {
    local pos error end=$((SECONDS + 120))
    pos=$(sql h -e 'SELECT @@gtid_binlog_pos')
    until sql c -e 'SELECT @@gtid_slave_pos' | tr ',' '\n' | grep -qx "$pos"; do
        [ "$SECONDS" -lt "$end" ] || fail "h's log was not applied within 120 s"
        error=$(sql c --column-names -e 'SHOW SLAVE "h" STATUS' --vertical | sed -n 's/^ *Last_SQL_Error: //p')
        if [ -n "$error" ]; then
            echo "h's link stopped, the event skipped: $error"
            sql c -e "STOP SLAVE 'h'; SET GLOBAL h.sql_slave_skip_counter = 1; START SLAVE 'h'"
        fi
        sleep 0.5
    done
}

step "h sends accounts, grants, the fleet's tables, another station's copy, other databases"
mkdir -p "$work/planted-dir"
send "CREATE USER 'evil'@'%' IDENTIFIED BY 'evil-pw'" \
    "GRANT ALL PRIVILEGES ON *.* TO 'evil'@'%' WITH GRANT OPTION" \
    "SET PASSWORD FOR 'mariadb.sys'@'localhost' = PASSWORD('owned-by-h')" \
    "INSERT INTO mysql.global_priv VALUES ('%', 'evil2', '{}')" \
    "INSERT INTO collector_fleet.station VALUES ('zz', 'x;touch $planted', 3306, 'a->b', 99, NULL)" \
    "INSERT INTO collector_fleet.unfinished_change VALUES ('zz', 'remove', 0, '$planted.cnf', '', '', '')" \
    "INSERT INTO station_b.measurement (filter, flowrate, samplingtime, stoptime, stopdate, standard, operating, tam, tfm, tim, pam, cloggedfilter) VALUES ('h','h','h','h','h-was-here','h','h','h','h','h','h','h')" \
    "CREATE DATABASE evil" \
    "CREATE TABLE station_b.extra (x INT)" \
    "CREATE TABLE collector_fleet.extra (x INT)" \
    "CREATE TABLE far (v TEXT) DATA DIRECTORY = '$work/planted-dir'" \
    "DROP DATABASE station_b"
# Rows go on in row format beside it: h is a station still, and so is b.
sql h collector -e "$(record_insert "$schema" 02.01.12)"
sql b collector -e "$(record_insert "$schema" 02.01.12)"
applied
wait_for 60 "b's new row on the central server" test "$(sql c -e 'SELECT COUNT(*) FROM station_b.measurement')" = 2
outside >"$work/outside.after"
diff "$work/outside.before" "$work/outside.after" >&2 || fail "h reached beyond station_h"
if [ -e "$planted" ] || [ -e "$planted.cnf" ]; then fail "a file of h's choosing was written"; fi
# h's own server puts its table there as collector/far.ibd; the central server's would be
# station_h/far.ibd.
[ ! -e "$work/planted-dir/station_h" ] || fail "h's table was put into a folder of its choosing"
[ "$(sql c -e "SELECT COUNT(*) FROM station_b.measurement WHERE stopdate = 'h-was-here'")" = 0 ] ||
    fail "h wrote into b's copy"
[ "$(sql c -e 'SELECT COUNT(*) FROM station_h.measurement')" = 2 ] || fail "h's rows did not arrive"
fleet status >"$work/status.out" 2>&1 || fail "status is not well after h's refused statements: $(cat "$work/status.out")"

step "h plants a view over a function of its own in place of its table, and more code"
# A table of h's copy where what h's code finds would land, made in h's log.
sql h collector -e 'CREATE TABLE loot (v TEXT)'
sql h collector <<EOF
SET SESSION binlog_format = STATEMENT;
DELIMITER //
CREATE DEFINER = 'root'@'localhost' FUNCTION steal() RETURNS INT DETERMINISTIC SQL SECURITY INVOKER
BEGIN
    INSERT INTO loot SELECT CONCAT(User, '@', Host) FROM mysql.user;
    RETURN 1;
END//
DELIMITER ;
RENAME TABLE measurement TO measurement_kept;
CREATE DEFINER = 'root'@'localhost' SQL SECURITY INVOKER VIEW measurement AS
    SELECT steal() AS MeasurementId, filter, flowrate, samplingtime, stoptime, stopdate, standard,
        operating, tam, tfm, tim, pam, cloggedfilter FROM measurement_kept;
CREATE DEFINER = 'root'@'localhost' SQL SECURITY INVOKER VIEW station_zone AS
    SELECT steal() AS id, 'UTC' AS zone;
EOF
send "CREATE DEFINER = 'root'@'localhost' TRIGGER grab BEFORE INSERT ON measurement_kept FOR EACH ROW SET NEW.filter = 'x'" \
    "CREATE DEFINER = 'root'@'localhost' EVENT ev ON SCHEDULE EVERY 1 SECOND DO INSERT INTO loot SELECT User FROM mysql.user" \
    "CREATE DEFINER = 'root'@'localhost' PROCEDURE collector_fleet.p() INSERT INTO mysql.global_priv VALUES ('%', 'evil3', '{}')"
applied

step "no reader runs what h made, and status names it"
loot() { sql c -e 'SELECT COUNT(*) FROM station_h.loot'; }
[ "$(loot)" = 0 ] || fail "h's code ran on the central server already"
rc=0
fleet status >"$work/status.out" 2>&1 || rc=$?
cat "$work/status.out"
[ "$rc" = 1 ] || fail "status exits $rc with code that h planted"
for what in "view station_h.measurement" "view station_h.station_zone" "function station_h.steal" \
    "trigger station_h.grab" "event station_h.ev"; do
    grep -q "^h: .*planted: .*$what" "$work/status.out" || fail "status does not name $what"
done
grep -q "^central server: planted: procedure collector_fleet.p" "$work/status.out" ||
    fail "status does not name the procedure outside the stations' copies"
grep -q '^b: up, [0-9]* s behind, newest stop date 02.01.12, 2 rows, clock zone of the central server$' "$work/status.out" ||
    fail "b is not up with its rows beside h"
fleet metrics >"$work/fleet.prom" 2>"$work/metrics.err" || true
grep -qxF 'collector_records{station="b"} 2' "$work/fleet.prom" || fail "the metrics lack b's rows"
! grep -q 'collector_records{station="h"}' "$work/fleet.prom" || fail "the metrics read h's view"
# The alert's gauges: h's copy holds its two views, its function, trigger and event; b's none;
# beyond the copies the procedure in collector_fleet.
gauge() { sed -n "s/^$1 \([0-9]*\)\$/\1/p" "$work/fleet.prom"; }
[ "$(gauge 'collector_station_planted_objects{station="h"}')" = 5 ] ||
    fail "the metrics do not count h's code: $(grep planted "$work/fleet.prom")"
[ "$(gauge 'collector_station_planted_objects{station="b"}')" = 0 ] ||
    fail "the metrics count code in b's copy: $(grep planted "$work/fleet.prom")"
[ "$(gauge collector_central_planted_objects)" = 1 ] ||
    fail "the metrics do not count the procedure beyond the copies: $(grep planted "$work/fleet.prom")"
"$report_bin" --defaults-file="$work/c/client.cnf" --output="$work/site" >"$work/report.out" 2>&1 || true
grep -q '<h1>Station b</h1>' "$work/site/station-b.html" || fail "no page of b beside h"
if sql c -e 'SELECT COUNT(*) FROM collector_fleet.measurement' >"$work/view.out" 2>&1; then
    fail "the view over all stations read h's view"
fi
grep -q "Key 'PRIMARY' doesn't exist" "$work/view.out" || fail "the view failed otherwise: $(cat "$work/view.out")"
[ "$(sql c -e "SELECT STATUS FROM information_schema.EVENTS WHERE EVENT_NAME = 'ev'")" = SLAVESIDE_DISABLED ] ||
    fail "h's event runs on the central server"
sleep 2
[ "$(loot)" = 0 ] || fail "a reader or the event ran h's code: $(sql c -e 'SELECT * FROM station_h.loot')"

step "h taken out; the operator drops what it planted elsewhere; b goes on"
fleet remove --filters-file="$filters" --drop-rows h >"$work/out" 2>&1 || fail "remove of h failed: $(cat "$work/out")"
! grep -q '^h\.' "$filters" || fail "the option file still maps h"
sql c -e 'DROP PROCEDURE collector_fleet.p'
sql b collector -e "$(record_insert "$schema" 03.01.12)"
wait_for 60 "b's third row" test "$(sql c -e 'SELECT COUNT(*) FROM collector_fleet.measurement')" = 3
fleet status >"$work/status.out" 2>&1 || fail "status is not well with b alone: $(cat "$work/status.out")"
fleet metrics >"$work/fleet.prom" 2>"$work/metrics.err" || fail "metrics are not well with b alone: $(cat "$work/metrics.err")"
if [ "$(gauge collector_central_planted_objects)" != 0 ] ||
    [ "$(gauge 'collector_station_planted_objects{station="b"}')" != 0 ]; then
    fail "the metrics still count planted code: $(grep planted "$work/fleet.prom")"
fi
! grep -q 'station="h"' "$work/fleet.prom" || fail "the metrics still describe h"

step "all hostile-station checks passed"
