#!/usr/bin/env bash
# Uninstall of a 5,000-file distribution (stash, then commit) against `mv`
# of its folders plus `rm -rf` of the stash, in the same run; the target is
# a ratio under 2.
set -euo pipefail
skarn=${1:?path to skarn}
bench="$(dirname "$skarn")/bench/uninstall_bench"
[ -x "$bench" ] || { echo "build with -DSKARN_BENCH=ON first: $bench" >&2; exit 1; }
"$bench"
