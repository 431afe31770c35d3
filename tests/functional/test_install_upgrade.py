"""Upgrades through `skarn install`: the old version is stashed, restored
exactly when the new one fails half-way, deleted when it succeeds; in a fake
virtual environment (a copy of the executable beside a pyvenv.cfg) and in a
--prefix installation."""
import os
import signal
import subprocess
import time
import zipfile

import pytest


def make_wheel(folder, name, version, members):
    info = f"{name}-{version}.dist-info"
    members = dict(members)
    members[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    members[f"{info}/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\n"
                                "Tag: py3-none-any\n")
    record = "".join(f"{m},,\n" for m in members) + f"{info}/RECORD,,\n"
    path = folder / f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as z:
        for member, data in members.items():
            z.writestr(member, data)
        z.writestr(f"{info}/RECORD", record)
    return path


def snapshot(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            out[os.path.relpath(os.path.join(dirpath, d), root) + "/"] = b""
        for f in filenames:
            p = os.path.join(dirpath, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = fh.read()
    return out


def tilde_entries(root):
    return [os.path.join(d, n) for d, dirs, files in os.walk(root) for n in dirs + files
            if n.startswith("~")]


def require_install(result):
    if "not implemented in this build" in result.stderr:
        pytest.skip("skarn install is not implemented in this build yet")


@pytest.fixture
def wheels(tmp_path):
    folder = tmp_path / "wheels"
    folder.mkdir()
    make_wheel(folder, "demo", "1.0", {"demo/__init__.py": "V = 1\n", "demo/old_only.py": "old\n"})
    return folder


def run_in(skarn_env, exe, wheels, *args, env=None):
    """`skarn install` from the wheels folder only, run by `exe`."""
    e = dict(skarn_env)
    e.update(env or {})
    return subprocess.run([str(exe), "install", "--no-index", "-f", str(wheels), *args], env=e,
                          capture_output=True, text=True, timeout=300)


def site_of(root, name):
    for dirpath, dirnames, _ in os.walk(root):
        for d in dirnames:
            if d.startswith(name + "-") and d.endswith(".dist-info"):
                return dirpath
    raise AssertionError(f"no {name} installed under {root}")


def test_upgrade_in_a_virtual_environment(skarn_env, fake_venv, wheels):
    exe = fake_venv / "bin" / "skarn"
    first = run_in(skarn_env, exe, wheels, "demo==1.0")
    require_install(first)
    assert first.returncode == 0, first.stderr
    site = site_of(fake_venv, "demo")
    assert site.startswith(str(fake_venv))

    make_wheel(wheels, "demo", "2.0", {"demo/__init__.py": "V = 2\n", "demo/new_only.py": "new\n"})
    second = run_in(skarn_env, exe, wheels, "demo==2.0")
    assert second.returncode == 0, second.stderr
    for line in ("Attempting uninstall: demo", "Found existing installation: demo 1.0",
                 "Successfully uninstalled demo-1.0"):
        assert line in second.stdout
    assert not os.path.exists(os.path.join(site, "demo", "old_only.py"))
    assert open(os.path.join(site, "demo", "__init__.py")).read() == "V = 2\n"
    assert not tilde_entries(fake_venv)


def test_failed_upgrade_restores_the_old_version_exactly(skarn_env, fake_venv, wheels):
    exe = fake_venv / "bin" / "skarn"
    first = run_in(skarn_env, exe, wheels, "demo==1.0")
    require_install(first)
    assert first.returncode == 0, first.stderr
    site = site_of(fake_venv, "demo")
    pth = os.path.join(site, "easy-install.pth")
    with open(pth, "wb") as f:
        f.write(b"import sys\r\n./other.egg")
    before = snapshot(fake_venv)

    # Its modules go in, then a data member names no scheme folder.
    make_wheel(wheels, "demo", "2.0", {"demo/__init__.py": "V = 2\n", "newtop/__init__.py": "",
                                       "demo-2.0.data/nonsense/x.txt": "x"})
    failed = run_in(skarn_env, exe, wheels, "demo==2.0")
    assert failed.returncode == 1
    assert "Rolling back uninstall of demo" in failed.stdout
    assert snapshot(fake_venv) == before
    assert not tilde_entries(fake_venv)


SLOW_SETUP = """\
import os, sys, time
from setuptools import setup
if "bdist_wheel" in sys.argv:
    raise SystemExit("no wheels here")
if "install" in sys.argv:
    with open(%r + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(%r + ".tmp", %r)
    time.sleep(120)
setup(name="demo", version="2.0", packages=["demo"])
"""


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("signalled", ["process group", "skarn alone"])
def test_interrupted_setup_script_upgrade_puts_the_old_version_back(skarn_env, fake_venv, wheels,
                                                                   tmp_path, signalled):
    exe = fake_venv / "bin" / "skarn"
    first = run_in(skarn_env, exe, wheels, "demo==1.0")
    require_install(first)
    assert first.returncode == 0, first.stderr
    before = snapshot(fake_venv)

    project = tmp_path / "demo-src"
    (project / "demo").mkdir(parents=True)
    (project / "demo" / "__init__.py").write_text("V = 2\n")
    started = str(tmp_path / "started")
    (project / "setup.py").write_text(SLOW_SETUP % (started, started, started))
    # Its own session: a Ctrl-C on a terminal reaches the whole foreground
    # group, the setup script included; a caller may signal skarn alone.
    proc = subprocess.Popen([str(exe), "install", "--no-index", str(project)], env=skarn_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    child = None
    try:
        deadline = time.monotonic() + 120
        while not os.path.exists(started):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "setup.py install never started"
            time.sleep(0.05)
        child = int(open(started).read())
        if signalled == "process group":
            os.killpg(proc.pid, signal.SIGINT)
        else:
            os.kill(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if child and running(child):
            os.kill(child, signal.SIGKILL)
    assert proc.returncode == 1, err
    assert err.endswith("ERROR: Operation cancelled by user\n"), err
    assert "Rolling back uninstall of demo" in out
    assert not running(child)  # stopped before anything was put back
    assert snapshot(fake_venv) == before
    assert not tilde_entries(fake_venv)
    assert not [n for n in os.listdir(skarn_env["TMPDIR"]) if "uninstall" in n]


def test_upgrade_in_a_prefix(skarn_env, wheels, tmp_path):
    prefix = tmp_path / "prefix"
    exe = os.environ["SKARN_BIN"]
    first = run_in(skarn_env, exe, wheels, "--prefix", str(prefix), "demo==1.0")
    require_install(first)
    assert first.returncode == 0, first.stderr
    site = site_of(prefix, "demo")

    make_wheel(wheels, "demo", "2.0", {"demo/__init__.py": "V = 2\n"})
    # The old version is seen through the module search path.
    second = run_in(skarn_env, exe, wheels, "--prefix", str(prefix), "demo==2.0",
                    env={"PYTHONPATH": site})
    assert second.returncode == 0, second.stderr
    assert "Successfully uninstalled demo-1.0" in second.stdout
    assert not os.path.exists(os.path.join(site, "demo-1.0.dist-info"))
    assert not os.path.exists(os.path.join(site, "demo", "old_only.py"))
    assert not tilde_entries(prefix)


def test_editable_reinstall_replaces_the_development_link(skarn_env, fake_venv, tmp_path):
    exe = fake_venv / "bin" / "skarn"
    project = tmp_path / "devproj"
    project.mkdir()
    (project / "setup.py").write_text(
        "from setuptools import setup\n"
        "setup(name='devproj', version='0.1', py_modules=['devmod'],\n"
        "      entry_points={'console_scripts': ['devtool=devmod:main']})\n")
    (project / "devmod.py").write_text("def main(): print('hi')\n")
    e = dict(skarn_env)
    first = subprocess.run([str(exe), "install", "--no-index", "-e", str(project)], env=e,
                           capture_output=True, text=True, timeout=300)
    require_install(first)
    assert first.returncode == 0, first.stderr
    assert "Running setup.py develop for devproj" in first.stdout
    site = [d for d, _, files in os.walk(fake_venv) if "devproj.egg-link" in files][0]

    again = subprocess.run([str(exe), "install", "--no-index", "--force-reinstall", "-e",
                            str(project)], env=e, capture_output=True, text=True, timeout=300)
    assert again.returncode == 0, again.stderr
    assert "Uninstalling devproj-0.1:" in again.stdout
    with open(os.path.join(site, "easy-install.pth")) as f:
        assert f.read().splitlines().count(os.path.realpath(project)) == 1
    assert os.path.exists(fake_venv / "bin" / "devtool")
    assert not tilde_entries(fake_venv)


@pytest.mark.parametrize("form", ["command line", "requirements file"])
def test_editable_with_root_is_refused_before_anything_is_written(skarn_env, fake_venv, tmp_path,
                                                                  form):
    # The develop command takes no root: it would write into the
    # environment's own site folder and scripts.
    project = tmp_path / "devproj"
    project.mkdir()
    (project / "setup.py").write_text(
        "from setuptools import setup\n"
        "setup(name='devproj', version='0.1', py_modules=['devmod'])\n")
    (project / "devmod.py").write_text("")
    reqs = tmp_path / "reqs.txt"
    reqs.write_text("-e %s\n" % project)
    given = ["-e", str(project)] if form == "command line" else ["-r", str(reqs)]
    before = snapshot(fake_venv)
    r = subprocess.run([str(fake_venv / "bin" / "skarn"), "install", "--no-index", *given,
                        "--root", str(tmp_path / "r")], env=dict(skarn_env),
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 1
    assert r.stderr.endswith("ERROR: Can not combine '--editable' and '--root'\n"), r.stderr
    assert not (tmp_path / "r").exists()
    assert snapshot(fake_venv) == before


def test_install_through_a_linked_executable_lands_in_its_environment(skarn_env, tmp_path,
                                                                     wheels):
    """A virtual environment whose bin/skarn is a symbolic link to the
    executable: an install with no location option goes into it.
    --require-virtualenv keeps a run that misses the environment from
    writing anywhere else."""
    venv = tmp_path / "linked-venv"
    (venv / "bin").mkdir(parents=True)
    exe = venv / "bin" / "skarn"
    exe.symlink_to(os.environ["SKARN_BIN"])
    (venv / "pyvenv.cfg").write_text("home = /usr/bin\ninclude-system-site-packages = true\n")
    result = run_in(skarn_env, exe, wheels, "--require-virtualenv", "demo==1.0")
    require_install(result)
    assert result.returncode == 0, result.stderr
    site = site_of(venv, "demo")
    assert site.startswith(str(venv) + os.sep)
    assert open(os.path.join(site, "demo", "__init__.py")).read() == "V = 1\n"
