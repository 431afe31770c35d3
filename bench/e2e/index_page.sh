#!/usr/bin/env bash
# The 20,000-anchor project page (4.9 MB) fetched from 127.0.0.1, parsed and
# its links evaluated (index_bench's BM_FetchParseEvaluate), beside the floors
# measured in the same run: libcurl fetching the same page in-process
# (BM_CurlFetch), the curl command fetching it from the same kind of server,
# and a naive memchr scan of the page (BM_NaiveAnchorScan) for the parse; and
# a page the scan refuses against the tree builder alone on the same page.
# The parse is also shown for the same files named as real indexes name
# them, by absolute URLs on a files host (with metadata and yanked
# attributes: 10 MB). Prints each figure with its ratio to its floor.
set -euo pipefail
skarn=${1:?path to skarn}
bench="$(dirname "$skarn")/bench/index_bench"
[ -x "$bench" ] || { echo "build with -DSKARN_BENCH=ON first: $bench" >&2; exit 1; }
runs=${RUNS:-20}

work=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# The same page as index_bench's make_page().
/usr/bin/python3 -B - "$work/bigproj.html" "$(dirname "$0")" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from project_files import file_names
def hex64(seed):
    out = []
    for _ in range(64):
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        out.append("0123456789abcdef"[(seed >> 16) & 15])
    return "".join(out)
parts = ["<!DOCTYPE html>\n<html><head><title>Links for bigproj</title></head><body>\n"
         "<h1>Links for bigproj</h1>\n"]
for i, name in enumerate(file_names("bigproj", 20000)):
    digest = hex64(i)
    parts.append(f'<a href="../../packages/{digest[:2]}/{name}#sha256={digest}" '
                 f'data-requires-python="&gt;=3.7">{name}</a><br/>\n')
parts.append("</body></html>\n")
open(sys.argv[1], "w").write("".join(parts))
PY

. "$(dirname "$0")/serve_folder.sh"
serve_folder "$work"
url="http://127.0.0.1:$port/bigproj.html"

curl -s -o /dev/null "$url"
start=$(date +%s%N)
for _ in $(seq "$runs"); do curl -s -o /dev/null "$url"; done
curl_ms=$(( ($(date +%s%N) - start) / runs / 1000000 ))

"$bench" --benchmark_filter='BM_ParseLinks|BM_NaiveAnchorScan|BM_FetchParseEvaluate|BM_SessionFetch|BM_CurlFetch|BM_EvaluateLinks|BM_ParseLinksFallback|BM_ParseLinksByTreeAlone' \
  --benchmark_min_time=0.5 --benchmark_format=json > "$work/bench.json" 2> "$work/bench.err" ||
  { cat "$work/bench.err" >&2; exit 1; }
/usr/bin/python3 - "$work/bench.json" "$curl_ms" "$(stat -c %s "$work/bigproj.html")" <<'PY'
import json, sys
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
runs = json.load(open(sys.argv[1]))["benchmarks"]
ms = {b["name"]: b["real_time"] * scale[b["time_unit"]] for b in runs}
rate = {b["name"]: b.get("bytes_per_second", 0) / 1e6 for b in runs}
curl, size = float(sys.argv[2]), int(sys.argv[3])
p, s, r = ms["BM_ParseLinks/absolute:0"], ms["BM_NaiveAnchorScan"], ms["BM_FetchParseEvaluate"]
a = ms["BM_ParseLinks/absolute:1"]
f, l, e = ms["BM_SessionFetch"], ms["BM_CurlFetch"], ms["BM_EvaluateLinks"]
print(f"parse:    {p:8.2f} ms  {size / p / 1000:7.1f} MB/s  {p / s:6.1f}x the naive scan ({s:.2f} ms)")
print(f"absolute: {a:8.2f} ms  {rate['BM_ParseLinks/absolute:1']:7.1f} MB/s  "
      f"(the same files on a files host; target >= 300 MB/s)")
print(f"evaluate: {e:8.2f} ms  {e * 1000 / 20000:7.3f} us per link")
print(f"fetch:    {f:8.2f} ms  {f / l:6.2f}x libcurl ({l:.2f} ms)")
fb, tree = ms["BM_ParseLinksFallback"], ms["BM_ParseLinksByTreeAlone"]
print(f"fallback: {fb:8.2f} ms  {fb / tree:6.2f}x the tree builder alone ({tree:.2f} ms)")
print(f"road:     {r:8.2f} ms  {r / curl:6.2f}x curl ({curl:.0f} ms)  {r / l:6.2f}x libcurl")
PY
