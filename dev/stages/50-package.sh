#!/usr/bin/env bash
# The Debian package of a field installation: builds it with CPack, gives it the checks of
# every package (dev/lib/package_checks.sh: programs, dependencies, lintian), checks its
# contents, installs it on this machine, verifies the systemd units and the log rotation as
# installed, checks the sample port.cfg as the service user, starts the installed run once,
# and removes the package again.
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
. "$(dirname "$0")/../lib/package_checks.sh"
ensure_packages dpkg-dev file binutils lintian man-db logrotate systemd adduser

# The `package` workflow preset: configure, build and cpack into build-deploy/.
build=$top/build-deploy
rm -f "$build"/collector_*.deb
(cd "$top" && CMAKE_BUILD_PARALLEL_LEVEL=$jobs cmake --workflow --preset package >/dev/null)
deb=$(ls "$build"/collector_*.deb)
echo "package: $(basename "$deb")"

# Contents.
listing=$(dpkg-deb -c "$deb")
contents=$(awk '{print $6}' <<<"$listing")
for path in ./usr/libexec/collector/run ./usr/libexec/collector/sim-instrument \
    ./usr/bin/portcfg-check ./usr/bin/collector-check ./usr/bin/collector-try \
    ./etc/collector/port.cfg ./etc/logrotate.d/collector \
    ./usr/lib/systemd/system/collector.service ./usr/lib/systemd/system/collector.timer \
    ./usr/share/collector/schema.sql ./usr/share/collector/convert-table.sql \
    ./usr/share/doc/collector/README \
    ./usr/bin/collector-fleet ./usr/bin/collector-station \
    ./usr/share/collector/fleet/collector-station.cnf \
    ./usr/bin/collector-metrics ./usr/share/collector/prometheus/collector.rules.yml \
    ./usr/lib/systemd/system/collector-metrics.service \
    ./usr/lib/systemd/system/collector-metrics.timer \
    ./usr/bin/collector-report ./usr/lib/systemd/system/collector-report.service \
    ./usr/lib/systemd/system/collector-report.timer \
    ./usr/lib/systemd/system/collector-fleet-metrics.service \
    ./usr/lib/systemd/system/collector-fleet-metrics.timer \
    ./usr/share/doc/collector/copyright ./usr/share/doc/collector/changelog.gz; do
    grep -qx "$path" <<<"$contents" || fail "$path is missing"
done
# Every manual page of docs/man, compressed into its section.
for page in "$top"/docs/man/*.[1-9]; do
    name=$(basename "$page")
    path=./usr/share/man/man${name##*.}/$name.gz
    grep -qx "$path" <<<"$contents" || fail "$path is missing (packaging/CMakeLists.txt lists the pages)"
done
# The station's server options are off until the operator puts them in place.
if grep '^\./etc/mysql' <<<"$contents"; then
    fail "the package ships server options into /etc/mysql"
fi
if grep -E '\.md$' <<<"$contents"; then
    fail "the developer's documents are in the package"
fi
grep -q -- '^-rw-r----- root/root .* ./etc/collector/port.cfg$' <<<"$listing" ||
    fail "port.cfg must not be readable for everybody"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
grep -qx /etc/collector/port.cfg <<<"$conffiles" || fail "port.cfg is no conffile"

# Programs, dependencies and lintian, as for every package.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
check_package "$deb" amd64 "$unpacked"

# Install it as a field installation would, and take it away again afterwards.
had_user=0
getent passwd collector >/dev/null && had_user=1
work=$(mktemp -d /tmp/pkg.XXXXXX)
cleanup() {
    dpkg --purge collector >/dev/null 2>&1 || true
    if [ "$had_user" = 0 ] && getent passwd collector >/dev/null; then
        deluser --quiet --system collector >/dev/null 2>&1 || true
        rm -rf /var/lib/collector /var/log/collector
    fi
    rm -rf "$unpacked" "$work"
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null

id collector | grep -q '(dialout)' || fail "the user collector is not in the group dialout"
[ "$(stat -c '%U:%G %a' /etc/collector/port.cfg)" = "root:collector 640" ] ||
    fail "port.cfg is $(stat -c '%U:%G %a' /etc/collector/port.cfg), not root:collector 640"
for dir in /var/lib/collector/export /var/lib/collector/handoff /var/log/collector; do
    [ "$(stat -c %U "$dir")" = collector ] || fail "$dir does not belong to collector"
done

# ---- Maintainer scripts and links planted by the service user ----
# The user collector owns its home and may put a symbolic link in place of any folder in
# it. Reinstalling the package (an upgrade: prerm, unpack, postinst configure) must leave
# where such a link points untouched; a folder that is missing is made again, owned by
# collector. The link target is a root-only folder, as /etc would be.
planted=$work/planted
install -d -o root -g root -m 0700 "$planted"
planted_before=$(stat -c '%U:%G %a' "$planted")
for dir in /var/lib/collector/export /var/lib/collector/handoff; do
    # shellcheck disable=SC2016 # the little script gets its paths as arguments
    runuser -u collector -- sh -c 'rm -rf "$1" && ln -s "$2" "$1"' sh "$dir" "$planted" ||
        fail "could not plant a link at $dir as the user collector"
done
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >/dev/null || fail "reinstalling the package failed"
planted_after=$(stat -c '%U:%G %a' "$planted")
[ "$planted_after" = "$planted_before" ] ||
    fail "a reinstall changed the target of a link in the home: $planted_before became $planted_after"
for dir in /var/lib/collector/export /var/lib/collector/handoff; do
    [ -L "$dir" ] || fail "a reinstall replaced the link at $dir"
    runuser -u collector -- rm "$dir"
done
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >/dev/null || fail "reinstalling the package failed"
for dir in /var/lib/collector/export /var/lib/collector/handoff; do
    # shellcheck disable=SC2015 # the message is for either test failing
    [ -d "$dir" ] && [ ! -L "$dir" ] && [ "$(stat -c '%U:%G %a' "$dir")" = "collector:collector 755" ] ||
        fail "a reinstall did not make the missing $dir as collector:collector 755"
done
echo "maintainer scripts: a link planted by collector in its home kept its target as it was"
# ---- end of the planted-link check ----

# The units as installed, with the program they start in place.
units=/usr/lib/systemd/system
verify_out=$(systemd-analyze verify "$units/collector.service" "$units/collector.timer" \
    "$units/collector-metrics.service" "$units/collector-metrics.timer" \
    "$units/collector-report.service" "$units/collector-report.timer" \
    "$units/collector-fleet-metrics.service" "$units/collector-fleet-metrics.timer" 2>&1) ||
    fail "systemd-analyze verify: $verify_out"
[ -z "$verify_out" ] || fail "systemd-analyze verify reports: $verify_out"
systemd-analyze calendar --iterations=3 "$(sed -n 's/^OnCalendar=//p' "$units/collector.timer")" |
    grep -E 'Next elapse|Iter' | head -3
grep -qx 'ExecStart=/usr/libexec/collector/run' "$units/collector.service" ||
    fail "the service does not start the installed run"
echo "systemd-analyze verify: collector.service and collector.timer are clean"
# The metrics and report units: system calls of a service only, no kernel log, no other process
# in /proc, and collector-metrics, which reaches its database through the socket, no network.
for unit in collector-metrics collector-fleet-metrics collector-report; do
    for setting in SystemCallFilter=@system-service ProtectKernelLogs=yes ProtectProc=invisible \
        ProcSubset=pid; do
        grep -qx "$setting" "$units/$unit.service" || fail "$unit.service lacks $setting"
    done
done
grep -qx PrivateNetwork=yes "$units/collector-metrics.service" ||
    fail "collector-metrics.service has a network"
echo "the metrics and report units: system call filter, kernel logs, /proc and network restricted"
systemd-analyze security --offline=true "$units/collector.service" 2>/dev/null | tail -1 || true

# The log rotation as installed: rotates a log of the service user's folder.
echo "|00:00:00 2000/01/01|> a line" >/var/log/collector/collector.log
chown collector:collector /var/log/collector/collector.log
logrotate --force --state "$work/logrotate.state" /etc/logrotate.d/collector
[ -s /var/log/collector/collector.log.1 ] || fail "logrotate did not rotate collector.log"
[ "$(stat -c %U /var/log/collector/collector.log)" = collector ] ||
    fail "the new log does not belong to collector"
rm -f /var/log/collector/collector.log*
echo "logrotate: /var/log/collector/collector.log rotated"

# The sample settings, as the service user sees them: nothing to warn about.
if ! out=$(cd /etc/collector && runuser -u collector -- portcfg-check); then
    fail "portcfg-check warns about the sample port.cfg: $out"
fi
echo "portcfg-check: the sample port.cfg gives no warnings for the user collector"

# The installed station checks, started as root, find the folders that postinst made
# writable for the service user (the device and the database may be missing here).
out=$(cd /etc/collector && collector-check) || true
for line in "export folder /var/lib/collector/export (SAVEDATA): collector can write it" \
    "hand-off folder /var/lib/collector/handoff (SENDDATA): collector can write it" \
    "log folder /var/log/collector (LOGPATH): collector can write it"; do
    grep -qxF "ok   $line" <<<"$out" || fail "collector-check does not report: ok   $line"$'\n'"$out"
done
echo "collector-check: the installed folders are writable for the user collector"

# The installed station command fills the shipped server options in.
station_options=$(collector-station config 7) || fail "collector-station config fails as installed"
# shellcheck disable=SC2015 # the message is for either test failing
grep -qx 'server_id = 7' <<<"$station_options" && grep -qx 'gtid_domain_id = 7' <<<"$station_options" ||
    fail "collector-station config 7 does not set the ids: $station_options"
collector-fleet --help >/dev/null || fail "collector-fleet --help fails as installed"
echo "collector-station config: the shipped station options with the station's ids"

# The installed program runs as the service user with the installed libraries: with no
# instrument on the second port it logs the Transmit line and ends with 1.
if [ -e /dev/ttyM1 ] || [ -L /dev/ttyM1 ]; then
    echo "skipping the installed run: /dev/ttyM1 exists on this machine"
else
    chown collector "$work"
    printf 'COMPORT = 2\nLOGPATH = %s\nLOGFILENAME = run.log\n' "$work" >"$work/port.cfg"
    status=0
    (cd "$work" && runuser -u collector -- timeout 60 /usr/libexec/collector/run) || status=$?
    [ "$status" = 1 ] || fail "the installed run ended with $status, not 1"
    grep -q 'Transmit > no data is aviable on the port: Error: cable or comport' "$work/run.log" ||
        fail "the installed run wrote no Transmit line"
    echo "installed run: exit 1 with the Transmit line, as without an instrument"
fi
echo "package checks passed"
