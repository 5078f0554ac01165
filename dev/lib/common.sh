# Shared by the project's scripts: package checks and paths.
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
