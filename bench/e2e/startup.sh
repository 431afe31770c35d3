#!/usr/bin/env bash
# Start-up cost of the commands that never need the interpreter's packages.
set -euo pipefail
skarn=${1:?path to skarn}
export KAIRN_INSTALL_PATH=$(mktemp -d)
hyperfine --warmup 3 -N "$skarn --version" "$skarn help" "/bin/true"
