"""An install killed at any moment never leaves a distribution that looks
installed but is not: the next run either installs it or finds it complete."""
import os
import random
import shutil
import signal
import subprocess
import time

from install_support import check_installed, make_wheel

KILLS = 100       # at most this many killed runs ...
DEADLINE = 25.0   # ... within this many seconds


def big_wheel(folder):
    """Enough members, data files and wrappers that a kill lands anywhere."""
    files = {"demo/__init__.py": "from demo.mod0 import value\n"}
    for i in range(150):
        files["demo/mod%d.py" % i] = "def value():\n    return %d\n" % i + "# pad\n" * 40
    for i in range(20):
        files["demo-1.0.data/data/share/demo/d%d.txt" % i] = "data %d\n" % i
    files["demo-1.0.data/scripts/demo-tool"] = "#!python\nprint('tool')\n"
    return make_wheel(folder, "demo", "1.0", files,
                      entry_points="[console_scripts]\ndemo = demo:value\n")


def site_packages(venv):
    lib = venv / "lib"
    if not lib.is_dir():
        return None
    for version in lib.iterdir():
        site = version / "site-packages"
        if site.is_dir():
            return site
    return None


def test_a_killed_install_is_installed_or_absent_on_the_next_run(skarn_env, fake_venv,
                                                                 tmp_path):
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    big_wheel(wheels)
    exe = str(fake_venv / "bin" / "skarn")
    command = [exe, "install", "--no-index", "-f", str(wheels), "demo"]

    def reset():
        for name in ("lib", "share"):
            shutil.rmtree(fake_venv / name, ignore_errors=True)
        for entry in (fake_venv / "bin").iterdir():
            if entry.name != "skarn":
                entry.unlink()

    def run():
        return subprocess.run(command, env=skarn_env, capture_output=True, text=True,
                              timeout=120)

    start = time.monotonic()
    whole = run()
    assert whole.returncode == 0, whole.stderr
    assert "Successfully installed demo-1.0" in whole.stdout
    full = time.monotonic() - start
    reset()

    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    outcomes = {"installed": 0, "complete": 0}
    deadline = time.monotonic() + DEADLINE
    for attempt in range(KILLS):
        if time.monotonic() > deadline:
            break
        delay = rng.uniform(0, full * 1.1)
        child = subprocess.Popen(command, env=skarn_env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        time.sleep(delay)
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.wait()
        where = "seed %d, kill %d after %.3f s" % (seed, attempt, delay)

        # Whatever the reader would take for installed is complete.
        site = site_packages(fake_venv)
        if site is not None:
            check_installed(site, {"demo"})

        after = run()
        assert after.returncode == 0, (where, after.stderr)
        if "Successfully installed demo-1.0" in after.stdout:
            outcomes["installed"] += 1
        else:
            assert "Requirement already satisfied: demo" in after.stdout, (where, after.stdout)
            outcomes["complete"] += 1
        site = site_packages(fake_venv)
        found, _ = check_installed(site, {"demo"})
        assert found == {"demo": "1.0"}, where
        assert not [p for p in site.iterdir() if p.name.endswith(".skarn-partial")], where
        reset()
    assert sum(outcomes.values()) >= 5, outcomes
