"""Resolution through `skarn install` against local indexes of generated
wheels: backtracking with its notes to the user, Requires-Python refusals, the
conflict report, the debugging reporter and the legacy resolver."""
import pathlib
import zipfile

import pytest

from install_support import check_installed, make_wheel


def wheel(folder, name, version, requires=(), requires_python=None):
    """A pure wheel of one empty module with the given metadata."""
    if not requires_python:
        return make_wheel(folder, name, version, {"%s/__init__.py" % name: ""}, requires)
    # Never installed: its record needs no hashes.
    info = "%s-%s.dist-info" % (name, version)
    metadata = "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version)
    if requires_python:
        metadata += "Requires-Python: %s\n" % requires_python
    metadata += "".join("Requires-Dist: %s\n" % r for r in requires)
    members = {
        "%s/__init__.py" % name: "",
        info + "/METADATA": metadata,
        info + "/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\n"
                         "Tag: py3-none-any\n",
    }
    members[info + "/RECORD"] = "".join("%s,,\n" % m for m in members) + info + "/RECORD,,\n"
    path = pathlib.Path(folder) / ("%s-%s-py3-none-any.whl" % (name, version))
    with zipfile.ZipFile(path, "w") as z:
        for member, text in members.items():
            z.writestr(member, text)
    return path


@pytest.fixture
def links(tmp_path):
    folder = tmp_path / "links"
    folder.mkdir()
    return folder


@pytest.fixture
def install(run_skarn, links, tmp_path):
    def run(*args, env=None, merged=False):
        return run_skarn("install", "--disable-skarn-version-check", "--no-index",
                         "--find-links", str(links), "--target", str(tmp_path / "target"),
                         *args, env=env, merged=merged)
    return run


def test_backtracking_notes_at_the_first_eighth_and_thirteenth_undo(install, links, tmp_path):
    # Every a but the oldest needs a c newer than b allows.
    for k in range(1, 16):
        wheel(links, "a", "%d.0" % k, ["c>=%d" % k])
        wheel(links, "c", "%d.0" % k)
    wheel(links, "b", "1.0", ["c<2"])
    result = install("a", "b")
    assert result.returncode == 0, result.stderr
    notes = [line for line in result.stdout.splitlines() if line.startswith("INFO: ")]
    looking = ("INFO: skarn is looking at multiple versions of a to determine which version is "
               "compatible with other requirements. This could take a while.")
    assert notes == [looking, looking,
                     "INFO: This is taking longer than usual. You might need to provide the "
                     "dependency resolver with stricter constraints to reduce runtime. See "
                     "https://skarn.tolmar.invalid/warnings/backtracking for guidance. If you "
                     "want to abort this run, press Ctrl + C."]
    found, _ = check_installed(tmp_path / "target", {"a", "b"})
    assert found == {"a": "1.0", "b": "1.0", "c": "1.0"}


def test_requires_python_of_one_and_of_several_candidates(install, links):
    wheel(links, "foo", "1.0", requires_python=">=4")
    result = install("foo")
    assert result.returncode == 1
    assert "ERROR: Package 'foo' requires a different Python: 3." in result.stderr
    assert " not in '>=4'" in result.stderr
    wheel(links, "foo", "2.0", requires_python=">=5")
    result = install("foo")
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    head = [i for i, line in enumerate(lines) if "Packages require a different Python." in line]
    assert head, result.stderr
    assert lines[head[0] + 1].startswith("'>=5' (required by foo 2.0 (from ")
    assert lines[head[0] + 2].startswith("'>=4' (required by foo 1.0 (from ")


def test_conflicting_dependencies_are_reported_cause_by_cause(install, links, tmp_path):
    wheel(links, "foo", "1.0", ["bar>=2"])
    wheel(links, "bar", "1.0")
    constraints = tmp_path / "constraints.txt"
    constraints.write_text("bar<2\n")
    result = install("-c", str(constraints), "foo")
    assert result.returncode == 1
    assert ("ERROR: Cannot install foo==1.0 because these package versions have conflicting "
            "dependencies.") in result.stderr
    assert ("\nThe conflict is caused by:\n    foo 1.0 depends on bar>=2\n    The user requested "
            "(constraint) bar<2\n\nTo fix this you could try to:\n") in result.stdout
    assert not (tmp_path / "target").exists()


def test_debugging_reporter_even_for_an_empty_variable(install, links):
    wheel(links, "foo", "1.0")
    result = install("foo", env={"SKARN_RESOLVER_DEBUG": ""})
    assert result.returncode == 0, result.stderr
    assert "Reporter.starting()\n" in result.stdout
    assert "Reporter.adding_requirement(SpecifierRequirement('foo'), None)" in result.stdout


def test_legacy_resolver_takes_the_first_requirement_met(install, links, tmp_path):
    wheel(links, "a", "1.0", ["c>=2"])
    wheel(links, "b", "1.0", ["c<2"])
    wheel(links, "c", "1.0")
    wheel(links, "c", "2.0")
    result = install("--use-deprecated=legacy-resolver", "a", "b")
    assert result.returncode == 0, result.stderr
    found, _ = check_installed(tmp_path / "target", {"a", "b"})
    assert found == {"a": "1.0", "b": "1.0", "c": "2.0"}
    # The default resolver sees that no c fits both.
    result = install("--upgrade", "a", "b")
    assert result.returncode == 1
    assert ("ERROR: Cannot install a==1.0 and b==1.0 because these package versions have "
            "conflicting dependencies.") in result.stderr


def sdist(folder, name, version, setup_py):
    """A source archive whose setup script is `setup_py`."""
    import io
    import tarfile
    path = pathlib.Path(folder) / ("%s-%s.tar.gz" % (name, version))
    with tarfile.open(path, "w:gz") as tar:
        for member, text in {"setup.py": setup_py, "PKG-INFO": "Metadata-Version: 1.1\nName: %s\n"
                             "Version: %s\n" % (name, version)}.items():
            data = text.encode()
            info = tarfile.TarInfo("%s-%s/%s" % (name, version, member))
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return path


def test_a_source_archive_that_fails_is_discarded_once(install, links, tmp_path):
    wheel(links, "foo", "1.0")
    broken = sdist(links, "foo", "2.0", "raise SystemExit('this archive never builds')\n")
    # bar's two releases both ask for foo, so foo's candidates are walked again.
    wheel(links, "bar", "1.0", ["foo"])
    wheel(links, "bar", "2.0", ["foo", "baz"])
    result = install("bar")
    assert result.returncode == 0, result.stderr
    discarding = [line for line in result.stderr.splitlines() if "Discarding" in line]
    assert len(discarding) == 1, result.stderr
    assert discarding[0].startswith("WARNING: Discarding " + broken.as_uri() + ". ")
    found, _ = check_installed(tmp_path / "target", {"bar"})
    assert found == {"bar": "1.0", "foo": "1.0"}


def installed_site(folder, name, version, requires):
    info = folder / ("%s-%s.dist-info" % (name, version))
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: %s\nVersion: %s\n%s" % (
        name, version, "".join("Requires-Dist: %s\n" % r for r in requires)))
    return folder


@pytest.mark.parametrize("resolver, header, you", [
    ((), "skarn's dependency resolver does not currently take into account all the packages "
         "that are installed.", "you"),
    (("--use-deprecated=legacy-resolver",), "skarn's legacy dependency resolver does not "
     "consider dependency conflicts when selecting packages.", "you'll"),
])
def test_conflict_report_comes_before_the_success_line(install, links, tmp_path, resolver,
                                                       header, you):
    # Two installed projects that the new c breaks, zeta found first on the
    # search path: the report keeps that order, not the alphabet's.
    zeta = installed_site(tmp_path / "site1", "zeta", "1.0", ["c<2", "gone"])
    alpha = installed_site(tmp_path / "site2", "alpha", "1.0", ["c<2"])
    wheel(links, "c", "2.0")
    result = install(*resolver, "c", merged=True,
                     env={"PYTHONPATH": "%s:%s" % (zeta, alpha)})
    assert result.returncode == 0, result.stdout
    lines = result.stdout.splitlines()
    start = lines.index("ERROR: " + header + " This behaviour is the source of the following "
                        "dependency conflicts.")
    assert lines[start + 1:start + 5] == [
        "zeta 1.0 requires gone, which is not installed.",
        "zeta 1.0 requires c<2, but %s have c 2.0 which is incompatible." % you,
        "alpha 1.0 requires c<2, but %s have c 2.0 which is incompatible." % you,
        "Successfully installed c-2.0",
    ], result.stdout
