"""Outside input that never ends (a server that keeps sending, /dev/zero) or
is far too long is refused at a fixed bound, before it can take the memory."""
import http.server
import threading
import time

import pytest

MIB = 1 << 20


class _EndlessHandler(http.server.BaseHTTPRequestHandler):
    """Answers every GET with a chunked body that goes on until the client
    hangs up. A cap in time and bytes, far past every bound under test, keeps
    a client that does not stop from taking the machine with it."""

    protocol_version = "HTTP/1.1"
    CAP_BYTES = 1024 * MIB
    CAP_SECONDS = 60

    def log_message(self, *args):
        pass

    def do_GET(self):
        page = self.path.startswith("/simple/")
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if page else "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        block = (b"<p>filler</p>\n" if page else b"six\n") * (MIB // 16)
        chunk = b"%x\r\n%s\r\n" % (len(block), block)
        sent, start = 0, time.monotonic()
        try:
            while sent < self.CAP_BYTES and time.monotonic() - start < self.CAP_SECONDS:
                self.wfile.write(chunk)
                sent += len(block)
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True


@pytest.fixture
def endless():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _EndlessHandler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield "http://127.0.0.1:%d" % httpd.server_address[1]
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture
def sparse_config(tmp_path):
    """A configuration file one byte past the bound, without the disk it names."""
    path = tmp_path / "big.conf"
    with open(path, "wb") as f:
        f.truncate(64 * MIB + 1)
    return path


@pytest.mark.parametrize("source", ["dev-zero-requirements", "endless-requirements",
                                    "dev-zero-config", "sparse-config"])
def test_requirements_and_configuration_past_the_bound(run_skarn, endless, sparse_config,
                                                       tmp_path, source):
    args, env, message = {
        "dev-zero-requirements": (
            ["-r", "/dev/zero"], {},
            "Could not read requirements file /dev/zero: it is larger than 64 MiB"),
        "endless-requirements": (
            ["-r", endless + "/reqs.txt"], {},
            "Could not read requirements file %s/reqs.txt: it is larger than 64 MiB" % endless),
        "dev-zero-config": (
            ["six"], {"SKARN_CONFIG_FILE": "/dev/zero"},
            "Configuration file /dev/zero is larger than 64 MiB."),
        "sparse-config": (
            ["six"], {"SKARN_CONFIG_FILE": str(sparse_config)},
            "Configuration file %s is larger than 64 MiB." % sparse_config),
    }[source]
    r = run_skarn("install", "--no-index", "--target", str(tmp_path / "t"), *args, env=env)
    assert r.returncode == 1, r.stderr
    assert message in r.stderr
    assert "bad_alloc" not in r.stderr and "Exception" not in r.stderr


def test_index_page_past_the_bound_is_skipped(run_skarn, endless, tmp_path):
    """A page is one of many sources: past the bound it is skipped with its
    reason, and the run goes on as for a page that could not be fetched."""
    r = run_skarn("install", "-i", endless + "/simple/", "--target", str(tmp_path / "t"), "six")
    assert r.returncode == 1, r.stderr
    output = r.stdout + r.stderr
    assert ("Skipping page %s/simple/six/ because it is larger than 256 MiB." % endless) in output
    assert "No matching distribution found for six" in output
