# The README's main-job command once, on the normal build: a real collection against the
# simulated instrument and a throwaway database server, shown from end to end.
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
"$top/tools/demo" --build "$top/build"
