#!/usr/bin/env bash
# Cost of one setup-script child: the executable's -c role running trivial
# code, against the bare interpreter and against the interpreter importing
# what every -c child must load (distutils, setuptools, wheel), in one run.
set -euo pipefail
skarn=${1:?path to skarn}
export KAIRN_INSTALL_PATH=$(mktemp -d)
trap 'rm -rf "$KAIRN_INSTALL_PATH"' EXIT
hyperfine --warmup 3 --runs ${RUNS:-30} -N \
  "/usr/bin/python3 -c pass" \
  "/usr/bin/python3 -c 'import distutils.core, setuptools, wheel'" \
  "$skarn -c pass"
