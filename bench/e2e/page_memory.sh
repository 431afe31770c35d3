#!/usr/bin/env bash
# Peak resident memory of `skarn install` reading one very large project page
# from 127.0.0.1, against the target of 6x the page's size plus 60 MB:
#   worst:  2,000,000 anchors (about 100 MB), every one a source archive of
#           the project, so every link becomes a candidate;
#   mixed:  700,000 anchors (about 210 MB) shaped as real project pages are
#           (ten files per version, hashes, Requires-Python, a files host),
#           of which this machine can use three in ten.
# Beside them, the same install from a page of ten anchors: what the
# command takes whatever the page.
set -euo pipefail
skarn=$(realpath "${1:?path to skarn}")

work=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

/usr/bin/python3 - "$work" <<'PY'
import base64, hashlib, os, sys, zipfile
root = sys.argv[1]
plats = ["cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64",
         "cp311-cp311-manylinux_2_17_aarch64.manylinux2014_aarch64",
         "cp311-cp311-musllinux_1_1_x86_64", "cp311-cp311-win_amd64",
         "cp311-cp311-macosx_10_9_x86_64",
         "cp310-cp310-manylinux_2_17_x86_64.manylinux2014_x86_64",
         "cp39-cp39-manylinux_2_17_x86_64.manylinux2014_x86_64", "cp38-cp38-win32",
         "py3-none-any"]

def wheel(name, version):
    """The one file of each page that is installed: the newest, a real wheel."""
    os.makedirs(f"{root}/files", exist_ok=True)
    filename = f"{name}-{version}-py3-none-any.whl"
    info = f"{name}-{version}.dist-info"
    files = {f"{name}/__init__.py": b"",
             f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode(),
             f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: bench\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    record = ""
    with zipfile.ZipFile(f"{root}/files/{filename}", "w") as z:
        for path, data in files.items():
            z.writestr(path, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record += f"{path},sha256={digest},{len(data)}\n"
        z.writestr(f"{info}/RECORD", record + f"{info}/RECORD,,\n")
    return filename

def page(name, lines):
    os.makedirs(f"{root}/simple/{name}", exist_ok=True)
    with open(f"{root}/simple/{name}/index.html", "w") as f:
        f.write("<!DOCTYPE html><html><body>\n")
        f.writelines(lines)
        f.write("</body></html>\n")

def worst(name, n):
    top = wheel(name, f"1.{n}")
    yield f'<a href="/files/{top}">{n}</a>\n'
    for i in range(n - 1):
        yield f'<a href="/files/{name}-1.{i}.tar.gz">{i}</a>\n'

def mixed(name, n):
    top = wheel(name, "9999.0")
    for i in range(n - 1):
        v = i // 10
        version = f"{v // 100}.{v % 100 // 10}.{v % 10}"
        file = (f"{name}-{version}.tar.gz" if i % 10 == 0
                else f"{name}-{version}-{plats[i % 10 - 1]}.whl")
        digest = hashlib.sha256(str(i).encode()).hexdigest()
        yield (f'<a href="https://files.example.org/packages/{digest[:2]}/{digest[2:4]}/{digest[4:]}/'
               f'{file}#sha256={digest}" data-requires-python="&gt;=3.7">{file}</a><br/>\n')
    yield f'<a href="/files/{top}">{top}</a>\n'

page("small", worst("small", 10))
page("worst", worst("worst", 2000000))
page("mixed", mixed("mixed", 700000))
PY

/usr/bin/python3 - "$work" > "$work/port" <<'PY' &
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=sys.argv[1])
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
PY
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")/simple/"

export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
       TMPDIR="$work/tmp" PYTHONNOUSERSITE=1 KAIRN_INSTALL_PATH="$work/kairn"
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$TMPDIR" "$KAIRN_INSTALL_PATH"

for name in small worst mixed; do
  rm -rf "$work/t"
  /usr/bin/time -f "%M %e" -o "$work/$name.time" \
    "$skarn" install -q --no-compile --disable-skarn-version-check -i "$url" \
    --target "$work/t" "$name" >/dev/null 2>&1
  [ -d "$work/t/$name" ] || { echo "page_memory.sh: $name was not installed" >&2; exit 1; }
done
/usr/bin/python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
def run(name):
    kb, seconds = open(f"{work}/{name}.time").read().split()
    return int(kb) / 1024, float(seconds)
base, _ = run("small")
print(f"small page: peak RSS {base:6.0f} MB")
for name in ("worst", "mixed"):
    size = os.path.getsize(f"{work}/simple/{name}/index.html") / 1e6
    rss, seconds = run(name)
    print(f"{name:5} page: {size:6.1f} MB, peak RSS {rss:6.0f} MB = {(rss - 60) / size:4.1f}x "
          f"the page + 60 MB (target < 6x), {seconds:.1f} s")
PY
