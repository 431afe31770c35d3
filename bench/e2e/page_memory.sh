#!/usr/bin/env bash
# Peak resident memory of `skarn install` reading one very large project page
# from 127.0.0.1, against the target of 6x the page's size plus 60 MB:
#   worst:  2,000,000 anchors (about 100 MB), every one a source archive of
#           the project, so every link becomes a candidate;
#   mixed:  700,000 anchors (about 210 MB) shaped as real project pages are
#           (ten files per version, hashes, Requires-Python, a files host),
#           of which this machine can use three in ten;
#   cached: the mixed page again, now from the HTTP cache once the server
#           confirms it is unchanged.
# Beside them, the same install from a page of ten anchors: what the
# command takes whatever the page.
set -euo pipefail
skarn=$(realpath "${1:?path to skarn}")

work=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

/usr/bin/python3 -B - "$work" "$(dirname "$0")" <<'PY'
import base64, hashlib, os, sys, zipfile
root = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from project_files import file_names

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
    for i, file in enumerate(file_names(name, n - 1)):
        digest = hashlib.sha256(str(i).encode()).hexdigest()
        yield (f'<a href="https://files.example.org/packages/{digest[:2]}/{digest[2:4]}/{digest[4:]}/'
               f'{file}#sha256={digest}" data-requires-python="&gt;=3.7">{file}</a><br/>\n')
    yield f'<a href="/files/{top}">{top}</a>\n'

page("small", worst("small", 10))
page("worst", worst("worst", 2000000))
page("mixed", mixed("mixed", 700000))
PY

. "$(dirname "$0")/serve_folder.sh"
serve_folder "$work" etag
url="http://127.0.0.1:$port/simple/"

export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
       TMPDIR="$work/tmp" PYTHONNOUSERSITE=1 KAIRN_INSTALL_PATH="$work/kairn"
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$TMPDIR" "$KAIRN_INSTALL_PATH"

# Responses from a host that is not trusted are never cached: the mixed page
# is read once more from a trusted host to fill the cache, then measured.
for run in small worst mixed warm cached; do
  name=$run trust=()
  case $run in warm | cached) name=mixed trust=(--trusted-host 127.0.0.1) ;; esac
  rm -rf "$work/t"
  /usr/bin/time -f "%M %e" -o "$work/$run.time" \
    "$skarn" install -q --no-compile --disable-skarn-version-check -i "$url" "${trust[@]}" \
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
for name, page in (("worst", "worst"), ("mixed", "mixed"), ("cached", "mixed")):
    size = os.path.getsize(f"{work}/simple/{page}/index.html") / 1e6
    rss, seconds = run(name)
    print(f"{name:6} page: {size:6.1f} MB, peak RSS {rss:6.0f} MB = {(rss - 60) / size:4.1f}x "
          f"the page + 60 MB (target < 6x), {seconds:.1f} s")
PY
