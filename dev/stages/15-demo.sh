#!/usr/bin/env bash
# The README's main-job command once: a real collection against the simulated instrument and a
# throwaway database server, shown from end to end. It reuses the normal build of the unit
# stage when there is one (`tools/test demo` alone builds into build-demo/).
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
if [ -f "$top/build/CMakeCache.txt" ]; then
    "$top/tools/demo" --build "$top/build"
else
    "$top/tools/demo"
fi
