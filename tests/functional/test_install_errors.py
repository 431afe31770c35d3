"""How `skarn install` ends when its inputs are broken: each failure keeps
its kind (an installer error with status 1, or the report of an unexpected
error with status 2), and no line shows a password from a URL."""
import base64
import http.server
import os
import pathlib
import struct
import sys
import threading
import time
import zlib

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import install_support as support  # noqa: E402

USER, PASSWORD = "ruser", "REQPW3"


class _Handler(http.server.BaseHTTPRequestHandler):
    """Misbehaves as the first path component says; the last names a wheel
    of the served folder."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, code, length, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(length))
        self.end_headers()

    def do_GET(self):
        how, _, name = self.path.lstrip("/").partition("/")
        body = (self.server.folder / os.path.basename(name)).read_bytes() \
            if (self.server.folder / os.path.basename(name)).is_file() else b"no such file"
        if how == "auth":
            want = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
            if self.headers.get("Authorization") != want:
                self.head(401, 0, [("WWW-Authenticate", 'Basic realm="t"')])
                return
        elif how == "truncated":
            self.head(200, len(body))
            self.wfile.write(body[: len(body) // 2])
            self.close_connection = True
            return
        elif how.startswith("status"):
            self.head(int(how[len("status"):]), 0)
            return
        elif how == "stall":
            self.head(200, len(body))
            self.wfile.flush()
            time.sleep(3)
        elif how == "loop":
            self.head(302, 0, [("Location", self.path)])
            return
        elif how == "to-file":
            self.head(302, 0, [("Location", "file://" + str(self.server.folder / name))])
            return
        self.head(200, len(body))
        self.wfile.write(body)


@pytest.fixture(scope="module")
def wheels(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wheels")
    support.make_wheel(folder, "evil", "1.0", {"evil/__init__.py": ""})
    support.make_wheel(folder, "baddep", "1.0", {"baddep/__init__.py": ""},
                       requires=["six >>> 1"])
    support.make_wheel(folder, "badep", "1.0", {"badep/__init__.py": ""},
                       entry_points="[console_scripts]\nevil = evil:'x'\n")
    (folder / "liar-1.0-py3-none-any.whl").write_bytes(wheel_with_lying_record())
    return folder


@pytest.fixture(scope="module")
def server(wheels):
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    httpd.daemon_threads = True
    httpd.folder = wheels
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield "http://127.0.0.1:%d" % httpd.server_address[1]
    httpd.shutdown()
    httpd.server_close()


def wheel_with_lying_record():
    """A wheel whose directory record of METADATA says its sizes are in a
    ZIP64 field it does not have."""
    members = [("liar/__init__.py", b""),
               ("liar-1.0.dist-info/METADATA", b"Metadata-Version: 2.1\nName: liar\nVersion: 1.0\n"),
               ("liar-1.0.dist-info/WHEEL", b"Wheel-Version: 1.0\nRoot-Is-Purelib: true\n"),
               ("liar-1.0.dist-info/RECORD", b"")]
    data, directory = b"", b""
    for name, body in members:
        n, crc, at = name.encode(), zlib.crc32(body), len(data)
        size = 0xFFFFFFFF if name.endswith("METADATA") else len(body)
        data += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, len(body),
                            len(body), len(n), 0) + n + body
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0x21, crc,
                                 size, size, len(n), 0, 0, 0, 0, 0, at) + n
    return data + directory + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members),
                                          len(members), len(directory), len(data), 0)


DEEP = "(" * 300 + "python_version > '3'" + ")" * 300


# (label, the requirement or arguments, status, a line of the output)
CASES = [
    # The HTTP client's own failures while downloading a chosen file pass on:
    # unexpected errors.
    ("truncated body", ["evil @ {url}/truncated/evil-1.0-py3-none-any.whl"], 2,
     "ERROR: Exception:\nConnectionError: "),
    ("500 after the retries", ["evil @ {url}/status500/evil-1.0-py3-none-any.whl"], 2,
     "ERROR: Exception:\nRetryError: "),
    ("503 after the retries", ["evil @ {url}/status503/evil-1.0-py3-none-any.whl"], 2,
     "(Caused by ResponseError('too many 503 error responses'))"),
    ("read timeout", ["--timeout", "1", "evil @ {url}/stall/evil-1.0-py3-none-any.whl"], 2,
     "ERROR: Exception:\nReadTimeout: "),
    ("redirect loop", ["evil @ {url}/loop/evil-1.0-py3-none-any.whl"], 2,
     "ERROR: Exception:\nTooManyRedirects: Exceeded 30 redirects."),
    # Never read from the local disk on a server's say-so.
    ("redirect to file://", ["evil @ {url}/to-file/evil-1.0-py3-none-any.whl"], 2,
     "ERROR: Exception:\nInvalidSchema: Refusing to follow the redirect to 'file://"),
    # A marker is read apart from its requirement, by the standards library.
    ("marker nested too deep", ["evil; " + DEEP], 2,
     "ERROR: Exception:\nInvalidMarker: Too many nested parentheses"),
    ("requirements file not UTF-8", ["-r", "{tmp}/bad.txt"], 2,
     "ERROR: Exception:\nUnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 4"),
    # The installer's own refusals.
    ("entry point without a callable", ["{url}/plain/badep-1.0-py3-none-any.whl"], 1,
     "Invalid script entry point: <ExportEntry evil = evil:None []> - A callable suffix is "
     "required."),
    ("invalid Requires-Dist", ["{url}/plain/baddep-1.0-py3-none-any.whl"], 1,
     "ERROR: Invalid requirement: 'six >>> 1'"),
    ("invalid Requires-Dist, legacy resolver",
     ["--use-deprecated=legacy-resolver", "{url}/plain/baddep-1.0-py3-none-any.whl"], 1,
     "ERROR: Invalid requirement: 'six >>> 1'"),
    ("unreadable metadata member", ["{url}/plain/liar-1.0-py3-none-any.whl"], 1,
     "ERROR: liar has an invalid wheel, could not read 'liar-1.0.dist-info/METADATA' file: "
     "BadZipFile('No such file')"),
]


@pytest.mark.parametrize("label,args,status,shown", CASES, ids=[c[0] for c in CASES])
def test_failures_keep_their_kind(run_skarn, server, tmp_path, label, args, status, shown):
    (tmp_path / "bad.txt").write_bytes(b"evil\xff\n")
    r = run_skarn("install", "--disable-skarn-version-check", "--no-index", "--retries", "1",
                  "--target", str(tmp_path / "t"),
                  *[a.format(url=server, tmp=tmp_path) for a in args])
    output = r.stdout + r.stderr
    assert r.returncode == status, output
    assert shown in output, output
    assert ("ERROR: Exception:" in output) == (status == 2), output
    print("\n##", label, "\n", "\n".join(l for l in output.splitlines() if "skarn_installer" not in l)[-400:])


def test_no_password_in_any_line(run_skarn, server, tmp_path):
    url = f"http://{USER}:{PASSWORD}@{server[len('http://'):]}/auth/evil-1.0-py3-none-any.whl"
    (tmp_path / "reqs.txt").write_text(f"evil @ {url}\n")
    # Secrets in capitals: temporary folder names are lower case, and a
    # short lower-case secret can turn up in one of them by chance.
    several = "https://u:SECRET1@h.invalid https://v:SECRET2@h2.invalid/b,https://w:SECRET3@h3.invalid"
    runs = [
        (["evil @ " + url], 0, f"Collecting evil@ http://{USER}:****@"),
        (["-r", str(tmp_path / "reqs.txt")], 0, f"Collecting evil@ http://{USER}:****@"),
        ([several], 2, "Collecting https://u:****@h.invalid https://v:****@h2.invalid/b,"
                       "https://w:****@h3.invalid"),
    ]
    for n, (args, status, shown) in enumerate(runs):
        log = tmp_path / f"log{n}.txt"
        r = run_skarn("install", "--disable-skarn-version-check", "--no-index", "--retries", "0",
                      "--target", str(tmp_path / f"t{n}"), "--log", str(log), *args)
        text = r.stdout + r.stderr + log.read_text()
        assert r.returncode == status, text
        assert shown in r.stdout, text
        for secret in (PASSWORD, "SECRET1", "SECRET2", "SECRET3"):
            assert secret not in text, text
    assert (tmp_path / "t0" / "evil" / "__init__.py").is_file()


def test_a_failed_install_leaves_the_responses_it_stored_whole(run_skarn, skarn_env, tmp_path):
    # Both pages and the wheel are stored on the way; then the dependency has
    # no version and the run ends with status 1: its entries are all on disk,
    # complete, whatever was still being written when the command ended (the
    # last page is large, so that its write is the likeliest to be).
    root = tmp_path / "index"
    (root / "files").mkdir(parents=True)
    wheel = support.make_wheel(root / "files", "demo", "1.0", {"demo/__init__.py": ""},
                               requires=["absent"])
    for project, body in (("demo", '<a href="../../files/%s">%s</a>\n' % ((wheel.name,) * 2)),
                          ("absent", "<!-- %s -->\n" % ("x" * (8 << 20)))):
        (root / "simple" / project).mkdir(parents=True)
        (root / "simple" / project / "index.html").write_text(body)
    server = support.StaticServer(root)
    try:
        r = run_skarn("install", "--disable-skarn-version-check", "--no-compile", "--trusted-host",
                      "127.0.0.1", "-i", server.url + "/simple/", "--target",
                      str(tmp_path / "t"), "demo")
    finally:
        server.close()
    assert r.returncode == 1, r.stderr
    assert "No matching distribution found for absent" in r.stderr
    entries = [p for p in (pathlib.Path(skarn_env["XDG_CACHE_HOME"]) / "skarn" / "http").rglob("*")
               if p.is_file()]
    assert sorted(len(p.name) for p in entries) == [56, 56, 56], entries  # no temporary file
    data = [p.read_bytes() for p in entries]
    assert all(d.startswith(b"cc=4,") for d in data)
    assert sum(wheel.read_bytes() in d for d in data) == 1
