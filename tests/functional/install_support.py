"""Helpers of the end-to-end install tests: the real-project corpus served on
127.0.0.1, hand-made wheels, and checks of an installed tree."""
import base64
import csv
import hashlib
import http.server
import io
import os
import pathlib
import threading
import zipfile
from functools import partial

import pytest

CORPUS = pathlib.Path(__file__).resolve().parents[2] / ".." / "shared" / "corpus" / "real-dev"

# The projects an install of flask brings, by canonical name.
FLASK_SET = {"flask", "werkzeug", "jinja2", "markupsafe", "itsdangerous", "click"}
REQUESTS_SET = {"requests", "certifi", "charset-normalizer", "idna", "urllib3", "six"}


def corpus_or_skip():
    path = CORPUS.resolve()
    if (path / "simple").is_dir():
        return path
    message = "needs the real-project corpus at ../shared/corpus/real-dev"
    if os.environ.get("SKARN_REQUIRE_CORPUS") == "1":
        pytest.fail(message)
    pytest.skip(message)


class _Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_response(self, code, message=None):
        self.server.requests.append((self.command, self.path, code))
        super().send_response(code, message)

    def end_headers(self):
        # As package indexes do: files may be kept, pages are revalidated by
        # the client's own max-age=0.
        self.send_header("Cache-Control", "max-age=600, public")
        super().end_headers()


class StaticServer:
    """A folder served over HTTP on 127.0.0.1, with a log of (method, path, status)."""

    def __init__(self, root):
        self.httpd = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), partial(_Handler, directory=str(root)))
        self.httpd.requests = []
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]

    @property
    def requests(self):
        return self.httpd.requests

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def canonical(name):
    out, dash = [], False
    for ch in name.lower():
        if ch in "-_.":
            dash = True
            continue
        if dash and out:
            out.append("-")
        dash = False
        out.append(ch)
    return "".join(out)


def record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def make_wheel(folder, name, version, files, requires=(), entry_points=None):
    """A pure wheel with the given files (archive path -> text) and metadata."""
    dist_info = "%s-%s.dist-info" % (name, version)
    members = dict(files)
    metadata = "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version)
    metadata += "".join("Requires-Dist: %s\n" % r for r in requires)
    members[dist_info + "/METADATA"] = metadata
    members[dist_info + "/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\n"
                                     "Tag: py3-none-any\n")
    if entry_points:
        members[dist_info + "/entry_points.txt"] = entry_points
    rows = io.StringIO()
    writer = csv.writer(rows, lineterminator="\n")
    for path, text in members.items():
        data = text.encode()
        writer.writerow([path, record_hash(data), len(data)])
    writer.writerow([dist_info + "/RECORD", "", ""])
    members[dist_info + "/RECORD"] = rows.getvalue()
    path = pathlib.Path(folder) / ("%s-%s-py3-none-any.whl" % (name, version))
    with zipfile.ZipFile(path, "w") as z:
        for member, text in members.items():
            z.writestr(member, text)
    return path


def dist_infos(lib):
    return sorted(p for p in pathlib.Path(lib).iterdir() if p.name.endswith(".dist-info"))


def check_installed(lib, requested, place=None):
    """Checks every .dist-info folder in `lib`: each RECORD row names an
    existing file with its hash and size, INSTALLER says skarn, REQUESTED is
    there exactly for the `requested` projects. `place` maps a record path to
    the file it names (default: relative to `lib`). Returns the installed
    projects by canonical name -> version, and every file the RECORDs name."""
    place = place or (lambda p: pathlib.Path(os.path.normpath(os.path.join(lib, p))))
    found, named = {}, set()
    for info in dist_infos(lib):
        name, version = info.name[:-len(".dist-info")].rsplit("-", 1)
        found[canonical(name)] = version
        assert (info / "INSTALLER").read_bytes() == b"skarn\n", info
        assert (info / "REQUESTED").exists() == (canonical(name) in requested), info
        with open(info / "RECORD", newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        assert rows, info
        for row in rows:
            assert len(row) == 3, row
            path, digest, size = row
            target = place(path)
            named.add(target)
            assert target.is_file(), (info, path)
            if path.endswith(".dist-info/RECORD") or path.endswith(".pyc"):
                # The record itself, and compiled files, carry no hash.
                assert (digest, size) == ("", ""), row
                continue
            data = target.read_bytes()
            assert digest == record_hash(data), (info, path)
            assert size == str(len(data)), (info, path)
    return found, named


def files_below(folder):
    return {p for p in pathlib.Path(folder).rglob("*") if p.is_file() or p.is_symlink()}
