"""Version-control installs through `skarn install`: real git, hg, svn and bzr
repositories made in temporary folders, installed from `vcs+file` URLs with
revisions, subfolders and egg fragments, into --target (non-editable) or a
fake virtual environment (editable), and what an existing checkout folder
becomes under each exists-action answer."""
import json
import os
import shutil
import subprocess

import pytest

SETUP_PY = 'from setuptools import setup\nsetup(name="demo", version="1.0", py_modules=["demo"])\n'


@pytest.fixture
def vcs_env(skarn_env, tmp_path):
    """Every tool with an identity and no user or system configuration."""
    (tmp_path / "hgrc").write_text("")
    env = dict(skarn_env)
    env.update({
        "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.invalid",
        "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@example.invalid",
        "GIT_TERMINAL_PROMPT": "0", "HGRCPATH": str(tmp_path / "hgrc"), "HGPLAIN": "1",
        "HGUSER": "T <t@example.invalid>", "BRZ_EMAIL": "T <t@example.invalid>",
        "BRZ_LOG": "/dev/null",
    })
    return env


def tool(env, cwd, *args):
    r = subprocess.run(list(args), cwd=cwd, env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout.strip()


class Repo:
    """A repository with the demo project (in `subdir` when given), whose
    commits set VALUE = 1, 2, ...; `revs` maps a revision kind to (revision
    text, the commit id direct_url.json must carry, VALUE there)."""

    def __init__(self, kind, env, root, subdir=""):
        self.kind, self.env, self.root, self.subdir = kind, env, root, subdir
        self.work = root / "work"
        self.revs = {}
        getattr(self, "_make_" + kind)()

    def write(self, value):
        project = self.work / self.subdir if self.subdir else self.work
        project.mkdir(parents=True, exist_ok=True)
        (project / "setup.py").write_text(SETUP_PY)
        (project / "demo.py").write_text("VALUE = %d\n" % value)

    def run(self, *args, cwd=None):
        return tool(self.env, cwd or self.work, *args)

    def url(self, rev=None, egg=True, path=None):
        u = "%s+file://%s" % (self.kind, path or self.location)
        if rev:
            u += "@" + rev
        frags = (["egg=demo"] if egg else []) + (["subdirectory=" + self.subdir]
                                                 if self.subdir else [])
        return u + ("#" + "&".join(frags) if frags else "")

    def _make_git(self):
        self.location = self.work
        self.work.mkdir(parents=True)
        self.run("git", "init", "-q", "-b", "main")
        self.write(1)
        self.run("git", "add", ".")
        self.run("git", "commit", "-q", "-m", "one")
        first = self.run("git", "rev-parse", "HEAD")
        self.run("git", "tag", "v1")
        self.run("git", "checkout", "-q", "-b", "feature")
        self.write(3)
        self.run("git", "commit", "-q", "-am", "three")
        feature = self.run("git", "rev-parse", "HEAD")
        self.run("git", "checkout", "-q", "main")
        self.write(2)
        self.run("git", "commit", "-q", "-am", "two")
        self.tip = self.run("git", "rev-parse", "HEAD")
        self.revs = {"none": (None, self.tip, 2), "tag": ("v1", first, 1),
                     "branch": ("feature", feature, 3), "commit": (first, first, 1)}

    def _make_hg(self):
        self.location = self.work
        self.work.mkdir(parents=True)
        self.run("hg", "init")
        self.write(1)
        self.run("hg", "commit", "-q", "-A", "-m", "one")
        first = self.run("hg", "log", "-r", ".", "--template", "{node}")
        self.run("hg", "tag", "v1")  # commit 2, still VALUE = 1
        self.run("hg", "branch", "-q", "feature")
        self.write(3)
        self.run("hg", "commit", "-q", "-m", "three")
        feature = self.run("hg", "log", "-r", ".", "--template", "{node}")
        self.run("hg", "update", "-q", "default")
        self.write(2)
        self.run("hg", "commit", "-q", "-m", "two")
        self.tip = self.run("hg", "log", "-r", ".", "--template", "{node}")
        self.revs = {"none": (None, self.tip, 2), "tag": ("v1", first, 1),
                     "branch": ("feature", feature, 3), "commit": (first, first, 1)}

    def _make_svn(self):
        repo = self.root / "svnrepo"
        self.root.mkdir(parents=True)
        self.run("svnadmin", "create", str(repo), cwd=self.root)
        self.run("svn", "mkdir", "-q", "-m", "layout", "file://%s/trunk" % repo,
                 "file://%s/branches" % repo, cwd=self.root)                  # r1
        self.location = repo / "trunk"
        self.run("svn", "checkout", "-q", "file://%s" % self.location, str(self.work),
                 cwd=self.root)
        self.write(1)
        self.run("svn", "add", "-q", "--force", ".")
        self.run("svn", "commit", "-q", "-m", "one")                        # r2
        self.write(2)
        self.run("svn", "commit", "-q", "-m", "two")                        # r3
        # Tags and branches are folders of their own URLs.
        self.revs = {"none": (None, "3", 2), "commit": ("2", "2", 1)}

    def _make_bzr(self):
        self.location = self.work
        self.root.mkdir(parents=True)
        self.run("brz", "init", "-q", str(self.work), cwd=self.root)
        self.write(1)
        self.run("brz", "add", "-q")
        self.run("brz", "commit", "-q", "-m", "one")
        self.run("brz", "tag", "-q", "v1")
        self.write(2)
        self.run("brz", "commit", "-q", "-m", "two")
        self.tip = "2"
        self.revs = {"none": (None, "2", 2), "tag": ("v1", "1", 1), "commit": ("1", "1", 1)}

    def fork(self, name):
        """Another repository (an svn branch) with this one's history."""
        other = Repo.__new__(Repo)
        other.__dict__.update(self.__dict__)
        other.root = self.root.parent / name
        other.work = other.root / "work"
        other.root.mkdir()
        if self.kind == "svn":
            other.location = self.location.parent / "branches" / name
            self.run("svn", "copy", "-q", "-m", "fork", "file://%s" % self.location,
                     "file://%s" % other.location)
            self.run("svn", "checkout", "-q", "file://%s" % other.location, str(other.work))
        else:
            other.location = other.work
            clone = {"git": ["git", "clone", "-q"], "hg": ["hg", "clone", "-q"],
                     "bzr": ["brz", "branch", "-q"]}[self.kind]
            self.run(*clone, str(self.work), str(other.work), cwd=other.root)
        return other

    def new_commit(self, value):
        """A new tip with VALUE = `value`; returns its commit id as recorded."""
        self.write(value)
        if self.kind == "git":
            self.run("git", "commit", "-q", "-am", str(value))
            return self.run("git", "rev-parse", "HEAD")
        if self.kind == "hg":
            self.run("hg", "commit", "-q", "-m", str(value))
            return self.run("hg", "log", "-r", ".", "--template", "{node}")
        if self.kind == "svn":
            self.run("svn", "commit", "-q", "-m", str(value))
            return self.run("svn", "info", "--show-item", "revision", "-r", "HEAD")
        self.run("brz", "commit", "-q", "-m", str(value))
        return self.run("brz", "revno")


KINDS = ["git", "hg", "svn", "bzr"]
PROGRAMS = {"git": "git", "hg": "hg", "svn": "svnadmin", "bzr": "brz"}


def need(kind):
    if not shutil.which(PROGRAMS[kind]) or (kind == "bzr" and not shutil.which("bzr")):
        pytest.skip("needs %s on PATH" % PROGRAMS[kind])


@pytest.fixture
def make_repo(vcs_env, tmp_path):
    def make(kind, name="repo", subdir=""):
        need(kind)
        return Repo(kind, vcs_env, tmp_path / name, subdir)
    return make


def skarn(env, *args, exe=None, extra_env=None, cwd=None):
    e = dict(env)
    e.update(extra_env or {})
    return subprocess.run([str(exe or os.environ["SKARN_BIN"]), "install",
                           "--disable-skarn-version-check", "--no-index", *args],
                          env=e, cwd=cwd, capture_output=True, text=True, timeout=300,
                          stdin=subprocess.DEVNULL)


def value_in(folder):
    text = (folder / "demo.py").read_text()
    return int(text.split("=")[1])


def direct_url(target):
    infos = list(target.glob("demo-*.dist-info"))
    assert len(infos) == 1, infos
    return json.loads((infos[0] / "direct_url.json").read_text())


CASES = [(k, r) for k in KINDS for r in ("none", "tag", "branch", "commit")
         if not (k == "svn" and r in ("tag", "branch")) and not (k == "bzr" and r == "branch")]


@pytest.mark.parametrize("kind,rev_kind", CASES)
def test_install_at_a_revision_records_its_commit(make_repo, vcs_env, tmp_path, kind, rev_kind):
    repo = make_repo(kind)
    rev, commit_id, value = repo.revs[rev_kind]
    target = tmp_path / "t"
    r = skarn(vcs_env, "--target", str(target), repo.url(rev))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Successfully installed demo-1.0" in r.stdout
    assert value_in(target) == value
    record = direct_url(target)
    want = {"vcs": kind, "commit_id": commit_id}
    if rev:
        want["requested_revision"] = rev
    assert record == {"url": "file://%s" % repo.location, "vcs_info": want}


@pytest.mark.parametrize("kind", KINDS)
def test_subdirectory_project(make_repo, vcs_env, tmp_path, kind):
    repo = make_repo(kind, subdir="pkg/demo")
    target = tmp_path / "t"
    r = skarn(vcs_env, "--target", str(target), repo.url())
    assert r.returncode == 0, r.stdout + r.stderr
    assert value_in(target) == 2
    record = direct_url(target)
    assert record["subdirectory"] == "pkg/demo"
    assert record["vcs_info"]["commit_id"] == repo.revs["none"][1]


def egg_link(venv):
    links = list(venv.glob("lib/python3*/site-packages/demo.egg-link"))
    assert len(links) == 1, links
    return links[0].read_text().splitlines()[0]


@pytest.mark.parametrize("kind", KINDS)
def test_editable_checkout_is_developed_then_updated(make_repo, vcs_env, tmp_path, fake_venv,
                                                     kind):
    repo = make_repo(kind, subdir="sub")
    src = tmp_path / "src"
    exe = fake_venv / "bin" / "skarn"
    r = skarn(vcs_env, "--src", str(src), "-e", repo.url(), exe=exe)
    assert r.returncode == 0, r.stdout + r.stderr
    checkout = src / "demo"
    assert egg_link(fake_venv) == str(checkout / "sub")
    assert value_in(checkout / "sub") == 2

    repo.new_commit(7)
    r = skarn(vcs_env, "--src", str(src), "-e", repo.url(), exe=exe)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Updating " in r.stdout, r.stdout
    assert value_in(checkout / "sub") == 7
    assert egg_link(fake_venv) == str(checkout / "sub")


def switch_target(make_repo, kind):
    """A repository and its fork, whose tip (VALUE = 9) is a commit the
    first never had."""
    old = make_repo(kind, "old", subdir="sub")
    new = old.fork("new")
    new.new_commit(9)
    return old, new


@pytest.mark.parametrize("kind", KINDS)
def test_switch_takes_the_revision_from_the_new_repository(make_repo, vcs_env, tmp_path,
                                                           fake_venv, kind):
    old, new = switch_target(make_repo, kind)
    src, exe = tmp_path / "src", fake_venv / "bin" / "skarn"
    assert skarn(vcs_env, "--src", str(src), "-e", old.url(), exe=exe).returncode == 0
    r = skarn(vcs_env, "--src", str(src), "--exists-action", "s", "-e", new.url(), exe=exe)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "exists with URL file://%s" % old.location in r.stderr, r.stderr
    assert "Switching " in r.stdout, r.stdout
    assert value_in(src / "demo" / "sub") == 9


@pytest.mark.parametrize("answer", ["i", "w", "b"])
def test_exists_action_answers(make_repo, vcs_env, tmp_path, fake_venv, answer):
    old, new = switch_target(make_repo, "git")
    src, exe = tmp_path / "src", fake_venv / "bin" / "skarn"
    assert skarn(vcs_env, "--src", str(src), "-e", old.url(), exe=exe).returncode == 0
    (src / "demo" / "sub" / "local.txt").write_text("mine")
    (src / "demo.bak").mkdir()  # taken: a backup goes to demo.bak2
    r = skarn(vcs_env, "--src", str(src), "-e", new.url(), exe=exe,
              extra_env={"SKARN_EXISTS_ACTION": answer})
    assert r.returncode == 0, r.stdout + r.stderr
    assert "What to do?" not in r.stdout
    checkout = src / "demo" / "sub"
    if answer == "i":
        assert value_in(checkout) == 2 and (checkout / "local.txt").exists()
        return
    assert value_in(checkout) == 9 and not (checkout / "local.txt").exists()
    assert (src / "demo.bak2").exists() == (answer == "b")
    if answer == "b":
        assert (src / "demo.bak2" / "sub" / "local.txt").read_text() == "mine"
        assert "Backing up" in r.stderr
    else:
        assert "Deleting" in r.stderr


def test_switch_is_no_answer_for_a_folder_that_is_no_checkout(make_repo, vcs_env, tmp_path,
                                                              fake_venv):
    repo = make_repo("git", subdir="sub")
    src = tmp_path / "src"
    (src / "demo").mkdir(parents=True)
    r = skarn(vcs_env, "--no-input", "--src", str(src), "-e", repo.url(),
              exe=fake_venv / "bin" / "skarn", extra_env={"SKARN_EXISTS_ACTION": "s"})
    assert r.returncode != 0
    assert "already exists, and is not a git clone." in r.stderr, r.stderr
    assert "(i)gnore, (w)ipe, (b)ackup" in r.stderr + r.stdout
    assert list((src / "demo").iterdir()) == []


def stored_secret_remote(kind, env, checkout, url):
    if kind == "git":
        tool(env, checkout, "git", "config", "remote.origin.url", url)
    elif kind == "hg":
        (checkout / ".hg" / "hgrc").write_text("[paths]\ndefault = %s\n" % url)
    else:
        tool(env, checkout, "brz", "config", "parent_location=" + url)


@pytest.mark.parametrize("kind", ["git", "hg", "bzr"])
def test_stored_remote_passwords_are_never_shown(make_repo, vcs_env, tmp_path, fake_venv, kind):
    repo = make_repo(kind, subdir="sub")
    src, exe = tmp_path / "src", fake_venv / "bin" / "skarn"
    assert skarn(vcs_env, "--src", str(src), "-e", repo.url(), exe=exe).returncode == 0
    stored_secret_remote(kind, vcs_env, src / "demo", "https://user:hunter2@127.0.0.1:9/r")
    r = skarn(vcs_env, "-vvv", "--src", str(src), "--exists-action", "i", "-e", repo.url(),
              exe=exe)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout + r.stderr
    assert "hunter2" not in out
    assert "exists with URL https://user:****@127.0.0.1:9/r" in out


@pytest.mark.parametrize("kind,editable", [(k, e) for k in KINDS for e in (False, True)])
def test_revision_beginning_with_a_dash_is_refused(make_repo, vcs_env, tmp_path, kind, editable):
    repo = make_repo(kind)
    marker = tmp_path / "ran"
    rev = "--upload-pack=touch %s" % marker if kind == "git" else "--config=x=%s" % marker
    url = repo.url(rev.replace(" ", "%20"))
    args = ["--src", str(tmp_path / "src"), "-e", url] if editable else [url]
    r = skarn(vcs_env, "--target", str(tmp_path / "t"), *args)
    assert r.returncode == 1, r.stdout + r.stderr
    assert 'a revision may not begin with "-"' in r.stderr, r.stderr
    assert not marker.exists()
    assert not (tmp_path / "t").exists()
