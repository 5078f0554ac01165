#!/usr/bin/env bash
# The normal build and the whole test suite.
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
ensure_packages "${view_packages[@]}"
configure_build "$top/build" --preset default
ctest --test-dir "$top/build" --output-on-failure -j "$test_jobs"
