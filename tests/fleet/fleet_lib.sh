# shellcheck shell=bash
# What the fleet's tests share beside dev/lib/common.sh (die, skip, step, the throwaway
# folder $work and private MariaDB servers): fleet servers on their own sockets and TCP
# ports on 127.0.0.1 (the central server "c" with its binary log and the option file of
# filters, no table file in a folder a statement names, files read and written only in its
# own tmpdir), a CA with a certificate for 127.0.0.1, waiting, and the collector's records,
# database and settings.
#
# Source it at the test's start; once the test knows it can run, fleet_setup makes the
# folder and the CA, and the test calls make_server, start_fleet_server and sql. A function
# cleanup_hook, when the test defines one, runs first when the test ends, with the test's
# exit status as its argument. The stations' certificate is for the names and addresses in
# station_san when the test sets it before fleet_setup, else for 127.0.0.1 and localhost.
# With KEEP_WORK set in the environment the folder stays after the test, with the servers'
# data and logs, for a look at a failure.
# shellcheck source=../../dev/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../dev/lib/common.sh"

fail() { die "FAILED: $*"; }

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

# fleet_setup: the test's folder $work (short: the event log's folder holds at most 19
# characters) and the CA with the stations' certificate in $pki.
fleet_setup() {
    make_work /tmp/flXXXX
    station_san=${station_san:-IP:127.0.0.1,DNS:localhost}
    step "a CA and the stations' certificate for $station_san"
    pki=$work/pki
    mkdir -p "$pki"
    (
        cd "$pki"
        openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
            -subj "/CN=fleet test CA"
        openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 \
            -subj "/CN=somebody else's CA"
        openssl req -newkey rsa:2048 -nodes -keyout station.key -out station.csr -subj "/CN=127.0.0.1"
        printf 'subjectAltName=%s\n' "$station_san" >san.ext
        openssl x509 -req -in station.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
            -extfile san.ext -out station.pem
    ) >"$work/pki.log" 2>&1 || {
        cat "$work/pki.log"
        fail "openssl could not make the certificates"
    }
}

# fleet_options NAME [INCLUDE]: the option file of fleet server NAME where it runs: the
# options of the file INCLUDE when given, then the base ones of every fleet server, and for
# the central server "c" what a regional one runs with: what it applies, and what it writes
# itself, goes on into its own binary log, in GTID strict mode. The caller adds where it
# listens, and for "c" the option file of filters last.
fleet_options() {
    local s=$1 include=${2:-} d=$work/$1
    [ -z "$include" ] || echo "!include $include"
    server_options "$s"
    cat <<EOF
relay_log = relay
innodb_buffer_pool_size = 32M
innodb_log_file_size = 16M
ssl_cert = $pki/station.pem
ssl_key = $pki/station.key
EOF
    [ "$s" != c ] || printf '%s\n' 'server_id = 1' 'gtid_domain_id = 1' 'log_bin = central-bin' \
        'binlog_format = ROW' 'log_slave_updates = ON' 'gtid_strict_mode = 1' \
        'symbolic_links = 0' "secure_file_priv = $d/tmp"
}

# start_fleet_server NAME [INCLUDE]: the server with the fleet's options (after those of the
# file INCLUDE when given) on 127.0.0.1 and a TCP port of its own (port_of NAME), its
# general log on.
start_fleet_server() {
    local s=$1 d=$work/$1
    {
        fleet_options "$@"
        printf '%s\n' 'bind_address = 127.0.0.1' 'general_log = 1' \
            "general_log_file = $d/general.log"
        [ "$s" != c ] || echo "!include $work/c/filters.cnf"
    } >"$d/my.cnf"
    start_server --free-port "$s"
}

# record_columns SCHEMA: the record's columns as SCHEMA (db/schema.sql) makes the table, one a
# line in the table's order, without the row's number (its AUTO_INCREMENT column).
record_columns() {
    awk '/^CREATE TABLE .*`measurement`/ { table = 1; next }
        table && /^\)/ { exit }
        table && /^ *`[A-Za-z_]+` / && !/AUTO_INCREMENT/ { gsub(/`/, "", $1); print $1 }' "$1"
}

# record_insert SCHEMA STOPDATE: the statement that stores one row of stop date STOPDATE,
# each other value the name of its column.
record_insert() {
    local columns=() values=() c
    mapfile -t columns < <(record_columns "$1")
    [ "${#columns[@]}" -gt 0 ] || fail "no columns of measurement in $1"
    for c in "${columns[@]}"; do
        if [ "$c" = stopdate ]; then values+=("'$2'"); else values+=("'$c'"); fi
    done
    printf 'INSERT INTO measurement (%s) VALUES (%s)' "$(IFS=,; echo "${columns[*]}")" \
        "$(IFS=,; echo "${values[*]}")"
}

# make_collector_db STATION: the collector's database on a station, as the package's schema
# (the test's $schema) makes it, with the account of `run` (password $collector_password).
# shellcheck disable=SC2154 # schema and collector_password are the test's own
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

# load_history STATION COUNT: COUNT records of a station's past in its collector database, one a
# day back from 2011-12-31 (before every stop date the tests' collections report), in one bulk
# statement.
load_history() {
    sql "$1" collector -e "INSERT INTO measurement (filter, flowrate, samplingtime, stoptime,
        stopdate, standard, operating, tam, tfm, tim, pam, cloggedfilter)
        SELECT CONCAT('F', LPAD(seq % 10000, 4, '0')), CONCAT('2.', LPAD(seq % 100, 2, '0'), 'm3/h'),
            '23:59:00', '12:34:00', DATE_FORMAT(FROM_DAYS(TO_DAYS('2011-12-31') - seq), '%Y-%m-%d'),
            CONCAT('1', LPAD(seq % 1000, 3, '0'), '.5'), '1.013', CONCAT(seq % 30, '.5'), '21.4',
            '22.0', '1013', IF(seq % 97 = 0, '1', '0')
        FROM seq_0_to_$(($2 - 1)) ORDER BY seq DESC"
}

# write_report FILE FIRST COUNT: the instrument's report of records FIRST .. FIRST+COUNT-1,
# each with a stop date of its own.
write_report() {
    local first=$2 count=$3 i
    {
        printf 'e\r\nPMS-200 SAMPLER\r\nSN 20417\r\nFW 3.12\r\nRECORDS %d\r\n' "$count"
        for ((i = first; i < first + count; i++)); do
            printf 'F%04d;2.%02dm3/h;1%03d.5;1.013; 5;21.4;22.0;23.1;1013;23h59min;12:34;%02d.%02d.12;\r\n' \
                "$i" $((i % 100)) $((i % 1000)) $((1 + i % 28)) $((1 + i / 28))
        done
        printf -- '--end of report\r\n'
    } >"$1"
}

# write_port_cfg FOLDER: the folders of a collection below FOLDER and its FOLDER/run/port.cfg,
# storing into the collector's database with the account that make_collector_db makes.
# shellcheck disable=SC2154 # collector_password is the test's own
write_port_cfg() {
    local d=$1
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
}
