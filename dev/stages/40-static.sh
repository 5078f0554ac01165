#!/usr/bin/env bash
# Static analysis of every language of the tree: shellcheck on every shell script (found by
# their .sh suffix or a shell's #! line), clang-format's check on every C++ file
# (.clang-format), clang-tidy on the C++ of src/, tools/, fuzz/, bench/ and tests/
# (.clang-tidy, and tests/.clang-tidy for the tests' own rules), and cppcheck with
# dev/cppcheck/suppressions.txt on src/, tools/ and fuzz/ (it cannot parse GoogleTest's
# macros, which the tests and the collection bench are made of). Any finding fails the stage.
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
ensure_packages "${static_packages[@]}"
dir=${STATIC_BUILD_DIR:-$top/build}

# The tree's own files, without the build folders and git's.
tree_files() {
    find "$top" \( -path "$top/.git" -o -path "$top/build*" \) -prune -o -type f -print | sort
}

# Shell scripts: one with a #! line is checked as the shell it names, a .sh without one
# as bash, which sources or runs it.
scripts=0
shell_status=0
while IFS= read -r f; do
    first=$(head -n 1 "$f" 2>/dev/null | tr -d '\0') || true
    if [[ $first =~ ^\#!.*(/|[[:space:]])(ba|da)?sh([[:space:]]|$) ]]; then
        shellcheck --external-sources "$f" || shell_status=1
    elif [[ $f == *.sh ]]; then
        shellcheck --external-sources --shell=bash "$f" || shell_status=1
    else
        continue
    fi
    scripts=$((scripts + 1))
done < <(tree_files)
[ "$scripts" -gt 0 ] || { echo "no shell scripts found" >&2; exit 1; }
[ "$shell_status" -eq 0 ] || { echo "shellcheck: findings (see above)" >&2; exit 1; }
echo "shellcheck: $scripts scripts clean"

# clang-format: every C++ file as .clang-format lays it out (clang-format -i FILE fixes one).
cxx=()
while IFS= read -r f; do cxx+=("$f"); done < <(tree_files | grep -E '\.(cpp|hpp|h|cc)$')
[ ${#cxx[@]} -gt 0 ] || { echo "no C++ files found" >&2; exit 1; }
clang-format --dry-run --Werror "${cxx[@]}" || { echo "clang-format: files to format (see above)" >&2; exit 1; }
echo "clang-format: ${#cxx[@]} files as .clang-format lays them out"

# clang-tidy needs the compile commands; configuring is enough, nothing has to be built.
cmake -S "$top" -B "$dir" >/dev/null
db=$dir/compile_commands.json
[ -f "$db" ] || { echo "no $db" >&2; exit 1; }

files=()
while IFS= read -r f; do files+=("$f"); done < <(
    sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db" | grep -E "^$top/(src|tools|fuzz|bench|tests)/" | sort -u)
[ ${#files[@]} -gt 0 ] || { echo "no sources of src/, tools/, fuzz/, bench/ or tests/ in $db" >&2; exit 1; }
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
