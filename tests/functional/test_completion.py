"""Shell completion through the executable, with the completion variables set."""
import os
import subprocess

import pytest


def complete(run_skarn, words, cword, cwd=None, extra=None):
    env = {"SKARN_AUTO_COMPLETE": "1", "COMP_WORDS": words, "COMP_CWORD": str(cword)}
    if extra is not None:
        env.update(extra)
    r = run_skarn(env=env, cwd=cwd)
    # Standard output holds the completions and nothing else.
    return r, r.stdout.splitlines()


# A completion function of the kind a shell runs: COMPREPLY is made of the
# words the program prints.
BASH_COMPLETION = r"""
_skarn() {
    COMPREPLY=( $( COMP_WORDS="${COMP_WORDS[*]}" COMP_CWORD=$COMP_CWORD \
                   SKARN_AUTO_COMPLETE=1 "$SKARN_BIN" 2>/dev/null ) )
}
read -ra COMP_WORDS <<< "$LINE"
COMP_CWORD=$CWORD
_skarn
printf '%s\n' "${COMPREPLY[@]}"
"""


@pytest.mark.parametrize("line,cword,want", [
    ("skarn ins", 1, ["install"]),
    ("skarn install --index-u", 2, ["--index-url="]),
])
def test_a_bash_completion_function_offers_only_the_completions(skarn_env, line, cword, want):
    env = dict(skarn_env, SKARN_BIN=os.environ["SKARN_BIN"], LINE=line, CWORD=str(cword))
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", BASH_COMPLETION], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == want



@pytest.mark.parametrize("words,cword,want", [
    ("skarn ins", 1, ["install"]),
    ("skarn install --no-c", 2, ["--no-compile", "--no-clean", "--no-cache-dir", "--no-color"]),
    ("skarn install --index-url", 2, ["--index-url="]),
    ("skarn install --no-cache-dir --no-c", 3, ["--no-compile", "--no-clean", "--no-color"]),
    # The first word after the program name does not count as typed.
    ("skarn --no-color install --no-col", 3, ["--no-color"]),
    ("skarn help ", 2, []),
    ("skarn download --", 2, []),  # a command this system does not provide
    ("skarn h", 1, ["hash help"]),
    ("skarn --vers", 1, ["--version"]),
])
def test_completion_cases(run_skarn, words, cword, want):
    r, lines = complete(run_skarn, words, cword)
    assert r.returncode == 1
    assert lines == want
    assert r.stderr == ""


def test_paths_after_path_options(run_skarn, tmp_path):
    (tmp_path / "requirements.txt").write_text("")
    (tmp_path / "reqs").mkdir()
    r, lines = complete(run_skarn, "skarn install -r re", 3, cwd=tmp_path)
    assert (r.returncode, sorted(lines)) == (1, ["reqs/", "requirements.txt"])
    r, lines = complete(run_skarn, "skarn install --target re", 3, cwd=tmp_path)
    assert (r.returncode, lines) == (1, ["reqs/"])
    # Without a command, the main parser's --log completes paths on one line.
    r, lines = complete(run_skarn, "skarn --log re", 2, cwd=tmp_path)
    assert sorted(lines[0].split(" ")) == ["reqs/", "requirements.txt"]


def test_installed_names_for_uninstall(run_skarn, tmp_path, skarn_env):
    site = tmp_path / "site"
    for name in ("zzfoo-1.0", "zzfoobar-2.0", "other-1.0"):
        info = site / (name + ".dist-info")
        info.mkdir(parents=True)
        project, version = name.split("-")
        (info / "METADATA").write_text(
            "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (project, version))
    extra = {"PYTHONPATH": str(site)}
    r, lines = complete(run_skarn, "skarn uninstall ZZfoo", 2, extra=extra)
    assert (r.returncode, sorted(lines)) == (1, ["zzfoo", "zzfoobar"])
    r, lines = complete(run_skarn, "skarn uninstall zzfoo zzfoo", 3, extra=extra)
    assert lines == ["zzfoobar"]


@pytest.mark.parametrize("env,message", [
    ({"SKARN_AUTO_COMPLETE": "1", "COMP_CWORD": "1"}, "COMP_WORDS"),
    ({"SKARN_AUTO_COMPLETE": "1", "COMP_WORDS": "skarn", "COMP_CWORD": "one"}, "COMP_CWORD"),
])
def test_bad_completion_variables(run_skarn, env, message):
    r = run_skarn(env=env)
    assert r.returncode == 1
    assert message in r.stderr
