#!/usr/bin/env bash
# The whole test suite once more, built with AddressSanitizer and UndefinedBehaviorSanitizer
# (the `asan` preset). Any report fails the stage: ASan and UBSan stop at the first error,
# LeakSanitizer runs at every exit of an instrumented program, and a report exits with 86,
# a status the collector never gives, so a test that expects exit status 1 cannot mistake a
# sanitizer report for a documented failure.
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
ensure_packages "${view_packages[@]}"
dir=${SANITIZE_BUILD_DIR:-$top/build-asan}
supp=$top/dev/sanitizers

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86:suppressions=$supp/ubsan.supp"
export LSAN_OPTIONS="exitcode=86:suppressions=$supp/lsan.supp:print_suppressions=0"

# The preset holds the build type and the sanitizer switch; -B keeps SANITIZE_BUILD_DIR.
configure_build "$dir" --preset asan
ctest --test-dir "$dir" --output-on-failure -j "$test_jobs"
