#!/usr/bin/env bash
# The wheel installer against its floors, measured in the same run:
#  - installing every real-dev wheel without compiling, against bsdtar -xf of
#    the same wheels plus sha256sum of every extracted file;
#  - the compile step (install with compiling less install without), against
#    /usr/bin/python3 -m compileall -q -j0 over the same installed files;
#  - peak RSS installing a 50 MB wheel.
# Usage: wheel_install.sh <path to skarn>; the installer driver is found beside
# it in bench/install_wheels.
set -euo pipefail
skarn=${1:?path to skarn}
tool=$(dirname "$skarn")/bench/install_wheels
corpus=$(cd "$(dirname "$0")/../.." && pwd)/../shared/corpus/real-dev/files
if [ ! -d "$corpus" ]; then
  echo "wheel_install.sh: needs ../shared/corpus/real-dev; skipped"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wheels=$(ls "$corpus"/*.whl | tr '\n' ' ')
export PYTHONDONTWRITEBYTECODE=1

hyperfine -N --warmup 3 --runs 30 --export-json "$work/install.json" \
  --prepare "rm -rf $work/a $work/x" \
  -n skarn "$tool $work/a $wheels" \
  -n floor "sh -c 'mkdir $work/x && for w in $wheels; do bsdtar -xf \$w -C $work/x; done && find $work/x -type f -print0 | xargs -0 sha256sum >/dev/null'"

hyperfine -N --warmup 2 --runs 15 --export-json "$work/compile.json" \
  --prepare "rm -rf $work/a" -n install "$tool $work/a $wheels" \
  --prepare "rm -rf $work/b" -n install-compile "$tool --compile $work/b $wheels" \
  --prepare "sh -c 'rm -rf $work/c && $tool $work/c $wheels'" \
  -n compileall "/usr/bin/python3 -m compileall -q -j0 $work/c/lib"

# A 50 MB wheel: one incompressible member, stored members streamed through.
/usr/bin/python3 - "$work/big-1.0-py3-none-any.whl" <<'PY'
import base64, hashlib, os, sys, zipfile
rows = []
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    def add(name, data):
        z.writestr(name, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        rows.append(f"{name},sha256={digest},{len(data)}")
    add("big/__init__.py", b"")
    add("big/blob.bin", os.urandom(50 * 1024 * 1024))
    add("big-1.0.dist-info/METADATA", b"Metadata-Version: 2.1\nName: big\nVersion: 1.0\n")
    add("big-1.0.dist-info/WHEEL", b"Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
    z.writestr("big-1.0.dist-info/RECORD", "\r\n".join(rows + ["big-1.0.dist-info/RECORD,,"]) + "\r\n")
PY
/usr/bin/time -f "%M" -o "$work/rss" "$tool" "$work/big" "$work/big-1.0-py3-none-any.whl"

/usr/bin/python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
def load(f):
    return {r["command"]: r for r in json.load(open(f"{work}/{f}"))["results"]}
def report(what, ours, floor, target):
    # Wall time is what users see; CPU time (user + system) is steadier on a
    # busy machine. Both as ratios to the floor of the same run.
    cpu = lambda r: r["user"] + r["system"]
    print(f"{what}: {ours['mean']*1000:.1f} ms, floor {floor['mean']*1000:.1f} ms, "
          f"ratio {ours['mean']/floor['mean']:.2f}; CPU {cpu(ours)*1000:.1f} ms vs "
          f"{cpu(floor)*1000:.1f} ms, ratio {cpu(ours)/cpu(floor):.2f} (target < {target})")
i = load("install.json")
report("install without compiling", i["skarn"], i["floor"], 1.3)
c = load("compile.json")
step = {k: c["install-compile"][k] - c["install"][k] for k in ("mean", "user", "system")}
report("compile step", step, c["compileall"], 1.3)
rss = int(open(f"{work}/rss").read().split()[-1]) / 1024
print(f"peak RSS for a 50 MB wheel: {rss:.1f} MB (target < 40)")
PY
