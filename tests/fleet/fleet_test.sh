#!/bin/bash
# The fleet with real servers: two stations and a central server, each a private MariaDB
# server on its own socket and its own TCP port on 127.0.0.1, the stations started with the
# options that collector-station config prints, TLS with a CA made for this run. The real
# `run` collects from the simulated instrument at /dev/ttyM0 into one station at a time;
# collector-station makes the accounts and collector-fleet links the stations to the
# central server.
#
# Usage: fleet_test.sh RUN SIM-INSTRUMENT COLLECTOR-FLEET COLLECTOR-STATION SCHEMA
#                      COLLECTOR-REPORT COLLECTOR-METRICS
# Exit status 77 (skipped) when not root or when /dev/ttyM0 is not free for a simulator.
set -euo pipefail

run_bin=$1
sim_bin=$2
fleet_bin=$3
station_bin=$4
schema=$5
report_bin=$6
metrics_bin=$7
device=/dev/ttyM0
# shellcheck source=fleet_lib.sh
. "$(dirname "$0")/fleet_lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root (links $device, starts servers as root)"
if [ -e "$device" ] || [ -L "$device" ]; then
    if [ ! -L "$device" ] || [[ "$(readlink "$device")" != /dev/pts/* ]] || [ -e "$device" ]; then
        skip "$device exists (a real device or a simulator in use)"
    fi
fi

sim_pid=
cleanup_hook() {
    if [ -n "$sim_pid" ]; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
}
fleet_setup

# Everything the three servers share, and the fleet's passwords: characters that SQL, option
# files and shells treat specially.
# shellcheck disable=SC2016 # the $( ) and backquotes are the passwords' own characters
repl_password='r3pl '\''pw'\'' "x" \ #;$(id)'
# shellcheck disable=SC2016
snapshot_password='sn4p "pw" '\''y'\'' \ #;`id`'
printf '%s\n' "$repl_password" >"$work/repl.pw"
printf '%s\n' "$snapshot_password" >"$work/snapshot.pw"
collector_password=c0llector-pw

# Every program the tools start, with its argument vector, each string as hexadecimal bytes.
argv_log=$work/argv.log
# LeakSanitizer cannot stop a program that strace holds, so a sanitizer build's leak check is
# left to the tests that start the tools without strace.
watched() {
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        strace -f -qq -A -o "$argv_log" -e trace=execve -s 65536 -xx "$@"
}
hex_of() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n' | sed 's/../\\x&/g'; }
fleet() { watched "$fleet_bin" --defaults-file="$work/c/client.cnf" "$@"; }
station() {
    local s=$1
    shift
    watched "$station_bin" --defaults-file="$work/$s/client.cnf" "$@"
}

# collect STATION FIRST COUNT: one real collection of `run` on the station, the instrument
# reporting records FIRST .. FIRST+COUNT-1, each with a stop date of its own.
collect() {
    local s=$1 first=$2 count=$3 d=$work/$1 report=$work/report.txt
    write_report "$report" "$first" "$count"
    write_port_cfg "$d"
    "$sim_bin" --link "$device" --report "$report" >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    wait_for 20 "simulated instrument" grep -q '^ready' "$work/sim.out"
    local before after status=0
    before=$(sql "$s" collector -e 'SELECT COUNT(*) FROM measurement')
    (cd "$d/run" && MYSQL_UNIX_PORT=$d/sock MYSQL_HOME=$d/home timeout 60 "$run_bin") || status=$?
    kill -TERM "$sim_pid"
    wait "$sim_pid" || true
    sim_pid=
    after=$(sql "$s" collector -e 'SELECT COUNT(*) FROM measurement')
    [ "$status" = 0 ] || fail "the collection on $s ended with $status: $(cat "$d/log/run.log" 2>/dev/null)"
    [ "$after" = $((before + count)) ] ||
        fail "the collection on $s stored $((after - before)) rows, not $count"
    [ ! -s "$d/log/run.log" ] || fail "the collection on $s logged: $(cat "$d/log/run.log")"
}

# A table's rows in one line, also for hundreds of thousands of them: their number, the number of
# distinct row numbers, and two sums over each row's bytes (its number and every value as the
# hexadecimal text of its bytes), so that equal lines are the same rows, each once.
mapfile -t columns < <(record_columns "$schema")
[ "${#columns[@]}" -gt 0 ] || fail "no columns of measurement in $schema"
row_text="CONCAT_WS(',', MeasurementId$(printf ', HEX(%s)' "${columns[@]}"))"
rows_query="SELECT COUNT(*), COUNT(DISTINCT MeasurementId), SUM(CRC32($row_text)),
    SUM(CAST(CONV(LEFT(MD5($row_text), 15), 16, 10) AS UNSIGNED)) FROM"
station_rows() { sql "$1" collector -e "$rows_query measurement"; }
central_rows() { sql c -e "$rows_query station_$1.measurement"; }
view_rows() { sql c -e "$rows_query collector_fleet.measurement WHERE station = '$1'"; }

# same_rows STATION: the central server holds the station's rows byte for byte, each once, in its
# own database and in the view.
same_rows() {
    local s=$1
    station_rows "$s" >"$work/$s.rows"
    central_rows "$s" >"$work/$s.central" 2>/dev/null || return 1
    view_rows "$s" >"$work/$s.view" 2>/dev/null || return 1
    cmp -s "$work/$s.rows" "$work/$s.central" && cmp -s "$work/$s.rows" "$work/$s.view"
}
wait_same() {
    local s=$1
    if ! (wait_for 90 "rows of $s on the central server" same_rows "$s"); then
        diff "$work/$s.rows" "$work/$s.central" | head -20 || true
        fleet status || true
        fail "the central server does not hold station $s's rows as the station has them"
    fi
}

# status_says PATTERN: collector-fleet status fails, and its output matches PATTERN.
status_out=$work/status.out
status_says() {
    local rc=0
    fleet status >"$status_out" 2>&1 || rc=$?
    cat "$status_out" >>"$work/all-status.out"
    [ "$rc" = 1 ] && grep -Eq "$1" "$status_out"
}
# wait_status WHAT PATTERN: waits for status_says PATTERN, showing the last status when not.
wait_status() {
    (wait_for 60 "status saying that $1" status_says "$2") || {
        cat "$status_out"
        fail "status never said that $1"
    }
}

# Stations as they are in the field: a holds ten years of daily records before it joins, b
# 400,000 rows.
a_history=3653
b_history=400000

step "station a collects for ten years without a binary log"
make_server a
start_fleet_server a
make_collector_db a
load_history a "$a_history"
collect a 1 3
collect a 4 3
[ "$(sql a -e 'SELECT @@log_bin')" = 0 ] || fail "station a logs already"

step "station a gets the station options; station b starts with them"
station a config 11 >"$work/a/station.cnf"
{ grep -qx 'server_id = 11' "$work/a/station.cnf" && grep -qx 'gtid_domain_id = 11' "$work/a/station.cnf"; } ||
    fail "collector-station config 11 does not set the ids: $(cat "$work/a/station.cnf")"
stop_server a
start_fleet_server a "$work/a/station.cnf"
[ "$(sql a -e 'SELECT @@log_bin, @@binlog_format, @@gtid_domain_id, @@gtid_strict_mode')" = $'1\tROW\t11\t1' ] ||
    fail "station a does not run with the station options"
collect a 7 3
# A row with bytes that a text copy could change: quotes, a backslash, a tab, non-ASCII.
{
    printf 'INSERT INTO measurement (%s)\n' "$(IFS=,; echo "${columns[*]}")"
    cat <<'EOF'
VALUES ('q''"\\x', 'µ°', '23:59:00', '12:34:00', '2099-01-01', 't\tab', ' lead', 'trail ', '', '',
    '', '');
EOF
} | sql a collector
make_server b
station b config 12 >"$work/b/station.cnf"
start_fleet_server b "$work/b/station.cnf"
make_collector_db b
step "station b holds $b_history rows, in its binary log"
load_history b "$b_history"
collect b 101 3

step "central server; accounts on the stations"
make_server c
printf '[mariadbd]\n' >"$work/c/filters.cnf"
start_fleet_server c
for s in a b; do
    station "$s" account --from=127.0.0.1 --password-file="$work/repl.pw" >/dev/null
    station "$s" snapshot-account --from=127.0.0.1 --password-file=- <"$work/snapshot.pw" >/dev/null
done

add_args=(--ca="$pki/ca.pem" --password-file="$work/repl.pw" --snapshot-password-file="$work/snapshot.pw"
    --connect-retry=1 --filters-file="$work/c/filters.cnf")

step "add refuses a station whose certificate its CA did not sign, and leaves nothing"
rc=0
fleet add "${add_args[@]}" --ca="$pki/other-ca.pem" a 127.0.0.1 "$(port_of a)" >"$work/out" 2>&1 || rc=$?
[ "$rc" != 0 ] || fail "add took a station with an untrusted certificate"
grep -q 'TLS' "$work/out" || fail "add does not say that TLS failed: $(cat "$work/out")"
[ -z "$(sql c -e "SHOW DATABASES LIKE 'station_a'")" ] || fail "the refused add left station_a"
[ -z "$(sql c -e 'SHOW ALL SLAVES STATUS')" ] || fail "the refused add left a link"

step "add a while it collects, and b: the snapshot and the binary log meet without a gap or a repeat"
collect a 10 3 &
collecting=$!
start=$SECONDS
fleet add "${add_args[@]}" a 127.0.0.1 "$(port_of a)"
echo "add of a with $a_history records of history: $((SECONDS - start)) s"
wait "$collecting" || fail "the collection on a during add failed"
collect b 104 3 &
collecting=$!
start=$SECONDS
fleet add "${add_args[@]}" b 127.0.0.1 "$(port_of b)"
echo "add of b with $b_history records of history: $((SECONDS - start)) s"
wait "$collecting" || fail "the collection on b during add failed"
for s in a b; do
    station "$s" drop-snapshot-account --from=127.0.0.1 >/dev/null
done
collect a 13 3
collect b 121 3
wait_same a
wait_same b
[ "$(sql c -e 'SELECT COUNT(*) FROM station_a.measurement')" = $((a_history + 16)) ] ||
    fail "station_a does not hold $((a_history + 16)) rows"
[ "$(sql c -e 'SELECT COUNT(DISTINCT station), COUNT(*) FROM collector_fleet.measurement')" = "2	$((a_history + b_history + 25))" ] ||
    fail "the view does not hold both stations' rows"
grep -q "^a.replicate_rewrite_db = collector->station_a$" "$work/c/filters.cnf" ||
    fail "the filter option file does not map a: $(cat "$work/c/filters.cnf")"
# What a top server would get from this one: each station's rows with the station's GTIDs.
for s in a b; do
    pos=$(sql "$s" -e 'SELECT @@gtid_binlog_pos')
    sql c -e 'SELECT @@gtid_binlog_pos' | tr ',' '\n' | grep -qx "$pos" ||
        fail "the central server's binary log does not reach $s's $pos: $(sql c -e 'SELECT @@gtid_binlog_pos')"
done

step "status: both up, each with its newest stop date and its number of rows"
fleet status >"$status_out" || fail "status fails with both stations up: $(cat "$status_out")"
tee -a "$work/all-status.out" <"$status_out"
for s in a b; do
    newest=$(sql "$s" collector -e 'SELECT MAX(stopdate) FROM measurement')
    count=$(sql "$s" collector -e 'SELECT COUNT(*) FROM measurement')
    grep -Eq "^$s: up, [0-9]+ s behind, newest stop date $newest, $count rows, clock zone of the central server$" "$status_out" ||
        fail "status does not show $s up with $newest and $count rows"
done

step "each station's clock zone: the station's own, replicated, and the operator's over it"
station a zone America/Regina >/dev/null || fail "collector-station zone fails on a"
zone_of() { fleet zone "$1" 2>&1; }
a_zone_arrived() { [ "$(zone_of a)" = "a: America/Regina (the station's own)" ]; }
wait_for 30 "a's zone on the central server" a_zone_arrived
fleet zone b Europe/Berlin >/dev/null || fail "collector-fleet zone b Europe/Berlin fails"
[ "$(zone_of b)" = "b: Europe/Berlin (set by the operator)" ] || fail "b's zone: $(zone_of b)"
if fleet zone b 'Europe/../../etc/passwd' >/dev/null 2>&1; then
    fail "collector-fleet zone took a path for a zone"
fi
fleet status >"$status_out" || fail "status fails with both stations up: $(cat "$status_out")"
grep -q '^a: up, .*, clock zone America/Regina$' "$status_out" || fail "status: $(cat "$status_out")"
grep -q '^b: up, .*, clock zone Europe/Berlin$' "$status_out" || fail "status: $(cat "$status_out")"
fleet metrics >"$work/zones.prom" || fail "collector-fleet metrics fails with both up"
grep -qxF 'collector_station_zone_info{station="a",zone="America/Regina"} 1' "$work/zones.prom" ||
    fail "the fleet's metrics do not read a in its zone"
fleet zone b --clear >/dev/null || fail "collector-fleet zone b --clear fails"

step "metrics and pages of the central server and of a station alone, both links up"
# metrics_pass FILE: promtool finds nothing wrong with FILE.
metrics_pass() {
    promtool check metrics <"$1" >"$work/promtool.out" 2>&1 ||
        fail "promtool check metrics: $(cat "$work/promtool.out")"
}
fleet metrics >"$work/fleet.prom" || fail "collector-fleet metrics fails with both up"
metrics_pass "$work/fleet.prom"
grep -qx 'collector_stations 2' "$work/fleet.prom" || fail "the metrics do not count 2 stations"
for s in a b; do
    count=$(sql "$s" collector -e 'SELECT COUNT(*) FROM measurement')
    for line in "collector_link_up{station=\"$s\"} 1" "collector_records{station=\"$s\"} $count" \
        "collector_newest_record_pam{station=\"$s\"} 1013"; do
        grep -qxF "$line" "$work/fleet.prom" || fail "the fleet's metrics lack: $line"
    done
    grep -q "^collector_link_behind_seconds{station=\"$s\"} [0-9]" "$work/fleet.prom" ||
        fail "the fleet's metrics do not say how far $s is behind"
done
"$report_bin" --defaults-file="$work/c/client.cnf" --output="$work/site" ||
    fail "collector-report fails with both up"
for s in a b; do
    grep -q "data-station=\"$s\"><td><a href=\"station-$s.html\">$s</a></td><td class=\"state\">link runs" \
        "$work/site/index.html" || fail "the fleet page does not show $s with its link running"
    grep -q "<h1>Station $s</h1>" "$work/site/station-$s.html" || fail "no page of $s"
done
# A station alone: its own table as run reaches it.
count=$(sql a collector -e 'SELECT COUNT(*) FROM measurement')
MYSQL_UNIX_PORT=$work/a/sock "$metrics_bin" -c "$work/a/run/port.cfg" -u root --station=a \
    >"$work/a.prom" || fail "collector-metrics fails on station a"
metrics_pass "$work/a.prom"
grep -qxF "collector_records{station=\"a\"} $count" "$work/a.prom" ||
    fail "station a's metrics do not count its $count rows"
MYSQL_UNIX_PORT=$work/a/sock "$report_bin" --station=a -c "$work/a/run/port.cfg" \
    --output="$work/a-site" || fail "collector-report fails on station a"
grep -q "<td class=\"num\">$count</td></tr>" "$work/a-site/index.html" ||
    fail "station a's page does not count its $count rows"

step "the replication account reads the binary log and nothing else"
printf '[client]\nuser=collector_repl\npassword="%s"\nhost=127.0.0.1\nport=%s\nssl-ca=%s\nssl-verify-server-cert\n' \
    "$(sed 's/\\/\\\\/g; s/"/\\"/g' <<<"$repl_password")" "$(port_of a)" "$pki/ca.pem" >"$work/repl.cnf"
mariadb --defaults-file="$work/repl.cnf" -e 'SELECT 1' >/dev/null ||
    fail "the replication account cannot log in over TLS"
if mariadb --defaults-file="$work/repl.cnf" -e 'SELECT * FROM collector.measurement' >"$work/out" 2>&1; then
    fail "the replication account can read the measurement table"
fi
grep -q 'denied' "$work/out" || fail "the SELECT failed otherwise than denied: $(cat "$work/out")"
if mariadb --defaults-file="$work/repl.cnf" -e 'INSERT INTO collector.measurement (filter) VALUES (1)' >/dev/null 2>&1; then
    fail "the replication account can write the measurement table"
fi
if mariadb --defaults-file="$work/repl.cnf" --skip-ssl -e 'SELECT 1' >/dev/null 2>&1; then
    fail "the replication account logs in without TLS"
fi
if mariadb --defaults-file="$work/repl.cnf" -e 'SELECT 1' --user=collector_snapshot >/dev/null 2>&1; then
    fail "the snapshot account is still there"
fi

step "the link cut: the central server stops, then station a's server, while collections go on"
collect a 16 2
stop_server c
collect a 18 2
collect b 107 2
stop_server a
collect b 109 2
start_fleet_server c
wait_status "a is down and cannot be reached" \
    '^a: down .*error: the station cannot be reached'
grep -q '^b: up' "$status_out" || fail "b is not up while a is down: $(cat "$status_out")"
fleet metrics >"$work/fleet.prom" || fail "collector-fleet metrics fails with a down"
metrics_pass "$work/fleet.prom"
for line in 'collector_link_up{station="a"} 0' 'collector_link_up{station="b"} 1'; do
    grep -qxF "$line" "$work/fleet.prom" ||
        fail "the fleet's metrics lack $line: $(grep link_up "$work/fleet.prom")"
done
"$report_bin" --defaults-file="$work/c/client.cnf" --output="$work/site" ||
    fail "collector-report fails with a down"
grep -q 'data-station="a"><td><a href="station-a.html">a</a></td><td class="state">link down' \
    "$work/site/index.html" || fail "the fleet page does not show a's link down"
collect b 111 2
start_fleet_server a "$work/a/station.cnf"
collect a 20 2
wait_same a
wait_same b
wait_for 60 "status with both up again" fleet status

step "remove keeps the rows, and the view follows"
fleet remove --filters-file="$work/c/filters.cnf" b
[ "$(sql c -e 'SELECT COUNT(*) FROM station_b.measurement')" = "$(sql b collector -e 'SELECT COUNT(*) FROM measurement')" ] ||
    fail "remove did not keep b's rows"
[ "$(sql c -e 'SELECT DISTINCT station FROM collector_fleet.measurement')" = a ] ||
    fail "the view still shows b"
! grep -q '^b\.' "$work/c/filters.cnf" || fail "the filter option file still maps b"
fleet status >"$status_out" || fail "status fails with a alone"
! grep -q '^b:' "$status_out" || fail "status still shows b"
rc=0
fleet add "${add_args[@]}" b 127.0.0.1 "$(port_of b)" >"$work/out" 2>&1 || rc=$?
{ [ "$rc" != 0 ] && grep -q 'station_b exists' "$work/out"; } ||
    fail "add over the kept rows of b did not refuse: $(cat "$work/out")"

step "b again from a new snapshot after its rows are dropped"
fleet remove --filters-file="$work/c/filters.cnf" --drop-rows b
[ -z "$(sql c -e "SHOW DATABASES LIKE 'station_b'")" ] || fail "remove --drop-rows kept station_b"
station b snapshot-account --from=127.0.0.1 --password-file="$work/snapshot.pw" >/dev/null
collect b 113 2
fleet add "${add_args[@]}" b 127.0.0.1 "$(port_of b)"
station b drop-snapshot-account --from=127.0.0.1 >/dev/null
collect b 115 2
wait_same b
wait_same a

step "station b's binary log purged while the central server is down: status says so"
stop_server c
collect b 117 2
sql b -e "FLUSH BINARY LOGS"
current=$(sql b -e 'SHOW MASTER STATUS' | cut -f1)
# The server keeps the older file until its storage engine no longer needs it for recovery.
purged() {
    sql b -e "PURGE BINARY LOGS TO '$current'" &&
        [ "$(sql b -e 'SHOW BINARY LOGS' | head -1 | cut -f1)" = "$current" ]
}
wait_for 60 "purge of b's older binary logs" purged
start_fleet_server c
wait_status "b's log no longer reaches back" \
    "^b: down .*error: the station's binary log no longer reaches back"
grep -q '^a: up' "$status_out" || fail "a is not up beside the broken b: $(cat "$status_out")"
cat "$status_out"
collect b 119 2
[ "$(sql c -e 'SELECT COUNT(*) FROM station_b.measurement')" -lt "$(sql b collector -e 'SELECT COUNT(*) FROM measurement')" ] ||
    fail "the central server claims b's rows that its log no longer had"

step "no password on an argument vector, in a server's log or files, or in status"
fleet status >>"$work/all-status.out" 2>&1 || true
for pw in "$repl_password" "$snapshot_password"; do
    if grep -aF -- "$(hex_of "$pw")" "$argv_log" >/dev/null; then
        fail "a password is on an argument vector"
    fi
    if grep -aF -- "$pw" "$work/all-status.out" >/dev/null; then
        fail "a password is in the output of status"
    fi
    # The central server keeps the replication password in its replication state, and
    # nowhere else; neither server logs it.
    found=$(grep -raFl --exclude='master*.info' --exclude='multi-master.info' -- "$pw" \
        "$work/a" "$work/b" "$work/c" || true)
    [ -z "$found" ] || fail "a password is in $found"
done
grep -qF -- "$(hex_of /usr/bin/mariadb-dump)" "$argv_log" || fail "the client programs were not watched"
grep -q 'CHANGE MASTER' "$work/c/general.log" && fail "the link's statement is in the central server's log"
grep -q "collector_repl" "$work/a/general.log" || fail "the station's general log is not on"

step "all fleet checks passed"
