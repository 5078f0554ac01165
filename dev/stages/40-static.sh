# Static analysis of the collector's own code (src/, tools/ and fuzz/): clang-tidy with the
# checked-in .clang-tidy, and cppcheck with dev/cppcheck/suppressions.txt. Any finding fails
# the stage. The tests are left out: their GoogleTest macros would need their own rules.
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
ensure_packages clang-tidy cppcheck
dir=${STATIC_BUILD_DIR:-$top/build}

# clang-tidy needs the compile commands; configuring is enough, nothing has to be built.
cmake -S "$top" -B "$dir" >/dev/null
db=$dir/compile_commands.json
[ -f "$db" ] || { echo "no $db" >&2; exit 1; }

files=()
while IFS= read -r f; do files+=("$f"); done < <(
    sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db" | grep -E "^$top/(src|tools|fuzz)/" | sort -u)
[ ${#files[@]} -gt 0 ] || { echo "no sources of src/, tools/ or fuzz/ in $db" >&2; exit 1; }
echo "clang-tidy: ${#files[@]} files"

runner=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
if [ -n "$runner" ]; then
    # One clang-tidy per core; the runner fails when any file has a finding.
    "$runner" -quiet -p "$dir" -j "$jobs" "${files[@]}" >"$log" 2>&1 || status=$?
else
    for f in "${files[@]}"; do
        clang-tidy -quiet -p "$dir" "$f" >>"$log" 2>&1 || status=1
    done
fi
# The findings, without the runner's progress lines.
sed 's/\x1b\[[0-9;]*m//g' "$log" |
    grep -v -E '^(Running clang-tidy|clang-tidy(-[0-9]+)? |[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed [0-9]+ warnings|Use -header-filter)' ||
    true
[ "$status" -eq 0 ] || { echo "clang-tidy: findings (see above)" >&2; exit 1; }
echo "clang-tidy: clean"

# cppcheck over the same folders, with the project's include folders and POSIX knowledge.
includes=()
for d in "$top"/src/*/; do includes+=(-I "$d"); done
cppcheck --quiet --std=c++20 --language=c++ --library=posix -j "$jobs" \
    --enable=warning,performance,portability --error-exitcode=1 --inline-suppr \
    --suppressions-list="$top/dev/cppcheck/suppressions.txt" \
    "${includes[@]}" "$top/src" "$top/tools" "$top/fuzz"
echo "cppcheck: clean"
