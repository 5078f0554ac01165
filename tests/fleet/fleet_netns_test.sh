#!/bin/bash
# The fleet on real networks: the central server and four stations, each a private MariaDB
# server in a network namespace of its own, on an address of its own, linked through a
# bridge in a namespace of its own. The real `run` collects from the simulated instrument
# at /dev/ttyM0 into every station in turn, all through the test (one collection at a time,
# as there is one device), while each station's link suffers a fault of its own, all at
# the same time:
#
#   refuse  the station refuses every TCP segment from and to the central server for
#           OUTAGE seconds (nftables reject with a TCP reset), then the link is back;
#   silent  the station drops everything of the central server for OUTAGE seconds without
#           a word (nftables drop): the connection stays open on both sides, half-open;
#   far     the station's link is a wire with 300 ms +- 100 ms delay in each direction
#           (vde_switch on a tap device on either side, wirefilter between them), from its
#           add on; on that wire, the same silent cut as above;
#   moved   the station is reached by name; its address changes and the name follows.
#
# After each: every row of the station is on the central server exactly once, byte for
# byte; `collector-fleet status` called the station down within the bound that the guide
# states (the central server's slave_net_timeout, and the pause of the status loop); the
# time to catch up is printed. The shipped collector-station and collector-fleet do the
# fleet's work, collector-fleet inside the central server's namespace.
#
# Usage: fleet_netns_test.sh RUN SIM-INSTRUMENT COLLECTOR-FLEET COLLECTOR-STATION SCHEMA
# Exit status 77 (skipped) when not root, when the machine cannot make network namespaces
# or lacks ip, nft, vde_switch or wirefilter, or when /dev/ttyM0 is not free. The names of
# the namespaces begin with FLEET_NETNS_PREFIX (default "fn") and four random hex digits;
# every one of them is removed at the end, also on failure.
set -euo pipefail

run_bin=$1
sim_bin=$2
fleet_bin=$3
station_bin=$4
schema=$5
device=/dev/ttyM0
# How long a cut lasts.
outage=${FLEET_NETNS_OUTAGE:-120}
# shellcheck source=fleet_lib.sh
. "$(dirname "$0")/fleet_lib.sh"
# The steps with their time of day, for the timings of the faults.
# shellcheck disable=SC2034 # read by step (dev/lib/common.sh)
step_clock=1

[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, links $device, starts servers as root)"
for p in ip nft vde_switch wirefilter; do
    command -v "$p" >/dev/null ||
        skip "needs $p (Debian packages iproute2, nftables, vde2)"
done
if [ -e "$device" ] || [ -L "$device" ]; then
    if [ ! -L "$device" ] || [[ "$(readlink "$device")" != /dev/pts/* ]] || [ -e "$device" ]; then
        skip "$device exists (a real device or a simulator in use)"
    fi
fi
pfx=${FLEET_NETNS_PREFIX:-fn}$(printf '%04x' $((RANDOM * 2 + RANDOM % 2)))
if ! probe=$(ip netns add "$pfx-probe" 2>&1); then
    skip "this machine cannot make network namespaces: $probe"
fi
ip netns del "$pfx-probe"

hosts_dir=/etc/netns/$pfx-c
made_etc_netns=
[ -d /etc/netns ] || made_etc_netns=1
bg_pids=()

# The hosts: the key of each (its folder), its name in the fleet, its address.
central_ip=10.77.0.2
keys=(a b d e)
declare -A fleet_name=([a]=refuse [b]=silent [d]=far [e]=moved)
declare -A address=([c]=$central_ip [a]=10.77.0.11 [b]=10.77.0.12 [d]=10.77.0.13 [e]=10.77.0.14)
declare -A server_number=([a]=11 [b]=12 [d]=13 [e]=14)
moved_to=10.77.0.24
moved_host=moved.fleet.test
ns_of() { echo "$pfx-$1"; }
in_ns() {
    local ns
    ns=$(ns_of "$1")
    shift
    ip netns exec "$ns" "$@"
}

# The collections and the status loop end after what they are doing (a collection ends
# within its own time limit); those that do not are ended.
stop_background() {
    local p end=$((SECONDS + 90))
    touch "$work/stop"
    for p in "${bg_pids[@]}"; do
        while kill -0 "$p" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do
            sleep 0.2
        done
        kill -TERM "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    bg_pids=()
}

cleanup_hook() {
    local rc=$1 s p ns
    stop_background
    # Simulators a collection left behind, and the wire's processes.
    for p in "$work"/*/sim.pid "$work"/vde/*.pid; do
        [ -f "$p" ] || continue
        kill -TERM "$(cat "$p")" 2>/dev/null || true
    done
    for s in "${!server_pid[@]}"; do
        stop_server "$s"
    done
    if [ "$rc" -ne 0 ] && [ -f "$work/status.log" ]; then
        echo "--- status, last lines"
        tail -n 12 "$work/status.log"
    fi
    while read -r ns _; do
        if [[ $ns == "$pfx"-* ]]; then
            ip netns del "$ns" 2>/dev/null || true
        fi
    done < <(ip netns list)
    rm -rf "$hosts_dir"
    [ -z "$made_etc_netns" ] || rmdir /etc/netns 2>/dev/null || true
}
# The stations' certificate: for their addresses and the moved station's name.
station_san="IP:${address[a]},IP:${address[b]},IP:${address[d]},DNS:$moved_host"
fleet_setup
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}'; }

step "the network: a bridge, the central server and three stations on veth pairs, one behind a delaying wire"
hub=$pfx-hub
ip netns add "$hub"
ip -n "$hub" link set lo up
ip -n "$hub" link add br0 type bridge
ip -n "$hub" link set br0 up
for k in c a b d e; do
    ip netns add "$(ns_of "$k")"
    ip -n "$(ns_of "$k")" link set lo up
    [ "$k" != d ] || continue
    ip -n "$hub" link add "p$k" type veth peer name eth0 netns "$(ns_of "$k")"
    ip -n "$hub" link set "p$k" master br0 up
    ip -n "$(ns_of "$k")" addr add "${address[$k]}/24" dev eth0
    ip -n "$(ns_of "$k")" link set eth0 up
done
# The delayed station's wire: a tap device in its namespace and one on the bridge, each with a
# switch of its own, and wirefilter between the two switches.
mkdir -p "$work/vde"
ip -n "$(ns_of d)" tuntap add dev eth0 mode tap
ip -n "$hub" tuntap add dev pd mode tap
in_ns d vde_switch -sock "$work/vde/station" -tap eth0 -daemon -pidfile "$work/vde/station.pid"
ip netns exec "$hub" vde_switch -sock "$work/vde/bridge" -tap pd -daemon -pidfile "$work/vde/bridge.pid"
wirefilter -v "$work/vde/station:$work/vde/bridge" -d 300+100 --daemon --pidfile "$work/vde/wire.pid"
ip -n "$hub" link set pd master br0 up
ip -n "$(ns_of d)" addr add "${address[d]}/24" dev eth0
ip -n "$(ns_of d)" link set eth0 up
# The central server reaches the moved station by name; `ip netns exec` puts this file over
# /etc/hosts in the central server's namespace, and it is changed in place when the
# station moves.
mkdir -p "$hosts_dir"
printf '127.0.0.1 localhost\n%s %s\n' "${address[e]}" "$moved_host" >"$hosts_dir/hosts"

# TCP from the central server's namespace to a station's address and port.
# shellcheck disable=SC2016 # the inner shell expands its own arguments
reaches() { in_ns c bash -c 'exec 3<>/dev/tcp/$0/$1' "$1" "$2"; }

# Everything the servers share, and the fleet's passwords: characters that SQL, option
# files and shells treat specially.
# shellcheck disable=SC2016 # the text is meant as it stands
repl_password='r3pl '\''pw'\'' "x" \ #;$(id)'
# shellcheck disable=SC2016 # the text is meant as it stands
snapshot_password='sn4p "pw" '\''y'\'' \ #;`id`'
printf '%s\n' "$repl_password" >"$work/repl.pw"
printf '%s\n' "$snapshot_password" >"$work/snapshot.pw"
collector_password=c0llector-pw

fleet() { in_ns c "$fleet_bin" --defaults-file="$work/c/client.cnf" "$@"; }
station() {
    local s=$1
    shift
    "$station_bin" --defaults-file="$work/$s/client.cnf" "$@"
}
# start_fleet_server KEY [INCLUDE]: the server in its namespace on port 3306 of its
# address(es), with the fleet's options after those of the file INCLUDE when given.
start_fleet_server() {
    local s=$1 d=$work/$1
    {
        fleet_options "$@"
        echo 'port = 3306'
        [ "$s" != c ] || printf '%s\n' "bind_address = $central_ip" "!include $work/c/filters.cnf"
    } >"$d/my.cnf"
    start_server --netns "$(ns_of "$s")" "$s"
}

# collect STATION FIRST COUNT: one real collection of `run` in the station's namespace, the
# instrument reporting records FIRST .. FIRST+COUNT-1, each with a stop date of its own.
# The one device takes one collection at a time.
collect() {
    local s=$1 first=$2 count=$3 d=$work/$1 report=$work/$1/report.txt
    write_report "$report" "$first" "$count"
    write_port_cfg "$d"
    exec 9>"$work/device.lock"
    flock 9
    # The simulator ends with the collection that started it, and leaves the lock to it.
    setpriv --pdeathsig KILL "$sim_bin" --link "$device" --report "$report" >"$d/sim.out" \
        2>"$d/sim.err" 9>&- &
    echo $! >"$d/sim.pid"
    wait_for 20 "simulated instrument" grep -q '^ready' "$d/sim.out"
    local before after status=0
    before=$(sql "$s" collector -e 'SELECT COUNT(*) FROM measurement')
    (cd "$d/run" && in_ns "$s" env MYSQL_UNIX_PORT="$d/sock" MYSQL_HOME="$d/home" timeout 60 "$run_bin") ||
        status=$?
    kill -TERM "$(cat "$d/sim.pid")"
    wait "$(cat "$d/sim.pid")" || true
    rm -f "$d/sim.pid"
    exec 9>&-
    after=$(sql "$s" collector -e 'SELECT COUNT(*) FROM measurement')
    [ "$status" = 0 ] || fail "the collection on $s ended with $status: $(cat "$d/log/run.log" 2>/dev/null)"
    [ "$after" = $((before + count)) ] ||
        fail "the collection on $s stored $((after - before)) rows, not $count"
    [ ! -s "$d/log/run.log" ] || fail "the collection on $s logged: $(cat "$d/log/run.log")"
}

# collecting STATION FIRST: collections of two records every few seconds until the test
# ends; a failed one is noted in STATION/collect.failed and ends the loop.
collecting() {
    local s=$1 next=$2
    while [ ! -e "$work/stop" ]; do
        if ! (collect "$s" "$next" 2) >>"$work/$s/collect.log" 2>&1; then
            cp "$work/$s/collect.log" "$work/$s/collect.failed"
            return 1
        fi
        next=$((next + 2))
        sleep 2
    done
}
collections_ok() {
    local s
    for s in "${keys[@]}"; do
        [ ! -e "$work/$s/collect.failed" ] ||
            fail "a collection on ${fleet_name[$s]} failed: $(tail -n 3 "$work/$s/collect.failed")"
    done
}

# Every value as the hexadecimal text of its bytes: equal output is equal bytes.
mapfile -t columns < <(record_columns "$schema")
[ "${#columns[@]}" -gt 0 ] || fail "no columns of measurement in $schema"
rows_query="SELECT MeasurementId$(printf ', HEX(%s)' "${columns[@]}") FROM"

# same_rows KEY: the central server holds the station's rows byte for byte, each once, in
# the station's database and in the view.
same_rows() {
    local s=$1 n=${fleet_name[$1]}
    sql "$s" collector -e "$rows_query measurement ORDER BY MeasurementId" >"$work/$s/rows"
    sql c -e "$rows_query station_$n.measurement ORDER BY MeasurementId" >"$work/$s/central" || return 1
    sql c -e "$rows_query collector_fleet.measurement WHERE station = '$n' ORDER BY MeasurementId" \
        >"$work/$s/view" || return 1
    cmp -s "$work/$s/rows" "$work/$s/central" && cmp -s "$work/$s/rows" "$work/$s/view"
}

add_station() {
    local s=$1 host=${2:-${address[$1]}}
    fleet add --ca="$pki/ca.pem" --password-file="$work/repl.pw" \
        --snapshot-password-file="$work/snapshot.pw" --filters-file="$work/c/filters.cnf" \
        "${fleet_name[$s]}" "$host" >"$work/$s/add.out" 2>&1 ||
        fail "add ${fleet_name[$s]} failed: $(cat "$work/$s/add.out")"
    station "$s" drop-snapshot-account --from="$central_ip" >/dev/null
}

step "the stations: the station options, the collector's database, a first collection, the accounts"
for s in "${keys[@]}"; do
    make_server "$s"
    station "$s" config "${server_number[$s]}" >"$work/$s/station.cnf"
    start_fleet_server "$s" "$work/$s/station.cnf"
    make_collector_db "$s"
    collect "$s" 1 3
    station "$s" account --from="$central_ip" --password-file="$work/repl.pw" >/dev/null
    station "$s" snapshot-account --from="$central_ip" --password-file="$work/snapshot.pw" >/dev/null
done

step "the central server in its namespace"
make_server c
printf '[mariadbd]\n' >"$work/c/filters.cnf"
start_fleet_server c
net_timeout=$(sql c -e 'SELECT @@slave_net_timeout')
# The central server notices a cut link when nothing came over it for slave_net_timeout
# (the station sends a heartbeat every half of it while it has no rows to send); status is
# asked every two seconds here, and takes a moment itself.
bound=$((net_timeout + 10))
for s in a b d; do
    wait_for 30 "TCP from the central server to ${fleet_name[$s]}" reaches "${address[$s]}" 3306
done
wait_for 30 "TCP from the central server to $moved_host" reaches "$moved_host" 3306

step "add each station over its own link while the stations collect"
for s in "${keys[@]}"; do
    collecting "$s" 4 &
    bg_pids+=($!)
done
for s in a b d; do
    t0=$(now)
    add_station "$s"
    echo "${fleet_name[$s]}: added in $(seconds_since "$t0") s"
done
t0=$(now)
add_station e "$moved_host"
echo "moved: added (by name) in $(seconds_since "$t0") s"
retry=$(mariadb --defaults-file="$work/c/client.cnf" --batch -e "SHOW ALL SLAVES STATUS" |
    awk -F'\t' 'NR == 1 {for (i = 1; i <= NF; i++) col[$i] = i; next} {print $col["Connect_Retry"]}' |
    sort -u)
heartbeat=$(mariadb --defaults-file="$work/c/client.cnf" --batch -e "SHOW ALL SLAVES STATUS" |
    awk -F'\t' 'NR == 1 {for (i = 1; i <= NF; i++) col[$i] = i; next} {print $col["Slave_heartbeat_period"]}' |
    sort -u)
echo "central server: slave_net_timeout $net_timeout s, heartbeat period $heartbeat s, connect retry $retry s"

# The status of the fleet every two seconds, each line with the time it was asked.
watching() {
    local t
    while [ ! -e "$work/stop" ]; do
        t=$(now)
        fleet status 2>&1 | sed "s/^/$t /" >>"$work/status.log" || true
        sleep 2
    done
}
watching &
bg_pids+=($!)

step "every station current, and up in status"
for s in "${keys[@]}"; do
    wait_for 120 "rows of ${fleet_name[$s]} on the central server" same_rows "$s"
done
wait_for 60 "status with every station up" fleet status
all_up_at=$(now)
# A while of collections with every link up, the delayed wire's too; how long the rows of a
# collection take over that wire.
station_count() { sql "$1" collector -e 'SELECT COUNT(*) FROM measurement'; }
central_count() { sql c -e "SELECT COUNT(*) FROM station_${fleet_name[$1]}.measurement"; }
# poll_until SECONDS COUNTER KEY ROWS: polls the counter closely until it reaches ROWS.
poll_until() {
    local end=$((SECONDS + $1))
    until [ "$("$2" "$3")" -ge "$4" ]; do
        [ "$SECONDS" -lt "$end" ] || fail "$2 of ${fleet_name[$3]} never reached $4"
        sleep 0.05
    done
}
for _ in 1 2 3; do
    # A whole collection (two records) on the station, then on the central server.
    want=$(($(station_count d) + 2))
    poll_until 60 station_count d "$want"
    t0=$(now)
    poll_until 30 central_count d "$want"
    echo "far: a collection's last row on the central server $(seconds_since "$t0") s after the station stored it"
done
collections_ok

# first_not_up NAME SINCE: the time of the first status line after SINCE that does not show
# NAME up; none when there is none.
first_not_up() {
    awk -v n="$1" -v since="$2" '$1 >= since && $2 == n":" && $3 != "up," {print $1; exit}' \
        "$work/status.log"
}
# up_throughout NAME FROM TO: every status line of NAME between FROM and TO shows it up.
up_throughout() {
    ! awk -v n="$1" -v from="$2" -v to="$3" \
        '$1 >= from && $1 <= to && $2 == n":" && $3 != "up," {found = 1} END {exit !found}' \
        "$work/status.log"
}

# The cut of a station's link in its own namespace: every packet from and to the central
# server refused (TCP reset, ICMP unreachable) or dropped without a word.
cut_link() {
    local s=$1 how=$2 rules out_rules
    if [ "$how" = refuse ]; then
        # The resets this namespace sends for the central server's segments pass.
        rules="ip saddr $central_ip meta l4proto tcp reject with tcp reset"
        out_rules="ip daddr $central_ip tcp flags rst accept
            ip daddr $central_ip meta l4proto tcp reject with tcp reset"
    else
        rules="ip saddr $central_ip drop"
        out_rules="ip daddr $central_ip drop"
    fi
    in_ns "$s" nft -f - <<EOF
table inet $pfx {
    chain input {
        type filter hook input priority 0;
        $rules
    }
    chain output {
        type filter hook output priority 0;
        $out_rules
    }
}
EOF
}
restore_link() { in_ns "$1" nft delete table inet "$pfx"; }

step "faults: refuse and silent cut for $outage s, the delayed wire cut silently, moved changes its address"
cut_link a refuse
cut_link b silent
cut_link d silent
ip -n "$(ns_of e)" addr del "${address[e]}/24" dev eth0
ip -n "$(ns_of e)" addr add "$moved_to/24" dev eth0
# In place: the file is bound over the namespace's /etc/hosts.
printf '127.0.0.1 localhost\n%s %s\n' "$moved_to" "$moved_host" >"$hosts_dir/hosts"
cut_at=$(now)
declare -A rows_at_cut=()
for s in "${keys[@]}"; do
    rows_at_cut[$s]=$(sql "$s" collector -e 'SELECT COUNT(*) FROM measurement')
done
echo "cut at $(date +%T); slave_net_timeout $net_timeout s"

declare -A back_at=([e]=$cut_at)
declare -A back_what=([a]="its link was back" [b]="its link was back" [d]="its link was back" [e]="it moved")
caught_up=()
# report_caught_up KEY: after same_rows KEY, the rows it compared each once (one id, one
# stop date each), and how long it took until they were there.
report_caught_up() {
    local s=$1 n=${fleet_name[$1]} seconds rows ids dates newest
    seconds=$(seconds_since "${back_at[$s]}")
    rows=$(wc -l <"$work/$s/central")
    ids=$(cut -f1 "$work/$s/central" | sort -u | wc -l)
    dates=$(cut -f6 "$work/$s/central" | sort -u | wc -l)
    if [ "$rows" != "$ids" ] || [ "$rows" != "$dates" ]; then
        fail "$n: $rows rows on the central server with $ids ids and $dates stop dates"
    fi
    newest=$(sql c -e "SELECT MAX(stopdate) FROM station_$n.measurement")
    caught_up+=("$n: caught up $seconds s after ${back_what[$s]}: $rows rows, each once, $((rows - rows_at_cut[$s])) written since the fault, newest stop date $newest")
    echo "${caught_up[-1]}"
}
moved_current() {
    [ "$(sql "$1" collector -e 'SELECT COUNT(*) FROM measurement')" -gt "${rows_at_cut[$1]}" ] &&
        same_rows "$1"
}
end_of_cut=$((SECONDS + outage))
# The link follows the name when it connects again, which it does once it noticed the old
# connection gone (the bound); the station's next collection comes within seconds.
wait_for $((bound + 20)) "rows of moved from its new address" moved_current e
followed_in=$(seconds_since "$cut_at")
report_caught_up e
while [ "$SECONDS" -lt "$end_of_cut" ]; do
    collections_ok
    sleep 1
done
collections_ok
restore_link a
restore_link b
restore_link d
for s in a b d; do back_at[$s]=$(now); done
echo "links back at $(date +%T)"

step "after the faults: every row once on the central server, and the time to catch up"
# A station is current once it has collected after its link came back and the central
# server holds every row the station holds.
back_current() {
    local s=$1
    [ "$(sql "$s" collector -e 'SELECT COUNT(*) FROM measurement')" -gt "$2" ] && same_rows "$s"
}
pending=(a b d)
declare -A rows_at_back=()
for s in "${pending[@]}"; do
    rows_at_back[$s]=$(sql "$s" collector -e 'SELECT COUNT(*) FROM measurement')
done
end=$((SECONDS + 2 * retry + 2 * net_timeout + 60))
while [ ${#pending[@]} -gt 0 ]; do
    still=()
    for s in "${pending[@]}"; do
        if back_current "$s" "${rows_at_back[$s]}" 2>/dev/null; then
            report_caught_up "$s"
        else
            still+=("$s")
        fi
    done
    pending=("${still[@]}")
    [ ${#pending[@]} -eq 0 ] && break
    if [ "$SECONDS" -ge "$end" ]; then
        fleet status || true
        fail "not current $((2 * retry + 2 * net_timeout + 60)) s after the links came back: ${pending[*]}"
    fi
    collections_ok
    sleep 0.5
done

step "status: up before the faults, down within the bound after them, up again"
for s in "${keys[@]}"; do
    n=${fleet_name[$s]}
    up_throughout "$n" "$all_up_at" "$cut_at" ||
        fail "$n was not up in every status between $(date -d "@$all_up_at" +%T) and its fault"
    down=$(first_not_up "$n" "$cut_at")
    if [ -z "$down" ] && [ "$s" = e ]; then
        # The link followed the name so soon that status found it up each time.
        echo "$n: status never found it down; its rows came from the new address ${followed_in} s after the move"
        continue
    fi
    [ -n "$down" ] || fail "status never said that $n was down: $(grep " $n: " "$work/status.log" | tail -n 3)"
    seconds=$(awk -v a="$cut_at" -v b="$down" 'BEGIN {printf "%.1f", b - a}')
    echo "$n: status said it was down $seconds s after the fault: $(awk -v t="$down" -v n="$n:" \
        '$1 == t && $2 == n {$1 = ""; print substr($0, 2)}' "$work/status.log")"
    awk -v s="$seconds" -v b="$bound" 'BEGIN {exit !(s <= b)}' ||
        fail "$n: status said down only $seconds s after the fault (bound: $bound s)"
done
wait_for 120 "status with every station up again" fleet status
collections_ok

stop_background
collections_ok

step "summary"
printf '%s\n' "${caught_up[@]}"
echo "all fleet network checks passed"
