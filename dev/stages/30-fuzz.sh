#!/usr/bin/env bash
# The libFuzzer targets (fuzz/), built with clang, ASan and UBSan in a build folder of their
# own, each run for a bounded time from its seed corpus. Both run side by side (one core
# each). A crash, a failed check, a leak or an input slower than 10 s fails the stage; the
# input is kept under <build>/fuzz-artifacts/ and printed in base64, so that it can be
# taken from a CI log into fuzz/regressions/<target>/ as a regression test.
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
ensure_packages clang libclang-rt-14-dev
dir=${FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=(readparms parser)
declare -A max_len=([readparms]=4096 [parser]=2048)

# The `fuzz` preset holds the compiler, the build type and the switch; -B keeps FUZZ_BUILD_DIR.
(cd "$top" && cmake --preset fuzz -B "$dir" >/dev/null)
cmake --build "$dir" -j "$jobs" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$dir/fuzz-artifacts
rm -rf "$artifacts"
mkdir -p "$artifacts"

pids=()
for t in "${targets[@]}"; do
    # New inputs go into the scratch corpus (first folder); the checked-in seeds stay as they are.
    mkdir -p "$work/$t"
    "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
        "$work/$t" "$top/fuzz/corpus/$t" >"$work/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then
        echo "fuzz_$t: no crash in ${seconds}s ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$') runs)"
    else
        failed=1
        echo "fuzz_$t: FAILED" >&2
        tail -n 60 "$work/$t.log" >&2
        for f in "$artifacts/$t-"*; do
            [ -f "$f" ] || continue
            echo "input $f, base64 (put it into fuzz/regressions/$t/):" >&2
            base64 "$f" >&2
        done
    fi
done
exit "$failed"
