import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from corpus import need_corpus  # noqa: E402


@pytest.fixture
def corpus_dir():
    """The corpus of real projects; the test is skipped (or failed) without it."""
    return need_corpus()


@pytest.fixture
def skarn_env(tmp_path):
    """An environment that keeps every test inside its own temporary folder."""
    home = tmp_path / "home"
    for d in ("home", "cache", "config", "data", "tmp", "kairn"):
        (tmp_path / d).mkdir()
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "XDG_CACHE_HOME": str(tmp_path / "cache"),
        "XDG_CONFIG_HOME": str(tmp_path / "config"),
        "XDG_DATA_HOME": str(tmp_path / "data"),
        "XDG_CONFIG_DIRS": str(tmp_path / "config"),
        "TMPDIR": str(tmp_path / "tmp"),
        "PYTHONNOUSERSITE": "1",
        "KAIRN_INSTALL_PATH": str(tmp_path / "kairn"),
        "LC_ALL": "C.UTF-8",
    }
    return env


@pytest.fixture
def run_skarn(skarn_env):
    exe = os.environ["SKARN_BIN"]

    def run(*args, env=None, env_replace=None, cwd=None, input=None, merged=False):
        # merged: standard error into standard output, one stream in the
        # order the lines were written (stderr of the result is then None).
        e = dict(env_replace if env_replace is not None else skarn_env)
        if env:
            e.update(env)
        return subprocess.run([exe, *args], env=e, cwd=cwd, input=input, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT if merged else subprocess.PIPE,
                              text=True, timeout=120)

    return run


@pytest.fixture
def fake_venv(tmp_path):
    """A hard link (or copy) of the executable beside a pyvenv.cfg: a virtual
    environment whose site-packages is on the module search path, so
    development installs need no other child. The system packages stay
    visible: setup-script code needs setuptools."""
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    exe = venv / "bin" / "skarn"
    try:
        os.link(os.environ["SKARN_BIN"], exe)
    except OSError:
        shutil.copy2(os.environ["SKARN_BIN"], exe)
    (venv / "pyvenv.cfg").write_text("home = /usr/bin\ninclude-system-site-packages = true\n")
    return venv
