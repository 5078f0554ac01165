# The one library of the project's scripts: their messages and ending (die, skip, step), a
# throwaway folder that goes when the script ends, throwaway MariaDB servers in it, package
# checks and paths.
# shellcheck shell=bash

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
# Tests run side by side, at least six at a time: most of their time is spent waiting (the
# capture window, a server starting, a run's budget), not computing, so even two cores
# carry six.
# shellcheck disable=SC2034 # read by the stages that source this file
test_jobs=$((jobs > 6 ? jobs : 6))

# ensure_packages PKG...: installs with apt-get those of PKG that are missing (as root), or
# names them and fails (as another user). Idempotent: nothing happens when all are there.
ensure_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages; install them with: sudo apt-get install ${missing[*]}" >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    if [ -z "${_apt_updated:-}" ]; then
        apt-get update -qq || return 1
        _apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
        >/dev/null || return 1
}

# The packages every build and test needs (iproute2, nftables and vde2 for the fleet on
# real networks).
# shellcheck disable=SC2034 # used by tools/test, which sources this file
base_packages=(g++ cmake make pkg-config libgtest-dev libmariadb-dev mariadb-server mariadb-client valgrind openssl libxml2-utils strace
    iproute2 nftables vde2)

# The tests of the operator's view: promtool, the node exporter, gnuplot and a browser.
# shellcheck disable=SC2034 # read by the stages that source this file
view_packages=(prometheus prometheus-node-exporter gnuplot-nox chromium fonts-dejavu-core)

# The static stage's analysers (tools/test installs them before it runs that stage beside
# the others).
# shellcheck disable=SC2034 # read by the stages that source this file
static_packages=(clang-tidy clang-format cppcheck shellcheck)

# configure_build DIR [CMAKE ARGS...]: configures and builds the project into DIR.
configure_build() {
    local dir=$1
    shift
    cmake -S "$top" -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j "$jobs"
}

# die [-s STATUS] MESSAGE...: MESSAGE on standard error after the script's name, and the
# script ends with STATUS (default 1).
die() {
    local status=1
    if [ "${1:-}" = -s ]; then
        status=$2
        shift 2
    fi
    echo "${0##*/}: $*" >&2
    exit "$status"
}

# skip MESSAGE...: the script cannot run on this machine: one "skipped:" line and exit
# status 77, which tools/test and CTest (SKIP_RETURN_CODE) show as skipped.
skip() {
    echo "skipped: $*"
    exit 77
}

# step TITLE...: the progress line that begins each part of a script's work, with the time
# of day when the script sets step_clock.
step() {
    if [ -n "${step_clock:-}" ]; then
        printf '\n== %s (%s)\n' "$*" "$(date +%T)"
    else
        printf '\n== %s\n' "$*"
    fi
}

# make_work TEMPLATE: makes the script's throwaway folder $work (mktemp -d TEMPLATE), which
# goes with everything in it when the script ends, on every path: its end, die, an interrupt
# or SIGTERM. First the script's function cleanup_hook runs, when it has one, with the
# script's exit status as its argument; then every throwaway server (below) stops, the last
# lines of their error logs shown when the script failed; then the folder goes (never
# through a mount left in it). With KEEP_WORK set in the environment the folder stays, for
# a look at a failure.
make_work() {
    work=$(mktemp -d "$1")
    trap _end_work EXIT
    trap 'exit 130' INT TERM HUP
}
_end_work() {
    local rc=$?
    trap - EXIT
    # A second interrupt must not cut the cleaning short.
    trap '' INT TERM HUP
    ! declare -F cleanup_hook >/dev/null || cleanup_hook "$rc" || true
    stop_servers "$rc" || true
    if [ -z "${KEEP_WORK:-}" ]; then
        rm -rf --one-file-system "$work" || true
    else
        echo "kept: $work" >&2
    fi
    exit "$rc"
}

# ---- Throwaway MariaDB servers, for the project's scripts and tests ----
#
# Each server NAME lives in $work/NAME (make_work makes $work): its data folder data/, its
# socket sock, its option file my.cnf, its error log error.log, the output of mariadbd out,
# its tmpdir tmp/, client.cnf for the clients (the socket, user root, who logs in through
# the socket) and home/my.cnf for a client that finds it through MYSQL_HOME, as
# /usr/bin/mysql started by `run` does. Every server stops when the script ends
# (make_work), and with the script even when that is killed outright.
#
#   make_server NAME [FROM]       the data folder: new, or a copy of stopped server FROM's
#   server_options NAME           the base of NAME/my.cnf, to which the caller adds its own
#   start_server [--netns NS] [--free-port] NAME [ARG...]
#   stop_server NAME, stop_servers
#   sql NAME [ARG...]             the client against NAME
#   free_port VAR, port_of NAME   TCP ports

# The process of each running server by name, empty once it stopped.
declare -A server_pid=()

# make_server NAME [FROM]: the data folder of server NAME, made by mariadb-install-db with the
# account root@localhost that logs in through the socket (no test database), or copied from
# the data folder of server FROM, which is not running; and its client option files.
make_server() {
    local s=$1 from=${2:-} d=$work/$1 as=()
    mkdir -p "$d/tmp" "$d/home"
    if [ -n "$from" ]; then
        cp -a "$work/$from/data" "$d/data"
    else
        [ "$(id -u)" -ne 0 ] || as=(--user=root)
        mariadb-install-db --no-defaults "${as[@]}" --datadir="$d/data" --tmpdir="$d/tmp" \
            --skip-test-db --auth-root-authentication-method=socket --skip-name-resolve \
            >"$d/install.log" 2>&1 || {
            cat "$d/install.log" >&2
            die "mariadb-install-db for server $s failed"
        }
    fi
    printf '[client]\nsocket=%s\nuser=root\n' "$d/sock" >"$d/client.cnf"
    printf '[client]\nsocket=%s\n' "$d/sock" >"$d/home/my.cnf"
}

# server_options NAME: the [mariadbd] options every throwaway server has: its files in
# $work/NAME; no native asynchronous I/O, as each server with it takes its share of the
# machine's fs.aio-max-nr and a benchmark runs hundreds; no host name lookups; utf8mb4. The
# error log's name has an extension, or the server would add .err to it.
server_options() {
    local d=$work/$1
    cat <<EOF
[mariadbd]
datadir = $d/data
socket = $d/sock
pid_file = $d/server.pid
log_error = $d/error.log
tmpdir = $d/tmp
innodb_use_native_aio = 0
innodb_flush_method = fsync
skip_name_resolve
character_set_server = utf8mb4
EOF
}

# start_server [--netns NS] [--free-port] NAME [ARG...]: mariadbd with the option file
# NAME/my.cnf (server_options alone when the caller wrote none) and the further options ARG,
# as root when the script runs as root; returns once it answers, dies when it does not
# within 120 s. --netns runs it in the network namespace NS. --free-port gives it a free TCP
# port of its own (NAME/port, see port_of), kept when it starts again and chosen anew when
# another program took it meanwhile. Call it from the script's own shell, not a subshell:
# the server is killed when the shell that started it ends.
start_server() {
    local launch=() free=0
    while [ $# -gt 0 ]; do
        case $1 in
        --netns)
            launch=(ip netns exec "$2")
            shift 2
            ;;
        --free-port)
            free=1
            shift
            ;;
        *) break ;;
        esac
    done
    local s=$1 d=$work/$1 as=() listen=() chosen end
    shift
    [ "$(id -u)" -ne 0 ] || as=(--user=root)
    [ -f "$d/my.cnf" ] || server_options "$s" >"$d/my.cnf"
    for _ in 1 2 3 4 5; do
        if [ "$free" = 1 ]; then
            if [ ! -s "$d/port" ]; then
                free_port chosen
                echo "$chosen" >"$d/port"
            fi
            listen=(--port="$(cat "$d/port")")
        fi
        "${launch[@]}" setpriv --pdeathsig KILL mariadbd --defaults-file="$d/my.cnf" "${as[@]}" \
            "${listen[@]}" "$@" </dev/null >>"$d/out" 2>&1 &
        server_pid[$s]=$!
        end=$((SECONDS + 120))
        while kill -0 "${server_pid[$s]}" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do
            if mariadb-admin --defaults-file="$d/client.cnf" --connect-timeout=2 ping \
                >/dev/null 2>&1; then
                return 0
            fi
            sleep 0.2
        done
        stop_server "$s"
        if [ "$free" = 0 ] || ! grep -q 'Address already in use' "$d/error.log" 2>/dev/null; then
            break
        fi
        rm -f "$d/port"
    done
    die "server $s did not start (its error log: $d/error.log)"
}

# stop_server NAME: stops the server (SIGTERM, then SIGKILL when it still runs after 60 s).
stop_server() {
    local pid=${server_pid[$1]:-}
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    _end_servers "$pid"
    server_pid[$1]=
}

# stop_servers [STATUS]: stops every server at once; when STATUS is given and not 0 (the
# script failed), the last lines of each server's error log follow.
stop_servers() {
    local s pids=()
    for s in "${!server_pid[@]}"; do
        [ -n "${server_pid[$s]}" ] || continue
        kill -TERM "${server_pid[$s]}" 2>/dev/null || true
        pids+=("${server_pid[$s]}")
        server_pid[$s]=
    done
    [ ${#pids[@]} -eq 0 ] || _end_servers "${pids[@]}"
    [ "${1:-0}" != 0 ] || return 0
    for s in "${!server_pid[@]}"; do
        [ -f "$work/$s/error.log" ] || continue
        echo "--- error log of server $s (last lines)" >&2
        tail -n 20 "$work/$s/error.log" >&2
    done
}

# _end_servers PID...: waits for the servers told to stop, 60 s for all of them, then kills
# those still there.
_end_servers() {
    local pid end=$((SECONDS + 60))
    for pid in "$@"; do
        while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}

# sql NAME [ARG...]: the client against server NAME as root, tab-separated without column
# names (--column-names and --table in ARG give them back).
sql() {
    local s=$1
    shift
    mariadb --defaults-file="$work/$s/client.cnf" --batch --skip-column-names "$@"
}

# free_port VAR: sets VAR to a TCP port that nothing uses on this machine (in this network
# namespace) and that no earlier call gave, below the range the kernel hands out to
# outgoing connections (every replication link is one).
# (Its own names begin with an underscore, so that VAR is never one of them.)
_next_port=
free_port() {
    local _low _hex _p _tables=(/proc/net/tcp)
    [ ! -e /proc/net/tcp6 ] || _tables+=(/proc/net/tcp6)
    _low=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
    [ -n "$_next_port" ] || _next_port=$((_low - 12000 + RANDOM % 4000))
    while :; do
        _p=$_next_port
        _next_port=$((_p + 1))
        [ "$_p" -lt "$_low" ] || die "no free TCP port below $_low"
        printf -v _hex '%04X' "$_p"
        if awk -v h=":$_hex" '$2 ~ h"$" { f = 1 } END { exit f }' "${_tables[@]}"; then
            printf -v "$1" '%s' "$_p"
            return 0
        fi
    done
}

# port_of NAME: the TCP port that start_server --free-port gave server NAME.
port_of() { cat "$work/$1/port"; }
