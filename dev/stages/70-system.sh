#!/usr/bin/env bash
# The package as a board runs it: a Debian 12 container booted with systemd as PID 1
# (systemd-nspawn, a private network, its own /dev), the package and the database server
# installed in it with apt, the simulated instrument at the container's /dev/ttyM0. Then an
# upgrade from the previous commit's package, one collection by collector.service, a silent
# instrument, an export folder outside the service's sandbox, a database password through the
# unit's private /tmp, the sandbox's rating, the timer, collector-check, the metrics and the
# pages by their services, and a purge, each check on its own line.
#
# The container's root is made once by mmdebstrap from this machine's apt sources and kept in
# /var/cache/collector-test (named by a hash of what it is made from), with apt's lists and
# downloaded packages beside it; every run boots an overlay of it in a folder of its own, so
# the cached root stays as it was made. A machine that cannot boot a container (not root, no
# systemd-nspawn, no write access to the control groups, no namespaces) skips the stage with
# exit status 77.
# shellcheck shell=bash source-path=SCRIPTDIR source=../lib/common.sh
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
ensure_packages systemd-container mmdebstrap git dpkg-dev ||
    skip "systemd-nspawn and mmdebstrap cannot be installed here"

# systemd-nspawn --keep-unit puts the container into the control group it runs in, and two
# containers in one group would run each other's units: each run's container gets a group of
# its own below this process's group, in every hierarchy systemd uses (the unified one; on a
# machine with the older hierarchies also the named one of systemd).
own=$(sed -n 's/^0:://p' /proc/self/cgroup)
cgroups=()
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    cgroups+=("/sys/fs/cgroup$own")
else
    [ ! -d /sys/fs/cgroup/unified ] || cgroups+=("/sys/fs/cgroup/unified$own")
    [ ! -d /sys/fs/cgroup/systemd ] ||
        cgroups+=("/sys/fs/cgroup/systemd$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)")
fi
[ ${#cgroups[@]} -gt 0 ] || skip "no control-group hierarchy that systemd can use (/sys/fs/cgroup)"
for g in "${cgroups[@]}"; do
    { mkdir "$g/collector-system-probe.$$" 2>/dev/null && rmdir "$g/collector-system-probe.$$"; } ||
        skip "no write access to the control groups ($g)"
done
unshare --mount --pid --fork true 2>/dev/null || skip "no mount and process namespaces here"

started=$(date +%s)
cache=/var/cache/collector-test
suite=bookworm
include=systemd,systemd-sysv,dbus
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources+=("$f")
done
# apt inside needs the certificates for a source reached by https.
if grep -qs 'https://' "${sources[@]}" </dev/null; then
    include=$include,ca-certificates
fi
key=$({
    echo "$suite minbase $include"
    cat "${sources[@]}" </dev/null
} | sha256sum | cut -c1-16)
root=$cache/root-$key
mkdir -p "$cache/apt/lists/partial" "$cache/apt/archives/partial" "$cache/packages"
# Packages of commits nobody has tested against for a month are of no more use.
find "$cache/packages" -mindepth 1 -maxdepth 1 -mtime +30 -exec rm -rf {} +

# Everything of this run: the overlay, the packages it installs, the previous commit's tree.
# The container and what it leaves go first (cleanup_hook), then the folder (make_work).
make_work /tmp/collector-system.XXXXXX
machine=collector-system-$$
nspawn_pid=
prev_tree=
cleanup_hook() {
    local status=$1
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        if [ "$status" -ne 0 ] && [ -n "${leader:-}" ]; then
            echo "-- the container's journal, last lines:" >&2
            box journalctl --no-pager -n 40 >&2 || true
        fi
        kill -TERM "$nspawn_pid" 2>/dev/null || true
        for _ in $(seq 150); do
            kill -0 "$nspawn_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$nspawn_pid" 2>/dev/null || true
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    # A container outlives a systemd-nspawn that was killed: whatever is still in this run's
    # control groups is ended, and then the groups go, deepest first.
    local g pid
    for g in "${cgroups[@]}"; do
        [ -d "$g/$machine" ] || continue
        for _ in $(seq 100); do
            find "$g/$machine" -depth -type d -exec rmdir {} + 2>/dev/null && break
            while read -r pid; do
                kill -KILL "$pid" 2>/dev/null || true
            done < <(find "$g/$machine" -name cgroup.procs -exec cat {} + 2>/dev/null)
            sleep 0.1
        done
    done
    # systemd-nspawn leaves this empty folder behind where /run is no tmpfs.
    rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null || true
    if mountpoint -q "$work/root"; then
        umount "$work/root" || umount -l "$work/root" || true
    fi
    if [ -n "$prev_tree" ]; then
        git -C "$top" worktree remove --force "$prev_tree" 2>/dev/null || true
        git -C "$top" worktree prune 2>/dev/null || true
    fi
}

# ---- the container's root, made once (the cache is shared by every run on this machine) ----
exec 9>"$cache/lock"
# apt's lists and downloads are shared by the containers of every run here, and apt in one of
# them does not wait for another's lock on them: apt runs only under this lock.
exec 8>"$cache/apt.lock"
flock 9
if [ -d "$root" ]; then
    echo "container root: $root (cached, made $(date -r "$root" +%F))"
else
    t0=$(date +%s)
    rm -rf "$root.new"
    mmdebstrap --quiet --variant=minbase --include="$include" "$suite" "$root.new" \
        "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 ||
        { cat "$work/mmdebstrap.log" >&2; die "mmdebstrap could not make the container's root"; }
    mv "$root.new" "$root"
    echo "container root: $root (made in $(($(date +%s) - t0)) s)"
fi
flock -u 9

# ---- the packages: this tree's, and the previous commit's ----
# The `package` preset's folder, as the package stage builds it (nothing to do after it).
build=$top/build-deploy
configure_build "$build" --preset package
rm -f "$build"/collector_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
mkdir -p "$work/pkg/current" "$work/pkg/previous"
cp "$build"/collector_*.deb "$work/pkg/current/"
current_deb=/srv/pkg/current/$(basename "$build"/collector_*.deb)

previous_deb=
flock 9
if prev=$(git -C "$top" rev-parse --verify -q 'HEAD^'); then
    short=${prev:0:10}
    if ! ls "$cache/packages/$prev"/collector_*.deb >/dev/null 2>&1; then
        t0=$(date +%s)
        prev_tree=$work/prev-src
        git -C "$top" worktree add --quiet --detach "$prev_tree" "$prev"
        cmake -S "$prev_tree" -B "$work/prev-build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_INSTALL_PREFIX=/usr -DCOLLECTOR_TESTS=OFF >/dev/null
        cmake --build "$work/prev-build" -j "$jobs" >"$work/prev-build.log" 2>&1 ||
            { tail -30 "$work/prev-build.log" >&2; die "the package of $short does not build"; }
        (cd "$work/prev-build" && cpack -G DEB >/dev/null)
        mkdir -p "$cache/packages/$prev.new"
        cp "$work/prev-build"/collector_*.deb "$cache/packages/$prev.new/"
        rm -rf "$cache/packages/$prev"
        mv "$cache/packages/$prev.new" "$cache/packages/$prev"
        echo "previous package: built from $short in $(($(date +%s) - t0)) s"
    else
        touch "$cache/packages/$prev"
        echo "previous package: from $short, cached"
    fi
    cp "$cache/packages/$prev"/collector_*.deb "$work/pkg/previous/"
    previous_deb=/srv/pkg/previous/$(basename "$cache/packages/$prev"/collector_*.deb)
else
    echo "previous package: none (no previous commit), so no upgrade is tried"
fi
flock -u 9

# ---- the container ----
mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
if ! mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" \
    "$work/root" 2>/dev/null; then
    cp -a --reflink=auto "$root/." "$work/root/"
fi
nspawn=(systemd-nspawn --quiet --register=no --keep-unit --machine="$machine"
    --directory="$work/root"
    --bind="$cache/apt/lists:/var/lib/apt/lists"
    --bind="$cache/apt/archives:/var/cache/apt/archives"
    --bind-ro="$work/pkg:/srv/pkg")

# join_own_group: moves the (sub)shell that calls it into this run's own control groups.
for g in "${cgroups[@]}"; do
    mkdir "$g/$machine"
done
join_own_group() {
    for g in "${cgroups[@]}"; do
        echo "$BASHPID" >"$g/$machine/cgroup.procs"
    done
}

# The downloads, on this machine's network before the container is booted without one.
download() {
    flock 8
    (
        join_own_group
        exec "${nspawn[@]}" --setenv=DEBIAN_FRONTEND=noninteractive /bin/sh -c \
            'apt-get update -qq && apt-get install -qq -y --download-only "$@" && apt-get autoclean -qq' \
            sh "$@"
    ) >"$work/download.log" 2>&1 ||
        { cat "$work/download.log" >&2; die "apt could not download $*"; }
    # apt keeps a copy of a package file it was given; the cache is for the downloads only.
    rm -f "$cache/apt/archives"/collector_*.deb
    flock -u 8
}
download "$current_deb" mariadb-server
[ -z "$previous_deb" ] || download "$previous_deb" mariadb-server

t0=$(date +%s.%N)
(
    join_own_group
    exec "${nspawn[@]}" --private-network --boot
) >"$work/console.log" 2>&1 &
nspawn_pid=$!
leader=
for _ in $(seq 100); do
    leader=$(ps -o pid= --ppid "$nspawn_pid" 2>/dev/null | tr -d ' ' | head -1 || true)
    [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
    leader=
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$leader" ] || { cat "$work/console.log" >&2; die "the container did not start systemd"; }

# box CMD...: runs CMD inside the container as root, with a plain environment.
box() {
    nsenter --target "$leader" --all -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 "$@"
}
# Until systemd listens on its socket, systemctl has nothing to ask and says "offline"; on a
# loaded machine that can last a while, so only the bound of 60 s ends the wait for it.
state=
for _ in $(seq 600); do
    state=$(box systemctl is-system-running 2>/dev/null || true)
    case $state in initializing | starting | offline | '') sleep 0.1 ;; *) break ;; esac
done
t1=$(date +%s.%N)
if [ "$state" != running ]; then
    box systemctl --failed --no-pager >&2 || true
    die "the container's systemd is $state, not running"
fi
echo "container: $(box systemctl --version | head -1) as PID 1, running after" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s" \
    "(machine $machine, private network and /dev)"

# show UNIT PROPERTY: one property of a unit as systemd has it.
show() { box systemctl show "$1" --property="$2" --value; }
# check_fails LINE: collector-check as root in /etc/collector ends with 1 and prints a line
# that begins with LINE.
check_fails() {
    local out status=0
    out=$(box sh -c 'cd /etc/collector && collector-check') || status=$?
    [ "$status" = 1 ] || die "collector-check ended with $status, not 1:"$'\n'"$out"
    grep -qF -- "$1" <<<"$(grep "^FAIL" <<<"$out")" || die "collector-check has no line $1...:"$'\n'"$out"
}
# apt_install ARG...: apt-get install in the container. A conffile the operator changed is
# kept, which is dpkg's default answer when the package changed its copy as well.
apt_install() {
    flock 8
    box env DEBIAN_FRONTEND=noninteractive apt-get install -qq -y \
        -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "$@" \
        >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; die "apt-get install $* failed"; }
    flock -u 8
}

# ---- the installation as the operator's README gives it, and the upgrade ----
apt_install "${previous_deb:-$current_deb}" mariadb-server
[ "$(show mariadb.service ActiveState)" = active ] || die "mariadb.service is not active"
# shellcheck disable=SC2016 # dpkg-query's own field name
mariadb_version=$(box dpkg-query -W -f='${Version}' mariadb-server)
first="the package of this tree"
[ -z "$previous_deb" ] || first="the package of $short"
echo "installed with apt: $first and mariadb-server $mariadb_version; mariadb.service active"

# An operator's edit and mode, which an upgrade must keep.
cfg=/etc/collector/port.cfg
box sh -c "echo '# edited on the board' >>$cfg && chmod 0440 $cfg"
cfg_before="$(box stat -c '%U:%G %a' "$cfg") $(box sha256sum "$cfg")"
if [ -n "$previous_deb" ]; then
    # Both packages may carry the same version: --reinstall makes apt install it anyway.
    apt_install --reinstall "$current_deb"
    cfg_after="$(box stat -c '%U:%G %a' "$cfg") $(box sha256sum "$cfg")"
    [ "$cfg_after" = "$cfg_before" ] ||
        die "the upgrade changed the edited port.cfg: $cfg_before became $cfg_after"
    echo "upgrade with apt from $short to this tree: the edited port.cfg and its owner and" \
        "mode ($(box stat -c '%U:%G %a' "$cfg")) kept"
fi

box mysql <<'SQL'
CREATE DATABASE collector;
CREATE USER 'collector'@'localhost' IDENTIFIED VIA unix_socket;
GRANT SELECT, INSERT ON collector.* TO 'collector'@'localhost';
SQL
box sh -c 'mysql collector < /usr/share/collector/schema.sql'
echo "database: collector with the user collector (unix_socket, SELECT and INSERT) and the table measurement"
out=$(box sh -c 'cd /etc/collector && runuser -u collector -- portcfg-check') ||
    die "portcfg-check warns about the installed port.cfg as collector:"$'\n'"$out"
echo "portcfg-check: the installed port.cfg gives no warnings for the user collector"

# ---- the instrument ----
# sim_start UNIT [OPTION...]: plays the instrument at /dev/ttyM0 with the sample report, its
# pseudo-terminal given the owner, group and mode of a serial device (root:dialout 0660).
sim_start() {
    local unit=$1 link=
    shift
    box systemd-run --quiet --unit="$unit" /usr/libexec/collector/sim-instrument \
        --link /dev/ttyM0 --report /usr/share/collector/sample-report.txt "$@"
    for _ in $(seq 50); do
        link=$(box readlink /dev/ttyM0 || true)
        [ -n "$link" ] && break
        sleep 0.1
    done
    [ -n "$link" ] || die "sim-instrument did not link /dev/ttyM0"
    box chgrp dialout "$link"
    box chmod 0660 "$link"
}
sim_stop() {
    box systemctl stop "$1"
    for _ in $(seq 50); do
        box test -L /dev/ttyM0 || return 0
        sleep 0.1
    done
    die "sim-instrument left /dev/ttyM0 behind"
}
sim_start collector-sim
echo "instrument: sim-instrument at /dev/ttyM0 -> $(box readlink /dev/ttyM0)" \
    "($(box stat -L -c '%U:%G %a' /dev/ttyM0)), inside the container"

# ---- one collection by the service ----
records() { box mysql -N -B collector -e 'SELECT COUNT(*) FROM measurement'; }
expected=$(box awk "/^RECORDS / { print \$2 + 0 }" /usr/share/collector/sample-report.txt)
box systemctl start collector.service || die "systemctl start collector.service failed"
result="$(show collector.service Result) $(show collector.service ExecMainStatus)"
[ "$result" = "success 0" ] || die "collector.service ended with $result, not success 0"
[ "$(records)" = "$expected" ] || die "the table holds $(records) records, not $expected"
day=$(box date +%F)
export_file=/var/lib/collector/export/site_$day.xml
handoff_file=/var/lib/collector/handoff/site_$day.xml
for f in "$export_file" "$handoff_file"; do
    box test -s "$f" || die "$f is missing or empty"
    [ "$(box stat -c '%U:%G %a' "$f")" = "collector:collector 644" ] ||
        die "$f is $(box stat -c '%U:%G %a' "$f"), not collector:collector 644"
done
box cmp -s "$export_file" "$handoff_file" || die "the hand-off copy differs from the export"
for dir in /var/lib/collector/export /var/lib/collector/handoff; do
    [ "$(box ls -A "$dir")" = "site_$day.xml" ] ||
        die "$dir holds more than the day's file:"$'\n'"$(box ls -lA "$dir")"
done
echo "collector.service: success, exit status 0; $expected records in the table;" \
    "$export_file and its hand-off copy collector:collector 0644, nothing else in their folders"

# ---- the station's metrics and pages, by their services ----
# metrics_say PATTERN...: collector-metrics.service succeeds, and its file has a line matching
# each PATTERN (the station's label is the host name). systemd forgets a unit that ended well
# unless something refers to it, as the enabled timer does: the last collection's success is
# looked for once the timer is enabled, its failure (kept) right after it.
prom=/var/lib/prometheus/node-exporter/collector.prom
metrics_say() {
    box systemctl start collector-metrics.service || die "collector-metrics.service failed"
    local p
    for p in "$@"; do
        box grep -Eq "^$p\$" "$prom" ||
            die "$prom has no line $p:"$'\n'"$(box cat "$prom")"$'\n'"$(box systemctl show collector.service)"
    done
}
box mkdir -p /var/lib/prometheus/node-exporter

# ---- a silent instrument ----
sim_stop collector-sim
sim_start collector-sim-silent --silent
log=/var/log/collector/collector.log
before=$(box sh -c "cat $log 2>/dev/null | wc -l")
if box systemctl start collector.service 2>/dev/null; then
    die "collector.service succeeded without an answer from the instrument"
fi
result="$(show collector.service Result) $(show collector.service ExecMainStatus)"
[ "$result" = "exit-code 1" ] || die "collector.service ended with $result, not exit-code 1"
box tail -n "+$((before + 1))" "$log" |
    grep -q '|> Transmit > no data is aviable on the port: Error: cable or comport$' ||
    die "no Transmit line in $log"
echo "silent instrument: collector.service failed with exit status 1, the Transmit line in $log"
check_fails 'FAIL last collection: started '
echo "collector-check after the failed collection: FAIL last collection, exit status 1"
metrics_say 'collector_last_collection_success\{station="[^"]+"\} 0' \
    'collector_last_collection_exit_status\{station="[^"]+"\} 1'
echo "collector-metrics.service after the failed collection: success 0, exit status 1"

# ---- both timers' services in the same second while collections fail ----
# At the quarter hour collector.timer and collector-metrics.timer start their services in the
# same second, so the metrics are read while the collection runs, when systemd holds nothing
# of the last one. Three such rounds, each followed by the two metrics runs before the next
# quarter hour: the files' last-collection samples, five minutes apart, are the series the
# shipped rules are then tested on with promtool, which must alert on them.
rounds=()
for _ in 1 2 3; do
    box systemctl start --no-block collector.service collector-metrics.service
    for _ in $(seq 100); do
        [ "$(show collector-metrics.service ActiveState)" != activating ] && break
        sleep 0.1
    done
    during=$(box grep -E '^collector_last_collection_success' "$prom" | awk '{ print $2 }' || true)
    running=$(show collector.service ActiveState)
    for _ in $(seq 300); do
        [ "$(show collector.service ActiveState)" != activating ] && break
        sleep 0.1
    done
    for _ in 1 2; do
        metrics_say 'collector_last_collection_success\{station="[^"]+"\} 0'
    done
    rounds+=("${during:-stale} 0 0")
    echo "both services at once: the collection $running while the metrics were read, whose file had" \
        "${during:+success $during}${during:-no sample of the last collection}; after it: success 0"
done
if command -v promtool >/dev/null; then
    rules_dir=$work/rules
    mkdir -p "$rules_dir"
    cp "$top/packaging/prometheus/collector.rules.yml" "$rules_dir/"
    cat >"$rules_dir/phase_test.yml" <<YAML
rule_files: [collector.rules.yml]
evaluation_interval: 1m
tests:
  - interval: 5m
    input_series:
      - series: 'collector_last_collection_success{station="board"}'
        values: '${rounds[*]}'
    alert_rule_test:
      - eval_time: 40m
        alertname: CollectorCollectionFailed
        exp_alerts:
          - exp_labels: {severity: warning, station: board}
            exp_annotations:
              summary: "The collections on station board fail"
              description: "collector-check on the station shows why."
YAML
    (cd "$rules_dir" && promtool test rules phase_test.yml >"$work/promtool.log" 2>&1) ||
        die "the shipped rules do not alert on what the metrics said: ${rounds[*]}"$'\n'"$(cat "$work/promtool.log")"
    echo "promtool: CollectorCollectionFailed fires on the metrics' samples ${rounds[*]}"
fi
sim_stop collector-sim-silent

# ---- the sandbox: an export folder outside the writable paths ----
# settings_in DIR SED: a port.cfg in DIR made from the installed one with the sed script SED,
# readable for root and the group collector.
settings_in() {
    box install -d -m 0755 "$1"
    box sh -c "sed '$2' $cfg >$1/port.cfg"
    box chown root:collector "$1/port.cfg"
    box chmod 0640 "$1/port.cfg"
}
# start_in DIR: systemctl start collector.service with the working folder DIR (a drop-in in
# /run, which goes again afterwards); the status of the start.
start_in() {
    local status=0 dropin=/run/systemd/system/collector.service.d/50-test.conf
    box mkdir -p "${dropin%/*}"
    box sh -c "printf '[Service]\nWorkingDirectory=%s\n' '$1' >$dropin && systemctl daemon-reload"
    box systemctl start collector.service 2>/dev/null || status=$?
    box sh -c "rm $dropin && systemctl daemon-reload"
    return "$status"
}
sim_start collector-sim
box mysql -e 'DELETE FROM collector.measurement'
box install -d -o collector -g collector -m 0755 /srv/outside
box runuser -u collector -- test -w /srv/outside || die "collector cannot write /srv/outside"
settings_in /srv/outside-cfg 's|^SAVEDATA = .*|SAVEDATA = /srv/outside|'
cursor=$(box journalctl --no-pager -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
start_in /srv/outside-cfg || die "collector.service failed with its export folder outside the sandbox"
[ -z "$(box ls -A /srv/outside)" ] || die "the service wrote into /srv/outside: $(box ls -A /srv/outside)"
[ "$(records)" = "$expected" ] || die "the table holds $(records) records, not $expected"
# The run logs nothing of the export; its own line for the export file and the copy
# program's are in the journal, which may take a moment to receive them from the unit's
# standard error.
copy_line=
for _ in $(seq 50); do
    copy_line=$(box journalctl --no-pager -o cat -u collector.service --after-cursor="$cursor" |
        grep -F "cp: cannot stat '/srv/outside/site_$day.xml'" || true)
    [ -n "$copy_line" ] && break
    sleep 0.1
done
[ -n "$copy_line" ] || die "no failure line of the export in the journal of collector.service"
box journalctl --no-pager -o cat -u collector.service --after-cursor="$cursor" |
    grep -qF "run: cannot create regular file '/srv/outside/site_$day.xml': Read-only file system" ||
    die "no line of the export file not made in the journal of collector.service"
echo "sandbox: with SAVEDATA = /srv/outside (writable for collector, not for the service)" \
    "nothing was written there, the records stored, exit status 0, and the journal has: $copy_line"
out=$(box collector-check -c /srv/outside-cfg/port.cfg) || true
grep -q '^FAIL export folder /srv/outside (SAVEDATA): collector can write it, but collector.service may not' <<<"$out" ||
    die "collector-check does not see the sandbox close /srv/outside:"$'\n'"$out"
echo "collector-check on that port.cfg: FAIL export folder /srv/outside, the service may not write it"

# ---- the password file in the service's private /tmp ----
box mysql <<'SQL'
DELETE FROM collector.measurement;
CREATE USER 'collector_pw'@'localhost' IDENTIFIED BY 'board-secret';
GRANT SELECT, INSERT ON collector.* TO 'collector_pw'@'localhost';
SQL
settings_in /srv/password-cfg 's|^LOCAL_USER = .*|LOCAL_USER = collector_pw\nLOCAL_PASS = board-secret|; s|^FILENAME = .*|FILENAME = password|'
# The shared /tmp closed to collector: the option file can only be written in the unit's own.
box chmod 0700 /tmp
start_in /srv/password-cfg || die "collector.service failed with a database password"
box chmod 1777 /tmp
[ "$(records)" = "$expected" ] || die "the table holds $(records) records, not $expected"
for dir in /var/lib/collector/export /var/lib/collector/handoff; do
    box test -s "$dir/password_$day.xml" || die "no export $dir/password_$day.xml with a password"
done
leftovers=$(box find /tmp -mindepth 1 -maxdepth 1 \( -name 'collector-*' -o -name 'systemd-private-*-collector.service-*' \))
[ -z "$leftovers" ] || die "the run left behind in /tmp: $leftovers"
echo "password: with LOCAL_PASS and the shared /tmp closed to collector, the records stored," \
    "the export and its copy made (the option file in the unit's private /tmp), nothing left in /tmp"

exposure=$(box systemd-analyze security collector.service --no-pager 2>/dev/null |
    sed -n 's/.*Overall exposure level for collector.service: \([0-9.]* [A-Z]*\).*/\1/p')
[ -n "$exposure" ] || die "systemd-analyze security gives no exposure level for collector.service"
echo "sandbox: systemd-analyze security rates collector.service $exposure"

# ---- the timer, and collector-check on the station ----
box systemctl enable --quiet --now collector.timer
[ "$(show collector.timer UnitFileState) $(show collector.timer ActiveState)" = "enabled active" ] ||
    die "collector.timer is not enabled and active"
next=$(box systemctl list-timers collector.timer --no-legend --no-pager | awk '{ print $1, $2, $3, $4 }')
case $next in '' | -* | n/a*) die "systemctl list-timers shows no next start: $next" ;; esac
echo "timer: collector.timer enabled and active, systemctl list-timers gives its next start $next"
# The checks below read the last collection, which systemd forgets while the next one runs;
# the timer's own start at the quarter hour must not fall among them. When it is near, they
# wait until it has passed and its collection has ended.
next=$(box date -d "$(show collector.timer NextElapseUSecRealtime)" +%s) ||
    die "the timer's next start is no time"
left=$((next - $(box date +%s)))
if [ "$left" -lt 45 ]; then
    echo "timer: its own start is due in $left s; the checks wait for it"
    sleep $((left > 0 ? left + 2 : 2))
    for _ in $(seq 120); do
        [ "$(show collector.service ActiveState)" = activating ] || break
        sleep 0.5
    done
fi

box systemctl start collector.service || die "collector.service failed"
out=$(box sh -c 'cd /etc/collector && collector-check') ||
    die "collector-check fails on the booted station:"$'\n'"$out"
bad=$(grep -v -e '^ok   ' -e '^  ' <<<"$out" || true)
[ -z "$bad" ] || die "collector-check prints lines that are not ok:"$'\n'"$out"
for what in 'timer collector.timer: enabled and active, next ' 'last collection: ended '; do
    grep -qF "ok   $what" <<<"$out" || die "collector-check has no line: ok   $what"$'\n'"$out"
done
echo "collector-check: $(grep -c '^ok' <<<"$out") lines, every one ok, the timer and the last collection included"
count=$(records)
metrics_say "collector_records\{station=\"[^\"]+\"\} $count" \
    'collector_last_collection_success\{station="[^"]+"\} 1' \
    'collector_last_collection_timestamp_seconds\{station="[^"]+"\} [0-9]{10}'
[ "$(box stat -c '%U:%G %a' "$prom")" = "root:root 644" ] ||
    die "$prom is $(box stat -c '%U:%G %a' "$prom"), not root:root 644"
echo "collector-metrics.service: $prom with $count records and the last collection's success," \
    "read as collector through the database's unix_socket account"
box systemctl start collector-report.service || die "collector-report.service failed"
site=/var/lib/collector-report/site
box test -L "$site" || die "$site is not the link to the pages"
box grep -q '<td class="state">collected, ' "$site/index.html" ||
    die "the station's page does not show the last collection:"$'\n'"$(box cat "$site/index.html")"
echo "collector-report.service: the pages in $site -> $(box readlink "$site"), the last collection in them"
box systemctl stop collector.timer
check_fails 'FAIL timer collector.timer: enabled but inactive'
box systemctl disable --quiet collector.timer
check_fails 'FAIL timer collector.timer: not enabled'
echo "collector-check with the timer stopped, then disabled: FAIL timer collector.timer, exit status 1"
box systemctl enable --quiet --now collector.timer

# ---- the purge ----
flock 8
box env DEBIAN_FRONTEND=noninteractive apt-get purge -qq -y collector >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; die "apt-get purge collector failed"; }
flock -u 8
box getent passwd collector >/dev/null || die "the purge removed the user collector"
for f in "$export_file" "$handoff_file" "$log"; do
    box test -s "$f" || die "the purge removed $f"
done
box test ! -e "$cfg" || die "the purge left $cfg"
[ "$(show collector.timer LoadState) $(show collector.service LoadState)" = "not-found not-found" ] ||
    die "systemd still knows the units after the purge"
echo "purge: the user collector, the exports and the log stay; port.cfg and the units are gone"

echo "system checks passed in $(($(date +%s) - started)) s"
