"""Real projects of the corpus built through the executable's -c role with
the setup-script shim, as the installer's setup-script command lines run
them: egg_info metadata and a wheel from bdist_wheel."""
import email.parser
import os
import pathlib
import re
import tarfile
import zipfile

import pytest

CORPUS = pathlib.Path(__file__).resolve().parents[2] / ".." / "shared" / "corpus" / "real-dev"

# The installer's setup-script shim; both {0!r} are the script path as a literal.
SHIM_TEMPLATE = (
    "import io, os, sys, setuptools, tokenize; sys.argv[0] = {0!r}; __file__={0!r};"
    "f = getattr(tokenize, 'open', open)(__file__) if os.path.exists(__file__) else "
    "io.StringIO('from setuptools import setup; setup()');"
    "code = f.read().replace('\\r\\n', '\\n');f.close();exec(compile(code, __file__, 'exec'))"
)


def shim_for(setup_py):
    """The shim as the installer writes it: ";" escaped, so the entry's split
    at every ";" keeps the __file__ statement whole."""
    return SHIM_TEMPLATE.replace("{0!r}", repr(str(setup_py)).replace(";", "\\x3b"))


def need_corpus():
    if (CORPUS / "files").is_dir():
        return
    if os.environ.get("SKARN_REQUIRE_CORPUS") == "1":
        pytest.fail(f"needs ../shared/corpus/real-dev, which is missing at {CORPUS}")
    pytest.skip(f"needs ../shared/corpus/real-dev, which is missing at {CORPUS}")


def unpack(sdist, into):
    with tarfile.open(sdist) as tar:
        tar.extractall(into)  # our own corpus: trusted names
    (top,) = [p for p in into.iterdir() if p.is_dir()]
    return top


@pytest.mark.parametrize("sdist,name,version", [
    ("six-1.16.0.tar.gz", "six", "1.16.0"),
    ("toml-0.10.2.tar.gz", "toml", "0.10.2"),
    ("requests-2.28.1.tar.gz", "requests", "2.28.1"),
])
def test_corpus_sdist_builds_to_a_wheel(run_skarn, tmp_path, sdist, name, version):
    need_corpus()
    src = unpack(CORPUS / "files" / sdist, tmp_path / "src")
    # Run from elsewhere: the entry must find the script's folder in the shim.
    shim = shim_for(src / "setup.py")
    eggs = tmp_path / "eggs"
    eggs.mkdir()
    r = run_skarn("-c", shim, "--no-user-cfg", "egg_info", "--egg-base", str(eggs), cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    (info,) = eggs.glob("*.egg-info")
    pkg_info = email.parser.Parser().parsestr((info / "PKG-INFO").read_text())
    assert (pkg_info["Name"].lower(), pkg_info["Version"]) == (name, version)

    out = tmp_path / "out"
    out.mkdir()
    r = run_skarn("-u", "-c", shim, "bdist_wheel", "-d", str(out), cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    (wheel,) = out.iterdir()
    assert wheel.name.startswith(f"{name}-{version}-") and wheel.name.endswith(".whl")
    with zipfile.ZipFile(wheel) as zf:
        metadata = zf.read(f"{wheel.name.split('-')[0]}-{version}.dist-info/METADATA").decode()
    parsed = email.parser.Parser().parsestr(metadata)
    assert (parsed["Name"].lower(), parsed["Version"]) == (name, version)
    # The wheel declares the dependencies egg_info recorded.
    declared = {re.match(r"[A-Za-z0-9._-]+", d).group(0).lower()
                for d in parsed.get_all("Requires-Dist") or []}
    assert declared == recorded_requirement_names(info)


def recorded_requirement_names(info):
    requires = info / "requires.txt"
    if not requires.exists():
        return set()
    return {re.match(r"[A-Za-z0-9._-]+", line.strip()).group(0).lower()
            for line in requires.read_text().splitlines()
            if line.strip() and not line.startswith("[")}


@pytest.mark.parametrize("folder", ["it's", 'say "hi"', "back\\slash", "new\nline", "ünï €",
                                    "semi;colon"])
def test_shim_runs_scripts_in_strangely_named_folders(run_skarn, tmp_path, folder):
    src = tmp_path / folder
    src.mkdir()
    (src / "setup.py").write_text(
        "import os\nprint('CWD=' + repr(os.getcwd()))\nprint('FILE=' + repr(__file__))\n"
        "from setuptools import setup\nsetup(name='strange', version='1.0')\n")
    eggs = tmp_path / "eggs"
    eggs.mkdir()
    shim = shim_for(src / "setup.py")
    r = run_skarn("-c", shim, "egg_info", "--egg-base", str(eggs), cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"CWD={str(src)!r}" in r.stdout
    assert f"FILE={str(src / 'setup.py')!r}" in r.stdout
    assert (eggs / "strange.egg-info" / "PKG-INFO").is_file()


def install(run_skarn, tmp_path, *args):
    target = tmp_path / "target"
    return target, run_skarn("install", "--no-index", *args, "--target", str(target), cwd=tmp_path)


def test_install_builds_corpus_sdists_to_wheels(run_skarn, tmp_path):
    need_corpus()
    links = tmp_path / "links"
    links.mkdir()
    for sdist in ("six-1.16.0.tar.gz", "toml-0.10.2.tar.gz"):
        (links / sdist).write_bytes((CORPUS / "files" / sdist).read_bytes())
    target, r = install(run_skarn, tmp_path, "--find-links", str(links), "six", "toml")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Building wheel for six (setup.py)" in r.stdout
    assert "Successfully built six toml" in r.stdout
    assert (target / "six-1.16.0.dist-info" / "RECORD").is_file()
    assert (target / "toml-0.10.2.dist-info" / "RECORD").is_file()


def pyproject_project(tmp_path, toml):
    src = tmp_path / "proj"
    src.mkdir()
    (src / "pyproject.toml").write_text(toml)
    (src / "setup.py").write_text("from setuptools import setup\nsetup(name='proj', version='1.0')\n")
    return src


BACKEND_TOML = ("[build-system]\nrequires = ['setuptools>=40.8.0', 'wheel']\n"
                "build-backend = 'setuptools.build_meta'\n")


# This executable serves only -c: with isolation the child installer of the
# build environment is refused, without it the metadata hook's child.
@pytest.mark.parametrize("isolation,step", [
    ([], "Installing build dependencies"),
    (["--no-build-isolation"], "Preparing metadata (pyproject.toml)"),
])
def test_pyproject_projects_fail_where_children_are_refused(run_skarn, tmp_path, isolation, step):
    src = pyproject_project(tmp_path, BACKEND_TOML)
    _, r = install(run_skarn, tmp_path, *isolation, str(src))
    assert r.returncode == 1, r.stdout + r.stderr
    assert f"{step}: finished with status 'error'" in r.stdout
    assert "ERROR: unknown command" in r.stderr
    assert "Command errored out with exit status 1" in r.stderr


def test_no_use_pep517_builds_through_the_setup_script_where_allowed(run_skarn, tmp_path):
    src = pyproject_project(tmp_path, "[tool.black]\nline-length = 99\n")
    target, r = install(run_skarn, tmp_path, "--no-use-pep517", str(src))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Preparing metadata (setup.py)" in r.stdout
    assert (target / "proj-1.0.dist-info").is_dir()

    (src / "pyproject.toml").write_text(BACKEND_TOML)
    _, r = install(run_skarn, tmp_path, "--no-use-pep517", str(src))
    assert r.returncode == 1
    assert ("Disabling PEP 517 processing is invalid: project specifies a build backend of "
            "setuptools.build_meta in pyproject.toml") in r.stderr
