#!/bin/bash
# The fleet's tools where they can fail: a station and a central server, private MariaDB
# servers as in the fleet test, and every way in and every failure of add and remove that
# the tools must withstand. Each add or remove that fails, is refused, is killed or loses
# its central server leaves the central server as it was (no link, no database, no line in
# the option file of filters, no view change, no account) once the next add or remove has
# finished what was cut short; a central server restarted at any moment runs no link without
# its filters. Rows are written into the station's table directly: the collection is the
# fleet test's.
#
# Usage: fleet_faults_test.sh COLLECTOR-FLEET COLLECTOR-STATION SCHEMA
# Exit status 77 (skipped) when not root. Runs in a mount namespace of its own (for the full
# and the read-only folder of filters).
set -euo pipefail

fleet_bin=$1
station_bin=$2
schema=$3
# shellcheck source=fleet_lib.sh
. "$(dirname "$0")/fleet_lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root (starts servers as root, mounts small folders)"
if [ -z "${FLEET_FAULTS_NAMESPACE:-}" ]; then
    exec env FLEET_FAULTS_NAMESPACE=1 unshare --mount --propagation private bash "$0" "$@"
fi
fleet_setup

# Passwords with every character that SQL, option files and shells treat specially.
# shellcheck disable=SC2016 # the $( ) and backquotes are the passwords' own characters
repl_password='r3pl '\''pw'\'' "x" \ #;$(id)'
# shellcheck disable=SC2016
snapshot_password='sn4p "pw" '\''y'\'' \ #;`id`'
printf '%s\n' "$repl_password" >"$work/repl.pw"
printf '%s\n' "$snapshot_password" >"$work/snapshot.pw"
printf '%s\n' 'wrong-password-1' >"$work/wrong.pw"

out=$work/out
# The tools' temporary files in a folder of the test's own, where nothing else puts any.
export TMPDIR=$work/fleet-tmp
mkdir -p "$TMPDIR"
fleet() { "$fleet_bin" --defaults-file="$work/c/client.cnf" "$@"; }
station() {
    local s=$1
    shift
    "$station_bin" --defaults-file="$work/$s/client.cnf" "$@"
}
# expect STATUS COMMAND...: COMMAND exits with STATUS; its output is in $out.
expect() {
    local want=$1 rc=0
    shift
    "$@" >"$out" 2>&1 || rc=$?
    [ "$rc" = "$want" ] || {
        cat "$out"
        fail "exit status $rc, not $want: $*"
    }
}
said() { grep -qF -- "$1" "$out" || fail "the output does not say '$1': $(cat "$out")"; }

filters=$work/c/filters.cnf
cdata=$work/c/data
add_args=(--ca="$work/pki/ca.pem" --password-file="$work/repl.pw"
    --snapshot-password-file="$work/snapshot.pw" --connect-retry=1 --filters-file="$filters")
# shellcheck disable=SC2120 # the options come through expect
add_a() { fleet add "${add_args[@]}" "$@" a 127.0.0.1 "$(port_of a)"; }

# Everything of the fleet on the central server that a failed add or remove must leave as it
# was: links and their filters, replication state files, databases, accounts, the list of
# stations, unfinished changes, the view and the option file.
central_state() {
    sql c --column-names -e 'SHOW ALL SLAVES STATUS' --vertical |
        grep -E '^ *(Connection_name|Replicate_Rewrite_DB|Replicate_Do_DB|Replicate_Wild_Do_Table):' || true
    (cd "$cdata" && ls -d master-*.info 2>/dev/null) || true
    sql c -e 'SHOW DATABASES'
    sql c -e "SELECT User, Host FROM mysql.user WHERE User LIKE 'collector%' ORDER BY 1, 2"
    sql c -e 'SELECT name, host, port, source_db, domain_id FROM collector_fleet.station ORDER BY name' 2>&1 || true
    sql c -e 'SELECT name, action FROM collector_fleet.unfinished_change' 2>&1 || true
    sql c -e 'SHOW CREATE VIEW collector_fleet.measurement' 2>&1 || true
    cat "$filters"
}
baseline() { central_state >"$work/before.state"; }
as_before() {
    central_state >"$work/after.state"
    diff "$work/before.state" "$work/after.state" >&2 || fail "the central server is not as it was $*"
}
# Every link of the central server has its station's rewrite.
links_filtered() {
    local name rewrite
    while IFS=$'\t' read -r name rewrite; do
        [ -n "$name" ] || continue
        [ "$rewrite" = "collector->station_$name" ] ||
            fail "the link $name runs without its rewrite ('$rewrite')"
    done < <(sql c --column-names -e 'SHOW ALL SLAVES STATUS' --vertical | awk -F': ' '
        /^ *Connection_name:/ { n = $2 } /^ *Replicate_Rewrite_DB:/ { print n "\t" $2 }')
}
kill_central() {
    kill -KILL "${server_pid[c]}"
    wait "${server_pid[c]}" 2>/dev/null || true
    server_pid[c]=
}
restart_central() {
    stop_server c
    start_fleet_server c
    links_filtered
}
noted() { [ "$(sql c -e 'SELECT COUNT(*) FROM collector_fleet.unfinished_change' 2>/dev/null)" != 0 ]; }
# small HOW: a tmpfs of 64 KiB at $work/small with a copy of the option file, full or
# read-only.
small() {
    mkdir -p "$work/small"
    mount -t tmpfs -o size=64k tmpfs "$work/small"
    cp "$filters" "$work/small/filters.cnf"
    if [ "$1" = full ]; then
        dd if=/dev/zero of="$work/small/fill" bs=4k >/dev/null 2>&1 || true
    else
        mount -o remount,ro "$work/small"
    fi
}
refuse_insert() {
    sql c -e "CREATE TRIGGER collector_fleet.refuse BEFORE $2 ON collector_fleet.$1 FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'"
}
allow() { sql c -e 'DROP TRIGGER collector_fleet.refuse'; }

step "a station and a central server"
make_server a
station a config 21 >"$work/a/station.cnf"
start_fleet_server a "$work/a/station.cnf"
sql a -e 'SET SESSION sql_log_bin = 0; CREATE DATABASE collector'
sql a collector <"$schema"
sql a collector -e "$(record_insert "$schema" 01.01.12)"
make_server c
printf '[mariadbd]\n' >"$filters"
start_fleet_server c

step "status of an empty fleet: no stations, and all is well"
expect 0 fleet status
said "no stations"

step "a second station b, whose link runs through every change of a"
make_server b
station b config 22 >"$work/b/station.cnf"
start_fleet_server b "$work/b/station.cnf"
sql b -e 'SET SESSION sql_log_bin = 0; CREATE DATABASE collector'
sql b collector <"$schema"
sql b collector -e "$(record_insert "$schema" 01.01.12)"
station b account --from=127.0.0.1 --password-file="$work/repl.pw" >/dev/null
station b snapshot-account --from=127.0.0.1 --password-file="$work/snapshot.pw" >/dev/null
expect 0 fleet add "${add_args[@]}" b 127.0.0.1 "$(port_of b)"
wait_for 60 "the link of b up" fleet status

step "no account without the password's hash, also without openssl at hand"
mkdir "$work/bin"
for f in /usr/bin/* /usr/sbin/*; do
    [ "${f##*/}" = openssl ] || [ -e "$work/bin/${f##*/}" ] || ln -s "$f" "$work/bin/${f##*/}"
done
PATH=$work/bin expect 0 station a account --from=127.0.0.1 --password-file="$work/repl.pw"
PATH=$work/bin expect 0 station a snapshot-account --from=127.0.0.1 --password-file="$work/snapshot.pw"
[ "$(sql a -e "SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'collector%' AND authentication_string NOT REGEXP '^[*][0-9A-F]{40}\$'")" = 0 ] ||
    fail "an account without a valid password hash: $(sql a -e "SELECT User, Host, authentication_string FROM mysql.user")"
printf '[client]\nuser=collector_repl\nhost=127.0.0.1\nport=%s\nssl-ca=%s\nssl-verify-server-cert\npassword=\n' \
    "$(port_of a)" "$work/pki/ca.pem" >"$work/nopw.cnf"
if mariadb --defaults-file="$work/nopw.cnf" -e 'SELECT 1' >/dev/null 2>&1; then
    fail "the replication account lets in without its password"
fi

step "a password option of any abbreviation is wrong use, for both tools"
for o in --password=x --passw=x --pa=x --password -px; do
    expect 2 "$fleet_bin" --defaults-file="$work/c/client.cnf" "$o" status
    said "no password on the command line"
    expect 2 "$station_bin" --defaults-file="$work/a/client.cnf" "$o" account
    said "no password on the command line"
done

step "names that are no connection name or variable prefix are refused, and nothing is made"
fleet remove nosuch >/dev/null 2>&1 || true # the fleet's own database
baseline
for n in 123 1e5 select global session default local _a St1 a-b 'a;b' abcdefghijklmnopqrstuvwxyz0123456; do
    expect 2 fleet add "${add_args[@]}" "$n" 127.0.0.1 "$(port_of a)"
    said "a station's name is"
done
as_before "after refused names"

step "an add whose account cannot log in or whose certificate fails exits 1 and leaves nothing"
expect 1 add_a --password-file="$work/wrong.pw"
said "cannot log in"
expect 1 add_a --ca="$work/pki/other-ca.pem"
said "TLS"
as_before "after the refused logins"

step "the snapshot is loaded by an account whose rights end at station_a"
# A view that would read with the rights of the central server's administrator.
sql a collector -e "SET SESSION sql_log_bin = 0; CREATE DEFINER = 'root'@'localhost' SQL SECURITY DEFINER VIEW accounts AS SELECT 1 AS x"
expect 2 add_a
said "loading the snapshot into station_a failed"
[ "$(sql c -e "SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = 'station_a'")" = 0 ] ||
    fail "the snapshot made a view of the administrator on the central server"
as_before "after the refused snapshot"
sql a collector -e 'SET SESSION sql_log_bin = 0; DROP VIEW accounts'
# A view the loading account may make as itself, to run later with the rights of whoever reads
# it: the account has no right to make one. (Triggers never come with the snapshot: the
# snapshot account cannot see them.)
sql a collector -e "SET SESSION sql_log_bin = 0; CREATE DEFINER = 'collector_load_a'@'localhost' SQL SECURITY INVOKER VIEW accounts AS SELECT 1 AS x"
expect 2 add_a
said "loading the snapshot into station_a failed"
[ "$(sql c -e "SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = 'station_a'")" = 0 ] ||
    fail "the loading account made a view on the central server"
as_before "after a snapshot with a view of the loading account"
sql a collector -e 'SET SESSION sql_log_bin = 0; DROP VIEW accounts'

step "each step of add refused in turn: nothing is left"
refuse_insert unfinished_change INSERT
expect 2 add_a
said "refused by the test"
allow
as_before "after a refused note"
# The station's database: a file of its name in the data folder.
touch "$cdata/station_a"
expect 2 add_a
rm -f "$cdata/station_a"
as_before "after a refused database"
refuse_insert station INSERT
expect 2 add_a
said "refused by the test"
allow
as_before "after a refused entry"
for how in full read-only; do
    small "$how"
    expect 2 add_a --filters-file="$work/small/filters.cnf"
    cmp -s "$filters" "$work/small/filters.cnf" || fail "the $how folder's option file changed"
    [ -z "$(find "$work/small" -name '.collector-fleet.??????')" ] ||
        fail "a temporary file is left in the $how folder"
    umount "$work/small"
    as_before "after a $how folder of filters"
done
# The link: its replication state cannot be written.
mkdir "$cdata/master-a.info"
expect 2 add_a
rmdir "$cdata/master-a.info"
as_before "after a refused link"
# The view, the last step: a table in its place.
sql c -e 'DROP VIEW IF EXISTS collector_fleet.measurement; CREATE TABLE collector_fleet.measurement (x INT)'
baseline
expect 2 add_a
said "could not make the view"
as_before "after a refused view"
restart_central
sql c -e 'DROP TABLE collector_fleet.measurement'
fleet remove nosuch >/dev/null 2>&1 || true
baseline

step "a password with quotes under NO_BACKSLASH_ESCAPES: the link logs in, no password shown"
sql c -e "SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES')"
# A failing link statement says nothing of the password.
mkdir "$cdata/master-a.info"
expect 2 add_a
rmdir "$cdata/master-a.info"
for pw in "$repl_password" "$snapshot_password" "${repl_password//\'/\'\'}" "r3pl"; do
    ! grep -qF -- "$pw" "$out" || fail "a password is in the output: $(cat "$out")"
done
as_before "after a refused link under NO_BACKSLASH_ESCAPES"
expect 0 add_a
sql a collector -e "$(record_insert "$schema" 02.01.12)"
wait_for 60 "rows of a on the central server" test "$(sql c -e 'SELECT COUNT(*) FROM station_a.measurement')" = 2
wait_for 60 "the link of a up" fleet status
sql c -e "SET GLOBAL sql_mode = REPLACE(@@GLOBAL.sql_mode, 'NO_BACKSLASH_ESCAPES', '')"

step "each step of remove refused in turn: the station stays as it was"
baseline
refuse_insert unfinished_change INSERT
expect 2 fleet remove --filters-file="$filters" a
allow
as_before "after a remove with a refused note"
refuse_insert station DELETE
expect 2 fleet remove --filters-file="$filters" a
said "a was not removed"
allow
as_before "after a remove with a refused entry"
wait_for 60 "the link of a running again" fleet status
for how in full read-only; do
    small "$how"
    expect 2 fleet remove --filters-file="$work/small/filters.cnf" a
    ! grep -q 'link removed' "$out" || fail "remove said it removed the link"
    cmp -s "$filters" "$work/small/filters.cnf" || fail "the $how folder's option file changed"
    umount "$work/small"
    as_before "after a remove into a $how folder"
done
wait_for 60 "the link of a running" fleet status

# A session that holds locks the tools wait for, so that a command can be stopped at a known
# step: rows of the list of stations (DELETE and INSERT wait), or the view (its remaking
# waits).
blocker=
block() {
    sql c -e "BEGIN; $1; SELECT SLEEP(600)" >/dev/null 2>&1 &
    blocker=$!
    wait_for 30 "the blocking session" waiting "SELECT SLEEP(600)"
}
unblock() {
    [ -z "$blocker" ] || kill "$blocker" 2>/dev/null || true
    wait "$blocker" 2>/dev/null || true
    blocker=
}
cleanup_hook() { unblock; }
lock_rows="SELECT * FROM collector_fleet.station WHERE name >= 'a' FOR UPDATE"
lock_view="SELECT * FROM collector_fleet.measurement LIMIT 1"
# waiting STATEMENT: a session waits in a statement that begins so.
waiting() {
    [ "$(sql c -e "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '$1%'")" != 0 ]
}
# stop_at HOW LOCK STATEMENT COMMAND...: starts COMMAND while LOCK is held, and once it waits
# in STATEMENT kills it (HOW = command, SIGKILL) or its central server (HOW = server); then
# the central server starts again and runs no link without its filters.
stop_at() {
    local how=$1 lock=$2 statement=$3 pid
    shift 3
    block "$lock"
    "$@" >"$out" 2>&1 &
    pid=$!
    wait_for 60 "a wait in $statement" waiting "$statement"
    if [ "$how" = command ]; then
        kill -KILL "$pid"
        wait "$pid" 2>/dev/null || true
        unblock
        stop_server c
    else
        kill_central
        unblock
        if wait "$pid"; then
            fail "the command went on without its central server"
        fi
    fi
    start_fleet_server c
    links_filtered
}

step "remove killed or its central server stopped at each step: the next command takes it back or finishes it"
cp "$work/before.state" "$work/with-a.state"
for how in command server; do
    for point in "$lock_rows|DELETE FROM" "$lock_view|CREATE OR REPLACE VIEW"; do
        stop_at "$how" "${point%%|*}" "${point#*|}" fleet remove --filters-file="$filters" a
        expect 2 fleet remove --filters-file="$filters" nosuch
        central_state >"$work/after.state"
        if [ -n "$(sql c -e "SELECT name FROM collector_fleet.station WHERE name = 'a'")" ]; then
            diff "$work/with-a.state" "$work/after.state" >&2 ||
                fail "a remove taken back ($how, ${point#*|}) left the server otherwise"
        else
            { [ -z "$(sql c -e "SHOW SLAVE 'a' STATUS" 2>/dev/null)" ] && ! grep -q '^a\.' "$filters" && ! noted; } ||
                fail "a remove finished ($how, ${point#*|}) left something of a"
            expect 0 fleet remove --filters-file="$filters" --drop-rows a
            expect 0 add_a
        fi
        wait_for 60 "the link of a running" fleet status
        central_state >"$work/with-a.state"
    done
done

step "add killed or its central server stopped at each step: nothing is left after the next command"
expect 0 fleet remove --filters-file="$filters" --drop-rows a
baseline
for how in command server; do
    for point in "$lock_rows|INSERT INTO \`collector_fleet\`.\`station\`" "$lock_view|CREATE OR REPLACE VIEW"; do
        stop_at "$how" "${point%%|*}" "${point#*|}" add_a
        expect 2 fleet remove --filters-file="$filters" nosuch
        said "the add of a was cut short"
        as_before "after an add stopped ($how) at ${point#*|}"
    done
done
expect 0 add_a
wait_for 60 "rows of a on the central server after all" test "$(sql c -e 'SELECT COUNT(*) FROM station_a.measurement')" = 2

dump_runs() { pgrep -f -- "^/usr/bin/mariadb-dump .*--port=$(port_of a) " >/dev/null; }
no_dump() { ! dump_runs; }
# left_over: what a killed command may leave and the next one must not: a note, a load account,
# a dump or load still running, a private folder or a file with a password, an option file that
# names other stations than the list, a link that ran and no longer does.
left_over() {
    local names files
    ! noted || fail "a note is left $*"
    [ "$(sql c -e "SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'collector\\_load\\_%'")" = 0 ] ||
        fail "a load account is left $*"
    ! dump_runs || fail "a dump of a still runs $*"
    # Only this test's load: its option file is in this test's TMPDIR (other fleets may load too).
    ! pgrep -f -- "^/usr/bin/mariadb --defaults-file=$TMPDIR/.*--database=station_a" >/dev/null ||
        fail "a load into station_a still runs $*"
    [ -z "$(find "$TMPDIR" -mindepth 1 -name 'collector-fleet.*')" ] || fail "a private folder is left $*"
    ! grep -rqsF -- "$snapshot_password" "$TMPDIR" || fail "a file with the snapshot password is left $*"
    names=$(sql c -e 'SELECT name FROM collector_fleet.station ORDER BY name')
    files=$(sed -n 's/^\([a-z0-9_]*\)\.replicate_rewrite_db = .*/\1/p' "$filters" | sort)
    [ "$names" = "$files" ] || fail "the option file names $files, the list $names $*"
    (wait_for 30 "every link running" fleet status) || fail "a link that ran is stopped $*: $(fleet status 2>&1)"
}
# sends COMMAND...: the number of messages COMMAND sends to the servers, and in $work/sends the
# first line of each.
sends() {
    strace -qq -o "$work/sends" -s 120 -e trace=sendto "$@" >/dev/null 2>&1 || true
    wc -l <"$work/sends"
}
listed() { [ -n "$(sql c -e "SELECT name FROM collector_fleet.station WHERE name = '$1'")" ]; }
# killed_at N DONE COMMAND...: COMMAND killed as it is about to send its N-th message; 1 when it
# ran to its end before (it exited, or DONE holds with no note left: the kill came as it closed
# its connection).
killed_at() {
    local n=$1 done=$2 rc=0
    shift 2
    strace -qq -o /dev/null -e trace=sendto -e inject=sendto:signal=KILL:when="$n" "$@" >"$out" 2>&1 || rc=$?
    [ "$rc" != 0 ] || return 1
    [ "$rc" = 137 ] || fail "exit status $rc, not killed, at message $n: $(cat "$out")"
    ! { ! noted && eval "$done"; }
}

step "add killed before each of its messages in turn from its note on: the next command takes it back"
expect 0 fleet remove --filters-file="$filters" --drop-rows a
# The programs themselves, for strace.
fleet_cmd=("$fleet_bin" --defaults-file="$work/c/client.cnf")
add_cmd=("${fleet_cmd[@]}" add "${add_args[@]}" a 127.0.0.1 "$(port_of a)")
total=$(sends "${add_cmd[@]}")
# shellcheck disable=SC2016 # backquotes of SQL names, not a command
first=$(grep -n -m1 'INSERT INTO `collector_fleet`.`unfinished_change`' "$work/sends" | cut -d: -f1 || true)
[ -n "$first" ] || fail "add did not note its change: $(head -c 2000 "$work/sends")"
expect 0 fleet remove --filters-file="$filters" --drop-rows a
baseline
n=$first
while killed_at "$n" "listed a" "${add_cmd[@]}"; do
    expect 2 fleet remove --filters-file="$filters" nosuch
    grep -v '^collector-fleet: the add of a was cut short\|^collector-fleet: no station nosuch' "$out" >&2 || true
    as_before "after an add killed at message $n"
    left_over "after an add killed at message $n"
    n=$((n + 1))
    [ "$n" -le $((total + 40)) ] || fail "add never ran to its end"
done
echo "add killed at each of messages $first to $((n - 1)) of $total"
wait_for 60 "a and b up" fleet status
central_state >"$work/with-a.state"

step "remove killed before each of its messages in turn: the next command takes it back or finishes it"
remove_cmd=("${fleet_cmd[@]}" remove --filters-file="$filters" --drop-rows a)
total=$(sends "${remove_cmd[@]}")
expect 0 add_a
wait_for 60 "a and b up" fleet status
central_state >"$work/with-a.state"
n=1
while killed_at "$n" "! listed a" "${remove_cmd[@]}"; do
    expect 2 fleet remove --filters-file="$filters" nosuch
    if [ -n "$(sql c -e "SELECT name FROM collector_fleet.station WHERE name = 'a'")" ]; then
        central_state >"$work/after.state"
        diff "$work/with-a.state" "$work/after.state" >&2 ||
            fail "a remove killed at message $n and taken back left the server otherwise"
    else
        { [ -z "$(sql c -e "SHOW SLAVE 'a' STATUS" 2>/dev/null)" ] && ! grep -q '^a\.' "$filters"; } ||
            fail "a remove killed at message $n and finished left something of a"
        left_over "after a remove killed at message $n"
        [ -z "$(sql c -e "SHOW DATABASES LIKE 'station_a'")" ] ||
            fail "a remove killed at message $n and finished kept the rows it was to drop"
        expect 0 add_a
    fi
    left_over "after a remove killed at message $n"
    n=$((n + 1))
    [ "$n" -le $((total + 40)) ] || fail "remove never ran to its end"
done
echo "remove killed at each of messages 1 to $((n - 1)) of $total"

step "add killed while its snapshot is taken: no dump runs on, nothing is left"
! listed a || fail "the last remove left a"
baseline
# The dump waits while a session of the station holds its table locked.
sql a collector -e 'LOCK TABLES measurement WRITE; SELECT SLEEP(600)' >/dev/null 2>&1 &
station_lock=$!
# The lock is held once the session sleeps; a dump started before it would end at once.
table_locked() { [ -n "$(sql a -e "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP%'")" ]; }
wait_for 60 "the lock on a's table" table_locked
"${add_cmd[@]}" >"$out" 2>&1 &
pid=$!
wait_for 60 "the dump waiting on a" dump_runs
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
kill "$station_lock" 2>/dev/null || true
wait "$station_lock" 2>/dev/null || true
for id in $(sql a -e "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP%'"); do
    sql a -e "KILL $id"
done
wait_for 10 "the dump's end with add's" no_dump
expect 2 fleet remove --filters-file="$filters" nosuch
as_before "after an add killed during its snapshot"
left_over "after an add killed during its snapshot"
expect 0 add_a

step "all fault checks passed"
