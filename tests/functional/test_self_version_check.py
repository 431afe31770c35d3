"""The weekly self version check, through the executable: an installed skarn
distribution put on the search path, a local index offering a newer one."""
import hashlib
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import install_support as support  # noqa: E402


@pytest.fixture
def world(tmp_path):
    site = tmp_path / "site"
    info = site / "skarn-21.3.1.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: skarn\nVersion: 21.3.1\n")
    (info / "INSTALLER").write_text("skarn\n")
    page = tmp_path / "index" / "simple" / "skarn"
    page.mkdir(parents=True)
    (page / "index.html").write_text(
        '<a href="../../files/skarn-99.0-py3-none-any.whl">skarn-99.0-py3-none-any.whl</a>\n')
    server = support.StaticServer(tmp_path / "index")
    yield site, info, server, tmp_path / "c"
    server.close()


def state_file(cache, prefix="/usr"):
    return cache / "selfcheck" / hashlib.sha224(prefix.encode()).hexdigest()


WARNING = ("WARNING: You are using skarn version 21.3.1; however, version 99.0 is available.\n"
           "You should consider upgrading via the '")


def check(run_skarn, world, *extra):
    site, _, server, cache = world
    return run_skarn("install", "-i", server.url + "/simple/", "--cache-dir", str(cache), *extra,
                     env={"PYTHONPATH": str(site)})


def skarn_page_requests(server):
    return [r for r in server.requests if r[1].startswith("/simple/skarn")]


def test_warns_once_a_week_from_the_stored_answer(run_skarn, world):
    _, _, server, cache = world
    r = check(run_skarn, world)
    assert r.returncode == 1  # no requirement given; the check runs all the same
    assert WARNING in r.stderr
    assert "-m skarn install --upgrade skarn' command." in r.stderr
    text = state_file(cache).read_text()
    state = json.loads(text)
    assert list(state) == ["key", "last_check", "zanth_version"]
    assert (state["key"], state["zanth_version"]) == ("/usr", "99.0")
    assert " " not in text and not text.endswith("\n")
    assert len(skarn_page_requests(server)) == 1

    r = check(run_skarn, world)
    assert WARNING in r.stderr
    assert len(skarn_page_requests(server)) == 1  # answered from the state file


def test_malformed_state_is_ignored_and_rewritten(run_skarn, world):
    _, _, server, cache = world
    state_file(cache).parent.mkdir(parents=True)
    state_file(cache).write_text('{"last_check": "garbage", "zanth_version": 5')
    r = check(run_skarn, world)
    assert WARNING in r.stderr
    assert "Traceback" not in r.stderr
    assert json.loads(state_file(cache).read_text())["zanth_version"] == "99.0"


@pytest.mark.parametrize("extra", [["--no-index"], ["--disable-skarn-version-check"]])
def test_switched_off(run_skarn, world, extra):
    _, _, server, cache = world
    r = check(run_skarn, world, *extra)
    assert "You are using skarn version" not in r.stderr
    assert skarn_page_requests(server) == []
    assert not state_file(cache).exists()


def test_installed_by_another_tool_gives_no_warning(run_skarn, world):
    _, info, server, cache = world
    (info / "INSTALLER").write_text("dpkg\n")
    r = check(run_skarn, world)
    assert "You are using skarn version" not in r.stderr
    assert state_file(cache).exists()
