import os
import re
import subprocess
import textwrap

import pytest

LOG_LINE = re.compile(r"^\d+ skarn_installer:\d+ (.*)$")


def entry_lines(stdout):
    """The entry's own log lines, without their process and line prefix."""
    return [m.group(1) for m in map(LOG_LINE.match, stdout.splitlines()) if m]


def other_lines(stdout):
    return [line for line in stdout.splitlines() if not LOG_LINE.match(line)]


SETUP_PY = textwrap.dedent("""\
    import os
    import sys

    def where():
        # A function that reads a top-level import: only works when the
        # code runs in one namespace, as the interpreter's -c does.
        return os.getcwd()

    print("cwd=" + where())
    print("argv=" + repr(sys.argv))
    print("path0=" + sys.path[0])
    print("name=" + __name__)
    """)


def shim(setup_py):
    """The setup-script code the installer gives its own executable."""
    return (
        "import io, os, sys, setuptools, tokenize; sys.argv[0] = {0!r}; __file__={0!r};"
        "f = getattr(tokenize, 'open', open)(__file__) if os.path.exists(__file__) "
        "else io.StringIO('from setuptools import setup; setup()');"
        "code = f.read().replace('\\r\\n', '\\n');f.close();"
        "exec(compile(code, __file__, 'exec'))".format(str(setup_py))
    )


@pytest.fixture(params=["proj", "it's", "back\\slash"])
def project(tmp_path, request):
    # Quotes and backslashes in the path come back escaped in the shim's
    # literal; the folder must still be found.
    proj = tmp_path / request.param
    proj.mkdir()
    (proj / "setup.py").write_text(SETUP_PY)
    return proj


def test_c_role_runs_the_setup_script_in_its_folder(run_skarn, project, tmp_path):
    r = run_skarn("-u", "-c", shim(project / "setup.py"), "egg_info", "--egg-base", "x",
                  cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert other_lines(r.stdout) == [
        "cwd=" + str(project),
        "argv=" + repr([str(project / "setup.py"), "egg_info", "--egg-base", "x"]),
        "path0=" + str(project),
        "name=__main__",
    ]
    lines = entry_lines(r.stdout)
    assert lines[0].startswith("skarn_installer: sys.argv = [")
    assert lines[1] == "setup_py_dir = " + str(project)
    assert len(lines) == 2  # the DEBUG line of the new argv is dropped


def test_c_role_without_a_setup_script_keeps_the_folder(run_skarn, tmp_path):
    code = "import os, sys; print(os.getcwd()); print(sys.argv)"
    r = run_skarn("-c", code, "a", cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert other_lines(r.stdout) == [str(tmp_path), "['setup.py', 'a']"]
    assert "setup_py_dir = None" in entry_lines(r.stdout)


@pytest.mark.parametrize("code, status, stderr", [
    ("pass", 0, ""),
    ("raise SystemExit", 0, ""),
    ("raise SystemExit(None)", 0, ""),
    ("import sys; sys.exit(3)", 3, ""),
    ("import sys; sys.exit('bye')", 1, "bye\n"),
    ("import sys; sys.stderr.write('so long, '); sys.exit('bye')", 1, "so long, bye\n"),
    ("1/0", 1, "ZeroDivisionError: division by zero\n"),
])
def test_c_role_exit_status(run_skarn, code, status, stderr):
    r = run_skarn("-c", code)
    assert r.returncode == status
    assert r.stderr.endswith(stderr)


def test_c_role_loads_the_build_backend_first(run_skarn):
    r = run_skarn("-c", "import sys; print(sorted(m for m in ('distutils', 'setuptools', 'wheel')"
                        " if m in sys.modules))")
    assert other_lines(r.stdout) == ["['distutils', 'setuptools', 'wheel']"]


def test_c_role_appends_the_kairn_folder_last(run_skarn, skarn_env):
    r = run_skarn("-c", "import sys; print(sys.path[-1])")
    assert other_lines(r.stdout) == [skarn_env["KAIRN_INSTALL_PATH"]]


def test_c_without_code(run_skarn):
    r = run_skarn("-c")
    assert r.returncode == 1
    assert r.stderr == "'-c' requires an argument\n"


@pytest.mark.parametrize("args", [[], ["-u"]])
def test_no_arguments(run_skarn, args):
    r = run_skarn(*args)
    assert r.returncode == 1
    assert r.stderr.strip()


def test_missing_kairn_install_path(run_skarn, skarn_env):
    env = dict(skarn_env)
    del env["KAIRN_INSTALL_PATH"]
    r = run_skarn("-c", "print('ran')", env_replace=env)
    assert r.returncode == 1
    assert "KAIRN_INSTALL_PATH" in r.stderr
    assert other_lines(r.stdout) == []


def test_argv_log_lines_redact_passwords(run_skarn):
    r = run_skarn("--index-url", "https://user:s3cret@example.invalid/simple",
                  "-f", "https://tok3n@example.invalid/x", "nosuchcommand")
    assert "s3cret" not in r.stdout and "tok3n" not in r.stdout
    lines = entry_lines(r.stdout)
    assert lines[0].endswith("'--index-url', 'https://user:****@example.invalid/simple', "
                             "'-f', 'https://****@example.invalid/x', 'nosuchcommand']")
    assert lines[1] == ("calling skarn with ['skarn', '--index-url', "
                        "'https://user:****@example.invalid/simple', '-f', "
                        "'https://****@example.invalid/x', 'nosuchcommand']")


def test_argv_log_lines_redact_every_url_of_an_argument(run_skarn):
    r = run_skarn("--index-url", "https://u:pw1@example.invalid https://v:SECRET2@h2.invalid/b",
                  "--extra-index-url=https://a:pw3@h3.invalid,https://b:pw4@h4.invalid/s",
                  "nosuchcommand")
    for secret in ("pw1", "SECRET2", "pw3", "pw4"):
        assert secret not in r.stdout
    assert [line for line in entry_lines(r.stdout) if line.startswith("calling ")] == [
        "calling skarn with ['skarn', '--index-url', "
        "'https://u:****@example.invalid https://v:****@h2.invalid/b', "
        "'--extra-index-url=https://a:****@h3.invalid,https://b:****@h4.invalid/s', "
        "'nosuchcommand']"]


def test_c_role_ends_like_the_interpreter(run_skarn):
    # Threads the code started are waited for and exit handlers run.
    code = ("import atexit, threading, time\n"
            "atexit.register(lambda: print('exit handler'))\n"
            "threading.Thread(target=lambda: (time.sleep(0.2), print('thread'))).start()\n"
            "print('main')\n")
    r = run_skarn("-c", code)
    assert r.returncode == 0, r.stderr
    assert other_lines(r.stdout) == ["main", "thread", "exit handler"]


VENV_CFG = "home = /usr/bin\ninclude-system-site-packages = true\n"


def linked_layouts(root):
    """Ways to reach the executable, each with the sys.prefix the interpreter
    gives it: (how to run it, working folder, PATH head, expected prefix)."""
    venv = root / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "skarn").symlink_to(os.environ["SKARN_BIN"])
    (venv / "pyvenv.cfg").write_text(VENV_CFG)
    beside = root / "beside"
    (beside / "bin").mkdir(parents=True)
    (beside / "bin" / "skarn").symlink_to(os.environ["SKARN_BIN"])
    (beside / "bin" / "pyvenv.cfg").write_text(VENV_CFG)
    plain = root / "plain" / "bin"
    plain.mkdir(parents=True)
    (plain / "skarn").symlink_to(os.environ["SKARN_BIN"])
    # A link to the environment's link: the environment is looked for beside
    # the name invoked, not beside what it points to.
    outside = root / "outside"
    outside.mkdir()
    (outside / "skarn").symlink_to(venv / "bin" / "skarn")
    return [
        (str(venv / "bin" / "skarn"), root, None, str(venv)),
        ("bin/skarn", venv, None, str(venv)),
        ("skarn", root, str(venv / "bin"), str(venv)),
        (str(beside / "bin" / "skarn"), root, None, str(beside)),
        (str(plain / "skarn"), root, None, "/usr"),
        (str(outside / "skarn"), root, None, "/usr"),
    ]


def test_virtual_environment_is_found_beside_the_name_invoked(skarn_env, tmp_path):
    """The interpreter's sys.prefix, and the installer's own answer to
    "is this a virtual environment" (asked by --require-virtualenv before the
    interpreter is needed), agree for every way of reaching the executable."""
    for exe, cwd, path_head, prefix in linked_layouts(tmp_path):
        env = dict(skarn_env)
        if path_head:
            env["PATH"] = path_head + ":" + env["PATH"]
        facts = subprocess.run(
            [exe, "-c", "import sys; print(sys.prefix); print(sys.base_prefix)"], cwd=cwd,
            env=env, capture_output=True, text=True, timeout=60)
        assert facts.returncode == 0, facts.stderr
        assert facts.stdout.splitlines()[-2:] == [prefix, "/usr"], (exe, facts.stdout)
        check = subprocess.run(
            [exe, "install", "--require-virtualenv", "--no-index", "nothing-here"], cwd=cwd,
            env=env, capture_output=True, text=True, timeout=60)
        in_venv = prefix != "/usr"
        assert (check.returncode != 3) == in_venv, (exe, check.returncode, check.stderr)


@pytest.mark.parametrize("args, starts", [
    (["--version"], False),
    (["help"], False),
    (["install", "--help"], False),
    (["install", "--require-virtualenv", "--no-index", "nothing-here"], False),
    (["-c", "pass"], True),
])
def test_the_interpreter_starts_only_when_it_is_needed(run_skarn, tmp_path, args, starts):
    """The interpreter's start-up imports sitecustomize from PYTHONPATH: the
    file it writes shows whether a command started the interpreter."""
    probe = tmp_path / "probe"
    probe.mkdir()
    marker = tmp_path / "started"
    (probe / "sitecustomize.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    result = run_skarn(*args, env={"PYTHONPATH": str(probe)})
    assert result.returncode in (0, 3), result.stderr
    assert marker.exists() == starts, (args, result.stderr)
