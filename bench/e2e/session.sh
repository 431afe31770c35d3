#!/usr/bin/env bash
# The session against a loopback server: 200 small pages over one session
# (the server counts the connections it saw), and a 100 MB streamed download
# beside `curl -o /dev/null` on the same server in the same run, with the
# benchmark process's peak resident memory.
set -euo pipefail
skarn=${1:?path to skarn}
bench="$(dirname "$skarn")/bench/session_bench"
[ -x "$bench" ] || { echo "build with -DSKARN_BENCH=ON first: $bench" >&2; exit 1; }
"$bench"
