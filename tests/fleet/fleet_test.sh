#!/bin/bash
# The fleet with real servers: two stations and a central server, each a private MariaDB
# server on its own socket and its own TCP port on 127.0.0.1, the stations started with the
# options that collector-station config prints, TLS with a CA made for this run. The real
# `run` collects from the simulated instrument at /dev/ttyM0 into one station at a time;
# collector-station makes the accounts and collector-fleet links the stations to the
# central server.
#
# Usage: fleet_test.sh RUN SIM-INSTRUMENT COLLECTOR-FLEET COLLECTOR-STATION SCHEMA
# Exit status 77 (skipped) when not root or when /dev/ttyM0 is not free for a simulator.
set -euo pipefail

run_bin=$1
sim_bin=$2
fleet_bin=$3
station_bin=$4
schema=$5
device=/dev/ttyM0

skip() {
    echo "SKIPPED: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (links $device, starts servers as root)"
if [ -e "$device" ] || [ -L "$device" ]; then
    if [ ! -L "$device" ] || [[ "$(readlink "$device")" != /dev/pts/* ]] || [ -e "$device" ]; then
        skip "$device exists (a real device or a simulator in use)"
    fi
fi

# Short paths: the event log's folder holds at most 19 characters.
work=$(mktemp -d /tmp/flXXXX)
declare -A server_pid=()
sim_pid=

stop_server() {
    local s=$1 pid=${server_pid[$1]:-} i
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 600); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    server_pid[$s]=
}

cleanup() {
    local rc=$? s
    trap - EXIT
    if [ -n "$sim_pid" ]; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    for s in "${!server_pid[@]}"; do
        stop_server "$s"
    done
    if [ "$rc" -ne 0 ] && [ -d "$work" ]; then
        for s in a b c; do
            [ -f "$work/$s/err" ] || continue
            echo "--- error log of server $s (last lines)"
            tail -n 20 "$work/$s/err"
        done
    fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
step() { printf '\n== %s\n' "$*"; }

# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local end=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$end" ] || fail "no $what within $seconds s"
        sleep 0.2
    done
}

# A free TCP port on 127.0.0.1 (none listening on it).
free_port() {
    local p hex
    while :; do
        # Below the range of the system's outgoing ports.
        p=$((20000 + RANDOM % 12000))
        printf -v hex '%04X' "$p"
        if ! awk -v h=":$hex" '$2 ~ h"$" {f = 1} END {exit !f}' /proc/net/tcp /proc/net/tcp6; then
            echo "$p"
            return
        fi
    done
}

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
watched() { strace -f -qq -A -o "$argv_log" -e trace=execve -s 65536 -xx "$@"; }
hex_of() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n' | sed 's/../\\x&/g'; }
fleet() { watched "$fleet_bin" --defaults-file="$work/c/client.cnf" "$@"; }
station() {
    local s=$1
    shift
    watched "$station_bin" --defaults-file="$work/$s/client.cnf" "$@"
}
sql() {
    local s=$1
    shift
    mariadb --defaults-file="$work/$s/client.cnf" --batch --skip-column-names "$@"
}

step "a CA and the stations' certificate for 127.0.0.1"
pki=$work/pki
mkdir -p "$pki"
(
    cd "$pki"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
        -subj "/CN=fleet test CA"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 \
        -subj "/CN=somebody else's CA"
    openssl req -newkey rsa:2048 -nodes -keyout station.key -out station.csr -subj "/CN=127.0.0.1"
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >san.ext
    openssl x509 -req -in station.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile san.ext -out station.pem
) >"$work/pki.log" 2>&1 || {
    cat "$work/pki.log"
    fail "openssl could not make the certificates"
}

# make_server NAME: a fresh data folder, the client option file, the server's base options.
make_server() {
    local s=$1 d=$work/$1
    mkdir -p "$d/tmp" "$d/home"
    mariadb-install-db --no-defaults --user=root --datadir="$d/data" --skip-test-db \
        --auth-root-authentication-method=socket --skip-name-resolve >"$d/install.log" 2>&1 || {
        cat "$d/install.log"
        fail "mariadb-install-db for $s failed"
    }
    printf '[client]\nsocket=%s\nuser=root\n' "$d/sock" >"$d/client.cnf"
    # For the export of `run`, which starts /usr/bin/mysql.
    printf '[client]\nsocket=%s\n' "$d/sock" >"$d/home/my.cnf"
}

# start_server NAME [INCLUDE]: the server with its base options, after the options of the
# file INCLUDE when given; its TCP port is chosen anew when taken meanwhile.
start_server() {
    local s=$1 include=${2:-} d=$work/$1
    for _ in 1 2 3 4 5; do
        [ -f "$d/port" ] || free_port >"$d/port"
        {
            [ -z "$include" ] || echo "!include $include"
            cat <<EOF
[mariadbd]
datadir = $d/data
socket = $d/sock
port = $(cat "$d/port")
bind_address = 127.0.0.1
pid_file = $d/server.pid
log_error = $d/err
general_log = 1
general_log_file = $d/general.log
tmpdir = $d/tmp
relay_log = relay
innodb_buffer_pool_size = 32M
innodb_log_file_size = 16M
innodb_use_native_aio = 0
innodb_flush_method = fsync
skip_name_resolve
character_set_server = utf8mb4
ssl_cert = $pki/station.pem
ssl_key = $pki/station.key
EOF
            # The central server as a regional one runs: what it applies, and what it writes
            # itself, goes on into its own binary log, in GTID strict mode.
            [ "$s" != c ] || printf '%s\n' 'server_id = 1' 'gtid_domain_id = 1' 'log_bin = central-bin' \
                'binlog_format = ROW' 'log_slave_updates = ON' 'gtid_strict_mode = 1' \
                "!include $work/c/filters.cnf"
        } >"$d/my.cnf"
        setpriv --pdeathsig KILL mariadbd --defaults-file="$d/my.cnf" --user=root \
            >>"$d/out" 2>&1 &
        server_pid[$s]=$!
        local end=$((SECONDS + 120))
        while kill -0 "${server_pid[$s]}" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do
            if mariadb-admin --defaults-file="$d/client.cnf" ping >/dev/null 2>&1; then
                return 0
            fi
            sleep 0.2
        done
        stop_server "$s"
        grep -q 'Address already in use' "$d/err" 2>/dev/null || break
        rm -f "$d/port"
    done
    fail "server $s did not start"
}
port_of() { cat "$work/$1/port"; }

# The collector's database on a station, as the package's schema makes it.
make_collector_db() {
    local s=$1
    sql "$s" <<EOF
SET SESSION sql_log_bin = 0;
CREATE DATABASE collector;
CREATE USER 'collector'@'localhost' IDENTIFIED BY '$collector_password';
GRANT SELECT, INSERT ON collector.* TO 'collector'@'localhost';
EOF
    sql "$s" collector <"$schema"
}

# collect STATION FIRST COUNT: one real collection of `run` on the station, the instrument
# reporting records FIRST .. FIRST+COUNT-1, each with a stop date of its own.
collect() {
    local s=$1 first=$2 count=$3 d=$work/$1 i report=$work/report.txt
    {
        printf 'e\r\nPMS-200 SAMPLER\r\nSN 20417\r\nFW 3.12\r\nRECORDS %d\r\n' "$count"
        for ((i = first; i < first + count; i++)); do
            printf 'F%04d;2.%02dm3/h;1%03d.5;1.013; 5;21.4;22.0;23.1;1013;23h59min;12:34;%02d.%02d.12;\r\n' \
                "$i" $((i % 100)) $((i % 1000)) $((1 + i % 28)) $((1 + i / 28))
        done
        printf -- '--end of report\r\n'
    } >"$report"
    mkdir -p "$d/run" "$d/export" "$d/handoff" "$d/log"
    cat >"$d/run/port.cfg" <<EOF
COMPORT = 1
SPEEDRATE = 9600
PARITY_BIT = 0
DATABITS = 8
STOP_BIT = 1
SAVEDATA = $d/export
SENDDATA = $d/handoff
FILENAME = site
FILEEXTEND = xml
LOGPATH = $d/log
LOGFILENAME = run.log
LOCAL_USER = collector
LOCAL_PASS = $collector_password
LOCAL_BASE = collector
LOCAL_TABS = measurement
EOF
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

# Every value as the hexadecimal text of its bytes: equal output is equal bytes.
rows_query='SELECT MeasurementId, HEX(filter), HEX(flowrate), HEX(samplingtime), HEX(stoptime), HEX(stopdate), HEX(standard), HEX(operating), HEX(tam), HEX(tfm), HEX(tim), HEX(pam), HEX(cloggedfilter) FROM'
station_rows() { sql "$1" collector -e "$rows_query measurement ORDER BY MeasurementId"; }
central_rows() { sql c -e "$rows_query station_$1.measurement ORDER BY MeasurementId"; }
view_rows() { sql c -e "$rows_query collector_fleet.measurement WHERE station = '$1' ORDER BY MeasurementId"; }

# same_rows STATION: the central server holds the station's rows byte for byte, in its own
# database and in the view.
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

step "station a collects for a while without a binary log"
make_server a
start_server a
make_collector_db a
collect a 1 3
collect a 4 3
[ "$(sql a -e 'SELECT @@log_bin')" = 0 ] || fail "station a logs already"

step "station a gets the station options; station b starts with them"
station a config 11 >"$work/a/station.cnf"
{ grep -qx 'server_id = 11' "$work/a/station.cnf" && grep -qx 'gtid_domain_id = 11' "$work/a/station.cnf"; } ||
    fail "collector-station config 11 does not set the ids: $(cat "$work/a/station.cnf")"
stop_server a
start_server a "$work/a/station.cnf"
[ "$(sql a -e 'SELECT @@log_bin, @@binlog_format, @@gtid_domain_id, @@gtid_strict_mode')" = $'1\tROW\t11\t1' ] ||
    fail "station a does not run with the station options"
collect a 7 3
# A row with bytes that a text copy could change: quotes, a backslash, a tab, non-ASCII.
sql a collector <<'EOF'
INSERT INTO measurement (filter, flowrate, samplingtime, stoptime, stopdate, standard, operating,
    tam, tfm, tim, pam, cloggedfilter)
VALUES ('q''"\\x', 'µ°', '23:59:00', '12:34:00', '2099-01-01', 't\tab', ' lead', 'trail ', '', '',
    '', '');
EOF
make_server b
station b config 12 >"$work/b/station.cnf"
start_server b "$work/b/station.cnf"
make_collector_db b
collect b 101 3

step "central server; accounts on the stations"
make_server c
printf '[mariadbd]\n' >"$work/c/filters.cnf"
start_server c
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
fleet add "${add_args[@]}" a 127.0.0.1 "$(port_of a)"
wait "$collecting" || fail "the collection on a during add failed"
fleet add "${add_args[@]}" b 127.0.0.1 "$(port_of b)"
for s in a b; do
    station "$s" drop-snapshot-account --from=127.0.0.1 >/dev/null
done
collect a 13 3
collect b 104 3
wait_same a
wait_same b
[ "$(sql c -e 'SELECT COUNT(*) FROM station_a.measurement')" = 16 ] || fail "station_a does not hold 16 rows"
[ "$(sql c -e 'SELECT COUNT(DISTINCT station), COUNT(*) FROM collector_fleet.measurement')" = $'2\t22' ] ||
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
    grep -Eq "^$s: up, [0-9]+ s behind, newest stop date $newest, $count rows$" "$status_out" ||
        fail "status does not show $s up with $newest and $count rows"
done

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
start_server c
wait_status "a is down and cannot be reached" \
    '^a: down .*error: the station cannot be reached'
grep -q '^b: up' "$status_out" || fail "b is not up while a is down: $(cat "$status_out")"
collect b 111 2
start_server a "$work/a/station.cnf"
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
start_server c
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
