#!/usr/bin/env bash
# Start-up cost of the commands that never need the interpreter: the version
# line, the command list and a command's help, which must stay under twice
# the version line's time.
set -euo pipefail
skarn=${1:?path to skarn}
export KAIRN_INSTALL_PATH=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$work" "$KAIRN_INSTALL_PATH"' EXIT
hyperfine --warmup 5 --runs 100 -N --export-json "$work/startup.json" \
  "$skarn --version" "$skarn help" "$skarn install --help" "/bin/true"
/usr/bin/python3 - "$work/startup.json" <<'PY'
import json, sys
r = {x["command"].split(" ", 1)[1]: x["median"] for x in json.load(open(sys.argv[1]))["results"]
     if " " in x["command"]}
print(f"install --help / --version: {r['install --help']*1000:.1f} ms against "
      f"{r['--version']*1000:.1f} ms, ratio {r['install --help']/r['--version']:.2f} (target < 2)")
PY
