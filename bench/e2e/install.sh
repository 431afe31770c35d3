#!/usr/bin/env bash
# Installing every project of the real-project corpus served on 127.0.0.1
# into an empty --target, beside the floor measured in the same run: one curl
# process fetching the same index pages (and, cold, the same wheels) plus
# bsdtar extracting the same wheels. Measured: the default install (with
# byte-compilation) and --no-compile with a warm cache, --no-compile with a
# cold one, the compile phase (default less --no-compile) against
# /usr/bin/python3 -m compileall -q -j0 over the same installed files, and
# the peak resident memory of the default install, main process and
# compile workers apart.
set -euo pipefail
skarn=$(realpath "${1:?path to skarn}")
corpus=$(realpath -m "${CORPUS:-$(dirname "$0")/../../../shared/corpus/real-dev}")
# Only beside the repository: without it this benchmark is skipped, and
# bench/run goes on with the others.
if [ ! -d "$corpus/simple" ]; then
  echo "install.sh: needs the corpus at $corpus; skipped"
  exit 0
fi
projects=$(cd "$corpus/simple" && for d in */; do echo "${d%/}"; done)
wheels=$(cd "$corpus/files" && ls ./*.whl | sed 's|^\./||')

work=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
/usr/bin/python3 - "$corpus" > "$work/port" <<'PY' &
import functools, http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def end_headers(self):  # as package indexes send it
        self.send_header("Cache-Control", "max-age=600, public")
        super().end_headers()
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                        functools.partial(Handler, directory=sys.argv[1]))
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
PY
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")"

export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
       TMPDIR="$work/tmp" PYTHONNOUSERSITE=1 KAIRN_INSTALL_PATH="$work/kairn"
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$TMPDIR" "$KAIRN_INSTALL_PATH"

pages=""; for p in $projects; do pages="$pages $url/simple/$p/"; done
files=""; for w in $wheels; do files="$files $url/files/$w"; done
local_wheels=""; for w in $wheels; do local_wheels="$local_wheels $corpus/files/$w"; done
cat > "$work/floor-warm" <<SH
rm -rf "$work/floor"; mkdir -p "$work/floor"
curl -s -o /dev/null $pages
for w in $local_wheels; do bsdtar -xf "\$w" -C "$work/floor"; done
SH
cat > "$work/floor-cold" <<SH
rm -rf "$work/floor" "$work/dl"; mkdir -p "$work/floor" "$work/dl"
curl -s -o /dev/null $pages
(cd "$work/dl" && curl -s --remote-name-all $files)
for w in "$work"/dl/*.whl; do bsdtar -xf "\$w" -C "$work/floor"; done
SH
base="$skarn install -q --trusted-host 127.0.0.1 -i $url/simple/"
install="$base --target $work/t $(echo $projects)"
install_nc="$base --no-compile --target $work/t $(echo $projects)"
$install_nc  # warms the cache
# The user agent waits for `rustc --version`, a program outside the installer
# whose own time (a rustup proxy with no toolchain, a few milliseconds once it
# is not asked for a backtrace) lies on the path to the first request: the
# same install is also measured with every folder that holds a rustc left off
# PATH, to show the installer's own.
no_rustc_path=$(IFS=:; for d in $PATH; do [ -x "$d/rustc" ] || printf '%s:' "$d"; done)
no_rustc_path=${no_rustc_path%:}
hyperfine -N --warmup 2 --runs 15 --export-json "$work/warm.json" \
  --prepare "rm -rf $work/t" -n floor-warm "bash $work/floor-warm" \
  -n skarn-warm "$install" -n skarn-warm-no-compile "$install_nc" \
  -n skarn-warm-no-compile-no-rustc "env PATH=$no_rustc_path $install_nc"
hyperfine -N --warmup 1 --runs 10 --export-json "$work/cold.json" \
  --prepare "rm -rf $work/t $work/cache" -n floor-cold "bash $work/floor-cold" \
  -n skarn-cold-no-compile "$install_nc"
# The same files the default install compiles, laid out as it lays them.
hyperfine -N --warmup 2 --runs 15 --export-json "$work/compileall.json" \
  --prepare "sh -c 'rm -rf $work/t && $install_nc'" \
  -n compileall "/usr/bin/python3 -m compileall -q -j0 $work/t"

rm -rf "$work/t"
/usr/bin/python3 - "$work" "$install" <<'PY'
import json, os, shlex, subprocess, sys, time
work, install = sys.argv[1], sys.argv[2]

def tree(root):
    # The process and every descendant, by their parent links.
    kids = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        kids.setdefault(ppid, []).append(int(pid))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo += kids.get(pid, [])
    return out

def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""

def megabytes(pid, table, key):
    # One "Key: N kB" line of a /proc table of the process, in MB.
    try:
        with open(f"/proc/{pid}/{table}") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None

# Peak resident memory of each process, sampled until it ends: the main
# process's own high-water mark, and the largest of its compile workers
# (whose pages are mostly shared with the main process they were forked from:
# their proportional share is given too).
p = subprocess.Popen(shlex.split(install))
peaks, shares = {}, {}
while p.poll() is None:
    # The compile workers are copies of the main process; other children
    # (version probes) are not counted.
    for pid in tree(p.pid):
        if pid != p.pid and comm(pid) != comm(p.pid):
            continue
        hwm = megabytes(pid, "status", "VmHWM")
        if hwm is not None:
            peaks[pid] = max(peaks.get(pid, 0), hwm)
        if pid != p.pid:
            pss = megabytes(pid, "smaps_rollup", "Pss")
            if pss is not None:
                shares[pid] = max(shares.get(pid, 0), pss)
    time.sleep(0.002)
main_rss = peaks.pop(p.pid, 0)
workers = sorted(peaks.values())

def results(name):
    # Medians: other work on a shared machine comes in bursts.
    return {r["command"]: r["median"] for r in json.load(open(f"{work}/{name}.json"))["results"]}
warm, cold, ca = results("warm"), results("cold"), results("compileall")
def line(what, ours, floor, limit):
    print(f"{what}: {ours*1000:.0f} ms against {floor*1000:.0f} ms, ratio {ours/floor:.2f} "
          f"(target < {limit})")
line("warm default install / floor", warm["skarn-warm"], warm["floor-warm"], 2.5)
line("warm --no-compile / floor", warm["skarn-warm-no-compile"], warm["floor-warm"], 1.3)
line("  the same, no rustc on PATH", warm["skarn-warm-no-compile-no-rustc"], warm["floor-warm"], 1.3)
line("cold --no-compile / floor", cold["skarn-cold-no-compile"], cold["floor-cold"], 1.5)
line("compile phase / compileall -j0", warm["skarn-warm"] - warm["skarn-warm-no-compile"],
     ca["compileall"], 1.3)
print(f"peak RSS of the default install: main {main_rss:.1f} MB (target <= 60), "
      f"{len(workers)} compile workers, largest {max(workers, default=0):.1f} MB, "
      f"proportional share at most {max(shares.values(), default=0):.1f} MB each")
PY
