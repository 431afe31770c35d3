"""The certificate bundle of HTTPS requests: the bundle the user names
(--cert, the `cert` key of a configuration file, SKARN_CERT) against the one
CURL_CA_BUNDLE names, over a loopback HTTPS server signed by a test CA."""
import pathlib
import subprocess

import pytest

from install_support import make_wheel

SERVER = pathlib.Path(__file__).resolve().parents[1] / "support" / "http_server.py"


def make_ca(folder):
    subprocess.run(["/usr/bin/python3", str(SERVER), "--make-ca", str(folder)], check=True,
                   capture_output=True, timeout=60)
    return folder / "ca.pem"


@pytest.fixture(scope="module")
def https(tmp_path_factory):
    """(wheel URL, the server's CA, another CA that did not sign it)."""
    top = tmp_path_factory.mktemp("https")
    ca = make_ca(top / "ca")
    other = make_ca(top / "other")
    root = top / "root"
    root.mkdir()
    wheel = make_wheel(root, "signed", "1.0", {"signed/__init__.py": ""})
    server = subprocess.Popen(
        ["/usr/bin/python3", str(SERVER), "--log", str(top / "log"), "--root", str(root),
         "--tls", str(top / "ca" / "server.pem"), str(top / "ca" / "server.key")],
        stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        yield "https://127.0.0.1:%d/files/%s" % (port, wheel.name), ca, other
    finally:
        server.terminate()
        server.wait(timeout=10)


@pytest.mark.parametrize("way", ["option", "configuration file", "variable"])
def test_the_users_bundle_outranks_the_environments(run_skarn, https, tmp_path, way):
    url, ca, other = https
    args, env = [], {"CURL_CA_BUNDLE": str(other)}
    if way == "option":
        args = ["--cert", str(ca)]
    elif way == "configuration file":
        conf = tmp_path / "skarn.conf"
        conf.write_text("[global]\ncert = %s\n" % ca)
        env["SKARN_CONFIG_FILE"] = str(conf)
    else:
        env["SKARN_CERT"] = str(ca)
    target = tmp_path / "t"
    r = run_skarn("install", "--disable-skarn-version-check", "--no-index", "--target",
                  str(target), *args, url, env=env)
    assert r.returncode == 0, r.stderr
    assert (target / "signed" / "__init__.py").is_file()


@pytest.mark.parametrize("env_bundle, installs", [("ca", True), ("other", False)])
def test_the_environments_bundle_replaces_the_default(run_skarn, https, tmp_path, env_bundle,
                                                      installs):
    url, ca, other = https
    target = tmp_path / "t"
    r = run_skarn("install", "--disable-skarn-version-check", "--no-index", "--retries", "0",
                  "--target", str(target), url,
                  env={"CURL_CA_BUNDLE": str(ca if env_bundle == "ca" else other)})
    assert (r.returncode == 0) == installs, r.stderr
    assert (target / "signed" / "__init__.py").is_file() == installs
    if not installs:
        assert "certificate" in r.stderr, r.stderr
