"""`skarn install` end to end: real projects from the corpus served on
127.0.0.1 as an index and as find-links, installed into --target, --prefix
and --root, every installed tree checked file by file."""
import hashlib
import os
import pathlib
import re
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import install_support as support  # noqa: E402


@pytest.fixture(scope="module")
def corpus():
    return support.corpus_or_skip()


@pytest.fixture(scope="module")
def server(corpus):
    s = support.StaticServer(corpus)
    yield s
    s.close()


@pytest.fixture
def index(server):
    return server.url + "/simple/"


@pytest.fixture
def install(run_skarn):
    def run(*args, **kw):
        return run_skarn("install", "--disable-skarn-version-check", *args, **kw)
    return run


def executable_version(run_skarn):
    r = run_skarn("--version")
    m = re.search(r"\(python (\d+\.\d+)\)", r.stdout)
    assert m, r.stdout
    return m.group(1)


def successfully_installed(stdout):
    lines = [l for l in stdout.splitlines() if l.startswith("Successfully installed ")]
    assert len(lines) == 1, stdout
    items = lines[0][len("Successfully installed "):].split(" ")
    assert items == sorted(items)
    return {support.canonical(i.rsplit("-", 1)[0]): i.rsplit("-", 1)[1] for i in items}


EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "find-links"


def target_place(target):
    # Record paths are relative to the staging home's lib/python folder; its
    # entries were then moved to the top of the target, the rest (bin/...)
    # beside them.
    home = pathlib.PurePosixPath("/H")
    lib = home / "lib" / "python"

    def place(record_path):
        p = pathlib.PurePosixPath(os.path.normpath(str(lib / record_path)))
        rel = p.relative_to(lib) if str(p).startswith(str(lib) + "/") else p.relative_to(home)
        return pathlib.Path(target) / rel
    return place


def run_script(script, pythonpath, *args):
    # Wrappers name the installer's executable as their interpreter; the
    # interpreter they are written for runs them here.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": str(pythonpath),
           "PYTHONNOUSERSITE": "1", "HOME": str(pythonpath)}
    return subprocess.run(["/usr/bin/python3", str(script), *args], env=env,
                          capture_output=True, text=True, timeout=60)


def test_flask_with_its_dependencies_into_target(install, index, tmp_path):
    target = tmp_path / "t"
    r = install("--no-compile", "-i", index, "--target", str(target), "flask")
    assert r.returncode == 0, r.stderr
    assert successfully_installed(r.stdout) == {
        "flask": "2.2.2", "werkzeug": "2.2.2", "jinja2": "3.1.2", "markupsafe": "2.1.2",
        "itsdangerous": "2.1.2", "click": "8.1.3"}
    found, named = support.check_installed(target, {"flask"}, target_place(target))
    assert set(found) == support.FLASK_SET
    # Every file of the target is one a RECORD names: nothing stray, nothing
    # of the staging folder left behind.
    assert support.files_below(target) == named
    assert not list(target.rglob("__pycache__"))
    out = run_script(target / "bin" / "flask", target, "--version")
    assert out.returncode == 0, out.stderr
    assert "Flask 2.2.2" in out.stdout


def test_requests_from_find_links_with_byte_compiling(install, server, tmp_path):
    target = tmp_path / "t"
    r = install("--no-index", "--find-links", server.url + "/find-links/", "--target",
                str(target), "requests")
    assert r.returncode == 0, r.stderr
    assert set(successfully_installed(r.stdout)) == support.REQUESTS_SET
    found, named = support.check_installed(target, {"requests"}, target_place(target))
    assert set(found) == support.REQUESTS_SET
    assert support.files_below(target) == named
    assert list((target / "requests" / "__pycache__").glob("*.pyc"))
    r = subprocess.run(["/usr/bin/python3", "-c", "import requests; print(requests.__version__)"],
                       env={"PYTHONPATH": str(target), "PYTHONNOUSERSITE": "1",
                            "HOME": str(tmp_path)}, capture_output=True, text=True)
    assert r.stdout.strip() == "2.28.1", r.stderr


def test_target_keeps_or_upgrades_an_older_install(install, index, tmp_path):
    old = tmp_path / "old"
    old.mkdir()
    support.make_wheel(old, "six", "1.15.0", {"six.py": "OLD = True\n"})
    target = tmp_path / "t"
    r = install("--no-index", "-f", str(old), "--target", str(target), "six")
    assert r.returncode == 0, r.stderr
    assert (target / "six.py").read_text() == "OLD = True\n"

    r = install("-i", index, "--target", str(target), "six")
    assert r.returncode == 1, r.stderr
    assert "Target directory %s already exists. Specify --upgrade to force replacement." % (
        target / "six.py") in r.stderr + r.stdout
    assert (target / "six.py").read_text() == "OLD = True\n"

    r = install("-i", index, "--target", str(target), "--upgrade", "six")
    assert r.returncode == 0, r.stderr
    assert (target / "six.py").read_text() != "OLD = True\n"
    assert (target / "six-1.16.0.dist-info").is_dir()
    assert not [p for p in target.iterdir() if p.name.startswith("~")]


def test_target_reinstall_needs_upgrade_and_never_shows_two_versions(install, tmp_path):
    target = tmp_path / "k"
    links = ("--no-index", "-f", str(EXAMPLES), "--target", str(target))
    r = install(*links, "kairn-greeting==1.0.0")
    assert r.returncode == 0, r.stderr

    r = install(*links, "kairn-greeting>=1.1")
    assert r.returncode == 1
    assert "Target directory %s already exists. Specify --upgrade to force replacement." % (
        target / "kairn_greeting") in r.stderr
    assert [l for l in r.stderr.splitlines() if l.startswith("ERROR: ")] == [
        "ERROR: Not installed into the target directory %s, which already holds some of their "
        "entries: kairn-greeting. Specify --upgrade to force replacement." % target]
    assert sorted(p.name for p in target.iterdir()) == [
        "kairn_greeting", "kairn_greeting-1.0.0.dist-info"]

    r = install(*links, "--upgrade", "kairn-greeting>=1.1")
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in target.iterdir()) == [
        "kairn_greeting", "kairn_greeting-1.1.0.dist-info"]
    found, named = support.check_installed(target, {"kairn-greeting"})
    assert found == {"kairn-greeting": "1.1.0"}
    assert support.files_below(target) == named


def test_target_upgrade_merges_the_scripts_folder(install, tmp_path):
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    for name in ("flaskish", "normish"):
        support.make_wheel(wheels, name, "1.0", {name + ".py": "def main():\n    pass\n"},
                           entry_points="[console_scripts]\n%s = %s:main\n" % (name, name))
    target = tmp_path / "t"
    links = ("--no-index", "--no-compile", "-f", str(wheels), "--target", str(target))
    assert install(*links, "flaskish").returncode == 0
    r = install(*links, "--upgrade", "normish")
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in (target / "bin").iterdir()) == ["flaskish", "normish"]
    found, named = support.check_installed(target, {"flaskish", "normish"}, target_place(target))
    assert found == {"flaskish": "1.0", "normish": "1.0"}
    assert support.files_below(target) == named


def test_target_upgrade_takes_the_old_versions_files_and_leaves_a_shared_folder(install, tmp_path):
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    script = "[console_scripts]\n%s = nsx.stalish:main\n"
    support.make_wheel(wheels, "stalish", "1.0",
                       {"nsx/stalish.py": "def main():\n    pass\n", "stalish_old.py": "",
                        "stalish_data/old/notes.py": ""}, entry_points=script % "stalish-old")
    support.make_wheel(wheels, "stalish", "2.0", {"nsx/stalish.py": "def main():\n    pass\n"},
                       entry_points=script % "stalish")
    support.make_wheel(wheels, "neighbour", "1.0", {"nsx/neighbour.py": ""})
    target = tmp_path / "t"
    links = ("--no-index", "-f", str(wheels), "--target", str(target))
    r = install(*links, "neighbour", "stalish==1.0")
    assert r.returncode == 0, r.stderr
    r = install(*links, "--upgrade", "stalish")
    assert r.returncode == 0, r.stderr
    found, named = support.check_installed(target, {"neighbour", "stalish"}, target_place(target))
    assert found == {"neighbour": "1.0", "stalish": "2.0"}
    # Nothing of 1.0 is left, and neighbour's half of the shared folder stays.
    assert support.files_below(target) == named
    assert sorted(p.name for p in target.iterdir()) == [
        "bin", "neighbour-1.0.dist-info", "nsx", "stalish-2.0.dist-info"]


def test_target_link_is_never_replaced(install, index, tmp_path):
    target = tmp_path / "t"
    elsewhere = tmp_path / "elsewhere.py"
    elsewhere.write_text("MINE = 1\n")
    target.mkdir()
    (target / "six.py").symlink_to(elsewhere)
    r = install("-i", index, "--target", str(target), "--upgrade", "six")
    assert r.returncode == 0, r.stderr
    assert "already exists and is a link" in r.stderr + r.stdout
    assert (target / "six.py").is_symlink()
    assert elsewhere.read_text() == "MINE = 1\n"


def test_prefix_and_root(install, index, tmp_path, run_skarn):
    # Projects the system's own site folder does not hold, so nothing is
    # "already satisfied" from there.
    version = executable_version(run_skarn)
    prefix = tmp_path / "p"
    r = install("-i", index, "--prefix", str(prefix), "--no-warn-script-location", "idna",
                "chardet")
    assert r.returncode == 0, r.stderr
    assert successfully_installed(r.stdout) == {"idna": "3.3", "chardet": "5.1.0"}
    # The interpreter's own scheme decides the folders under the prefix
    # (Debian's puts them in local/lib/pythonX.Y/dist-packages).
    infos = list(prefix.rglob("idna-3.3.dist-info"))
    assert len(infos) == 1
    lib = infos[0].parent
    assert ("python" + version) in str(lib)
    found, named = support.check_installed(lib, {"idna", "chardet"})
    assert set(found) == {"idna", "chardet"}
    assert support.files_below(prefix) == named
    scripts = list(prefix.rglob("bin/chardetect"))
    assert len(scripts) == 1
    out = run_script(scripts[0], lib, "--version")
    assert out.returncode == 0 and "5.1.0" in out.stdout, out.stderr

    # Already there (on the search path): nothing installed, no success line.
    r = install("-i", index, "--prefix", str(prefix), "idna", env={"PYTHONPATH": str(lib)})
    assert r.returncode == 0, r.stderr
    assert "Requirement already satisfied: idna" in r.stdout
    assert "Successfully installed" not in r.stdout

    root = tmp_path / "r"
    r = install("-i", index, "--root", str(root), "--no-warn-script-location", "idna")
    assert r.returncode == 0, r.stderr
    infos = list(root.rglob("idna-3.3.dist-info"))
    assert len(infos) == 1
    found, named = support.check_installed(infos[0].parent, {"idna"})
    assert support.files_below(root) == named


def test_requirements_file_with_options_and_constraints(install, server, tmp_path):
    reqs = tmp_path / "requirements.txt"
    reqs.write_text("--index-url %s/simple/\n--only-binary :all:\nrequests\n" % server.url)
    constraints = tmp_path / "constraints.txt"
    constraints.write_text("idna==3.3\ncharset-normalizer<3.1\n")
    target = tmp_path / "t"
    r = install("--target", str(target), "-r", str(reqs), "-c", str(constraints))
    assert r.returncode == 0, r.stderr
    assert "Looking in indexes: %s/simple/" % server.url in r.stdout
    found, _ = support.check_installed(target, {"requests"}, target_place(target))
    assert found["idna"] == "3.3"

    # A constraint nothing satisfies ends the run.
    constraints.write_text("urllib3<1.0\n")
    r = install("--target", str(tmp_path / "t2"), "-r", str(reqs), "-c", str(constraints))
    assert r.returncode == 1
    assert "The user requested (constraint) urllib3<1.0" in r.stdout
    assert "ERROR: ResolutionImpossible: " in r.stderr
    assert not (tmp_path / "t2").exists() or not list((tmp_path / "t2").iterdir())


def test_require_hashes(install, index, corpus, tmp_path):
    wheel = corpus / "files" / "six-1.16.0-py3-none-any.whl"
    good = hashlib.sha256(wheel.read_bytes()).hexdigest()
    reqs = tmp_path / "r.txt"
    reqs.write_text("six==1.16.0 --hash=sha256:%s\n" % good)
    r = install("-i", index, "--only-binary", ":all:", "--target", str(tmp_path / "t"),
                "--require-hashes", "-r", str(reqs))
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "t" / "six.py").is_file()

    bad = "0" * 64
    reqs.write_text("six==1.16.0 --hash=sha256:%s\n" % bad)
    r = install("-i", index, "--only-binary", ":all:", "--target", str(tmp_path / "t2"),
                "-r", str(reqs))
    assert r.returncode == 1
    assert "THESE PACKAGES DO NOT MATCH THE HASHES FROM THE REQUIREMENTS FILE" in r.stderr
    assert "Expected sha256 " + bad in r.stderr
    assert "Got        " + good in r.stderr
    assert not (tmp_path / "t2" / "six.py").exists()

    # One hashed line turns hash checking on for every requirement of the run.
    reqs.write_text("six==1.16.0 --hash=sha256:%s\nidna==3.3\n" % good)
    r = install("-i", index, "--only-binary", ":all:", "--target", str(tmp_path / "t4"),
                "-r", str(reqs))
    assert r.returncode == 1
    assert "Hashes are required in --require-hashes mode" in r.stderr
    assert "idna==3.3" in r.stderr

    # Hash checking on: an unpinned requirement is refused.
    reqs.write_text("six --hash=sha256:%s\n" % good)
    r = install("-i", index, "--target", str(tmp_path / "t3"), "-r", str(reqs))
    assert r.returncode == 1
    assert "six" in r.stderr


def test_warm_cache_fetches_no_file_again(install, server, tmp_path):
    # Plain HTTP responses are cached only from trusted hosts.
    index = server.url + "/simple/"
    trusted = ("--trusted-host", "127.0.0.1")
    first = install("--no-compile", *trusted, "-i", index, "--target", str(tmp_path / "a"), "flask")
    assert first.returncode == 0, first.stderr
    start = len(server.requests)
    warm = install("--no-compile", *trusted, "-i", index, "--target", str(tmp_path / "b"), "flask")
    assert warm.returncode == 0, warm.stderr
    refetched = [r for r in server.requests[start:] if r[1].startswith("/files/") and r[2] == 200]
    assert refetched == []
    a, _ = support.check_installed(tmp_path / "a", {"flask"}, target_place(tmp_path / "a"))
    b, _ = support.check_installed(tmp_path / "b", {"flask"}, target_place(tmp_path / "b"))
    assert a == b
    cold = install("--no-compile", "--no-cache-dir", "-i", index, "--target",
                   str(tmp_path / "c"), "flask")
    assert cold.returncode == 0, cold.stderr


def test_no_binary_builds_a_setup_script_sdist(install, index, tmp_path):
    target = tmp_path / "t"
    r = install("-i", index, "--no-binary", "six", "--target", str(target), "six")
    assert r.returncode == 0, r.stderr
    assert (target / "six.py").is_file()
    assert "six-1.16.0.tar.gz" in r.stdout
    out = subprocess.run(["/usr/bin/python3", "-c", "import six; print(six.__version__)"],
                         env={"PYTHONPATH": str(target), "PYTHONNOUSERSITE": "1",
                              "HOME": str(tmp_path)}, capture_output=True, text=True)
    assert out.stdout.strip() == "1.16.0", out.stderr


@pytest.mark.parametrize("args,message", [
    (["--user", "--target", "T", "six"], "ERROR: Can not combine '--user' and '--target'\n"),
    (["--user", "--prefix", "T", "six"],
     "ERROR: Can not combine '--user' and '--prefix' as they imply different installation "
     "locations\n"),
    (["--target", "FILE", "six"],
     "ERROR: Target path exists but is not a directory, will not continue.\n"),
    (["--install-option=--prefix=/x", "six"],
     "ERROR: Location-changing options found in --install-option: ['--prefix'] from command "
     "line. This is unsupported, use skarn-level options like --user, --prefix, --root, and "
     "--target instead.\n"),
    (["--install-option=--pre=/x", "six"],
     "ERROR: Location-changing options found in --install-option: ['--prefix'] from command "
     "line. This is unsupported, use skarn-level options like --user, --prefix, --root, and "
     "--target instead.\n"),
    ([], 'ERROR: You must give at least one requirement to install (see "skarn help install")\n'),
    (["-f", "LINKS"], 'ERROR: You must give at least one requirement to install (maybe you meant '
                      '"skarn install LINKS"?)\n'),
])
def test_refused_before_anything_is_fetched(install, tmp_path, args, message):
    links = tmp_path / "links"
    links.mkdir()
    (tmp_path / "file").write_text("")
    subst = {"T": str(tmp_path / "t"), "FILE": str(tmp_path / "file"), "LINKS": str(links)}
    args = [subst.get(a, a) for a in args]
    message = message.replace("LINKS", str(links))
    r = install("--no-index", *args)
    assert r.returncode == 1
    assert r.stderr.endswith(message), r.stderr
    assert not (tmp_path / "t").exists()


def test_install_option_without_value_is_not_a_location(install, index, tmp_path):
    r = install("-i", index, "--target", str(tmp_path / "t"), "--install-option=--install-scripts",
                "six")
    assert "Location-changing" not in r.stderr


def test_unknown_project(install, index, tmp_path):
    r = install("-i", index, "--target", str(tmp_path / "t"), "no-such-project")
    assert r.returncode == 1
    assert ("ERROR: Could not find a version that satisfies the requirement no-such-project "
            "(from versions: none)") in r.stderr
    assert "ERROR: No matching distribution found for no-such-project" in r.stderr


def test_permission_error_suggests_user(install, index, tmp_path):
    if os.geteuid() == 0:
        # Root writes everywhere; a read-only bind is not available here,
        # so a file where a folder must go stands in for the refusal.
        pytest.skip("root is never refused by permissions")
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    r = install("-i", index, "--prefix", str(locked / "p"), "six")
    assert r.returncode == 1
    assert "Could not install packages due to an OSError: " in r.stderr
    assert "Consider using the `--user` option or check the permissions." in r.stderr


def test_conflict_with_an_installed_project_is_reported_after_installing(install, index,
                                                                        tmp_path):
    site = tmp_path / "site" / "wantsidna-1.0.dist-info"
    site.mkdir(parents=True)
    (site / "METADATA").write_text(
        "Metadata-Version: 2.1\nName: wantsidna\nVersion: 1.0\nRequires-Dist: idna<3\n")
    r = install("-i", index, "--prefix", str(tmp_path / "p"), "idna",
                env={"PYTHONPATH": str(site.parent)})
    assert r.returncode == 0, r.stderr
    assert ("ERROR: skarn's dependency resolver does not currently take into account all the "
            "packages that are installed. This behaviour is the source of the following "
            "dependency conflicts.\nwantsidna 1.0 requires idna<3, but you have idna 3.3 which "
            "is incompatible.\n") in r.stderr
    # Reported after the installation, just before the success line.
    assert "Successfully installed idna-3.3" in r.stdout
    r = install("-i", index, "--prefix", str(tmp_path / "p2"), "--no-warn-conflicts", "idna",
                env={"PYTHONPATH": str(site.parent)})
    assert r.returncode == 0 and "conflicts" not in r.stderr


def test_os_error_while_installing(install, index, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    r = install("-i", index, "--prefix", str(blocker / "p"), "idna")
    assert r.returncode == 1
    assert r.stderr.endswith("ERROR: Could not install packages due to an OSError: [Errno 20] "
                             "Not a directory: '%s'\n\n" % (blocker / "p"))
    r = install("-v", "-i", index, "--prefix", str(blocker / "p"), "idna")
    assert r.returncode == 1
    assert "ERROR: Could not install packages due to an OSError.\n" in r.stderr


SETUP_REFUSING_WHEELS = """\
import sys
from setuptools import setup
if "bdist_wheel" in sys.argv:
    raise SystemExit("no wheels here")
setup(name="%s", version="1.0", py_modules=["%s"])
"""


def test_setup_script_project_whose_wheel_fails_is_installed_by_its_setup_script(install,
                                                                                  tmp_path):
    project = tmp_path / "nowheel"
    project.mkdir()
    (project / "setup.py").write_text(SETUP_REFUSING_WHEELS % ("nowheel", "nowheel"))
    (project / "nowheel.py").write_text("VALUE = 42\n")
    target = tmp_path / "t"
    r = install("--no-index", "--target", str(target), str(project))
    assert r.returncode == 0, r.stderr
    assert "ERROR: Failed building wheel for nowheel" in r.stderr
    assert "nowheel was installed using the legacy 'setup.py install' method" in r.stderr
    assert "Successfully installed nowheel-1.0" in r.stdout
    assert (target / "nowheel.py").read_text() == "VALUE = 42\n"
    assert (target / "nowheel-1.0.egg-info" / "installed-files.txt").is_file()


def test_build_backend_project_needs_the_hook_runner_this_build_does_not_serve(install,
                                                                               tmp_path):
    project = tmp_path / "pyp"
    project.mkdir()
    (project / "pyproject.toml").write_text(
        '[build-system]\nrequires = ["setuptools"]\nbuild-backend = "setuptools.build_meta"\n')
    (project / "setup.py").write_text(SETUP_REFUSING_WHEELS % ("pyp", "pyp"))
    (project / "pyp.py").write_text("X = 1\n")
    r = install("--no-index", "--no-build-isolation", "--target", str(tmp_path / "t"),
                str(project))
    assert r.returncode == 1
    assert "prepare_metadata_for_build_wheel" in r.stderr
    assert not (tmp_path / "t").exists()


def test_fast_deps_notices(install, index, tmp_path):
    r = install("--use-feature=fast-deps", "-i", index, "--target", str(tmp_path / "t"), "idna")
    assert r.returncode == 0, r.stderr
    assert ("WARNING: skarn is using lazily downloaded wheels using HTTP range requests to obtain "
            "dependency information.") in r.stderr
    assert (tmp_path / "t" / "idna").is_dir()
    r = install("--use-feature=fast-deps", "--use-deprecated=legacy-resolver", "-i", index,
                "--target", str(tmp_path / "t2"), "idna")
    assert "WARNING: fast-deps has no effect when used with the legacy resolver." in r.stderr


def test_no_clean_keeps_the_build_folders(install, index, tmp_path, skarn_env):
    tmp = pathlib.Path(skarn_env["TMPDIR"])
    r = install("-i", index, "--no-binary", "six", "--target", str(tmp_path / "t"), "six")
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in tmp.iterdir()) == []
    r = install("-i", index, "--no-binary", "six", "--no-clean", "--target",
                str(tmp_path / "t2"), "six")
    assert r.returncode == 0, r.stderr
    kept = {p.name.rsplit("-", 1)[0]: p for p in tmp.iterdir()}
    assert "skarn-install" in kept and "skarn-target" not in kept
    assert list(kept["skarn-install"].glob("*/setup.py"))  # the unpacked source
