#!/usr/bin/env bash
# Installing flask and its dependencies from the real-project corpus served on
# 127.0.0.1 into an empty --target with --no-compile, warm and cold cache,
# beside the floor measured in the same run: curl of the same index pages
# (and, cold, of the same wheels) plus bsdtar extracting the same wheels.
# Prints the ratios and skarn's peak resident memory.
set -euo pipefail
skarn=$(realpath "${1:?path to skarn}")
corpus=$(realpath -m "${CORPUS:-$(dirname "$0")/../../../shared/corpus/real-dev}")
# Only beside the repository: without it this benchmark is skipped, and
# bench/run goes on with the others.
if [ ! -d "$corpus/simple" ]; then
  echo "install.sh: needs the corpus at $corpus; skipped"
  exit 0
fi
projects="flask werkzeug jinja2 markupsafe itsdangerous click"
wheels="flask-2.2.2-py3-none-any.whl werkzeug-2.2.2-py3-none-any.whl jinja2-3.1.2-py3-none-any.whl
markupsafe-2.1.2-cp311-cp311-linux_x86_64.whl itsdangerous-2.1.2-py3-none-any.whl
click-8.1.3-py3-none-any.whl"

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

export RUST_BACKTRACE=0 HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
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
install="$skarn install -q --no-compile --trusted-host 127.0.0.1 -i $url/simple/ --target $work/t flask"
$install  # warms the cache
hyperfine -N --warmup 2 --runs 15 --export-json "$work/warm.json" \
  --prepare "rm -rf $work/t" -n floor-warm "bash $work/floor-warm" -n skarn-warm "$install"
hyperfine -N --warmup 1 --runs 10 --export-json "$work/cold.json" \
  --prepare "rm -rf $work/t $work/cache" -n floor-cold "bash $work/floor-cold" -n skarn-cold "$install"

rm -rf "$work/t"
/usr/bin/python3 - "$work" "$install" <<'PY'
import json, resource, shlex, subprocess, sys
work, install = sys.argv[1], sys.argv[2]
subprocess.run(shlex.split(install), check=True)
rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
def means(name):
    r = json.load(open("%s/%s.json" % (work, name)))["results"]
    return r[0]["mean"], r[1]["mean"]
for name, limit in (("warm", 2.0), ("cold", 1.5)):
    floor, skarn = means(name)
    print("%s: floor %.3f s, skarn %.3f s, ratio %.2f (target < %.1f)" %
          (name, floor, skarn, skarn / floor, limit))
print("peak RSS of a warm install: %.1f MB (target < 80)" % rss)
PY
