#!/usr/bin/env bash
# The cross build for a 32-bit ARM board (armhf) with Debian's cross compiler and the armhf
# libraries through multiarch; the unit tests that need no database server run under
# qemu-user, and the armhf Debian package is built and given the checks of every package
# (dev/lib/package_checks.sh).
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
. "$(dirname "$0")/../lib/package_checks.sh"

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    [ "$(id -u)" -eq 0 ] || { echo "needs the armhf architecture: dpkg --add-architecture armhf" >&2; exit 1; }
    dpkg --add-architecture armhf
    unset _apt_updated # the package lists must be read again for armhf
fi
# libmariadb-dev is not co-installable for two architectures (it is not Multi-Arch), and
# installing libmariadb-dev:armhf would remove the amd64 one that the normal build needs.
# So only the armhf run-time library comes through apt, and the development files are
# unpacked into the build below. libstdc++6:armhf lets qemu-user run the programs with the
# multiarch libraries (see cmake/toolchain-armhf.cmake).
ensure_packages g++-arm-linux-gnueabihf libc6-dev:armhf libmariadb3:armhf libstdc++6:armhf \
    libgtest-dev:armhf qemu-user dpkg-dev file binutils lintian man-db

build=$top/build-armhf
sysroot=$build/sysroot
if dpkg-query -W -f='${Status}' libmariadb-dev:armhf 2>/dev/null | grep -q 'install ok installed'; then
    sysroot_arg=()
else
    version=$(dpkg-query -W -f='${Version}' libmariadb3:armhf)
    stamp=$sysroot/.libmariadb-dev-$version
    if [ ! -e "$stamp" ]; then
        rm -rf "$sysroot"
        mkdir -p "$sysroot/deb"
        (cd "$sysroot/deb" &&
            apt-get download -qq -o APT::Sandbox::User=root "libmariadb-dev:armhf=$version")
        dpkg-deb -x "$sysroot"/deb/libmariadb-dev_*_armhf.deb "$sysroot"
        # The package's link name points at the run-time library of libmariadb3:armhf.
        ln -sf /usr/lib/arm-linux-gnueabihf/libmariadb.so.3 \
            "$sysroot/usr/lib/arm-linux-gnueabihf/libmariadb.so"
        touch "$stamp"
    fi
    sysroot_arg=(-DCOLLECTOR_ARMHF_SYSROOT="$sysroot")
fi

(cd "$top" && cmake --preset armhf "${sysroot_arg[@]}" >/dev/null)
cmake --build "$build" -j "$jobs"

file "$build/src/control/run" | grep -q 'ELF 32-bit LSB .* ARM, EABI5' ||
    { echo "run is not an armhf program" >&2; exit 1; }

# The unit tests without a server, under qemu-user. Left out, and why:
# - SerialFreshTable.*: a GoogleTest death test that starts the test program again with
#   exec; without qemu registered in binfmt_misc the kernel cannot start an ARM program
#   itself (run when it is registered).
# - SerialTest.SpeedRequestsSelectTheSmallestListedSpeedNotBelow: qemu-user's terminal
#   settings translation drops the speeds from 500000 bit/s up (they read back as 0); on the
#   board the kernel keeps them like any other.
# - run_main_tests, e2e, store and parser-store tests: they start the ARM run program as a
#   process (see above) or need the database server.
qemu=$(command -v qemu-arm || command -v qemu-arm-static)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run_tests() {
    local exe=$1 status=0
    shift
    echo "-- qemu-arm $exe $*"
    timeout 1200 "$qemu" "$build/$exe" "$@" >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        cat "$log"
        echo "$exe failed under qemu-arm (status $status)" >&2
        exit 1
    fi
    grep -E '^\[==========\] [0-9]+ tests? from|^\[  (PASSED|SKIPPED)  \]' "$log" || true
}
run_tests tests/control/control_tests
run_tests tests/instrument/parser_rules_tests
run_tests tests/tools/portcfg_check_tests
serial_excluded=SerialTest.SpeedRequestsSelectTheSmallestListedSpeedNotBelow
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-arm ]; then
    serial_excluded="SerialFreshTable.*:$serial_excluded"
fi
run_tests tests/serial/serial_tests --gtest_filter="-$serial_excluded"
run_tests tests/serial/serial_device_name_tests
run_tests tests/instrument/capture_tests

# The package for the board.
rm -f "$build"/collector_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/collector_*_armhf.deb)
echo "package: $(basename "$deb")"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked" "$log"' EXIT
check_package "$deb" armhf "$unpacked"
echo "armhf checks passed"
