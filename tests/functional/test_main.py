import os
import re
import shutil
import subprocess

import pytest

LOG_LINE = re.compile(r"^\d+ skarn_installer:\d+ ")


def output(stdout):
    """Standard output without the entry's own log lines."""
    return "".join(line for line in stdout.splitlines(keepends=True) if not LOG_LINE.match(line))


def python_version(run_skarn):
    r = run_skarn("-c", "import sys; print('%d.%d' % sys.version_info[:2])")
    return output(r.stdout).strip()


def test_version(run_skarn):
    r = run_skarn("--version")
    assert r.returncode == 0
    exe_dir = os.path.dirname(os.path.realpath(os.environ["SKARN_BIN"]))
    assert output(r.stdout) == "skarn 21.3.1 from {} (python {})\n".format(
        exe_dir, python_version(run_skarn))
    assert r.stderr == ""


@pytest.mark.parametrize("args", [["help"], ["-v", "--no-color"], ["--help"]])
def test_main_help(run_skarn, args):
    r = run_skarn(*args)
    assert r.returncode == 0
    text = output(r.stdout)
    assert text.startswith("\nUsage:   \n  skarn <command> [options]\n\nCommands:\n")
    commands = re.findall(r"^  (\S+) +\S", text.split("General Options:")[0], re.M)
    assert commands[1:] == ["install", "download", "uninstall", "freeze", "list", "show",
                            "check", "config", "search", "cache", "index", "wheel", "hash",
                            "completion", "debug", "help"]
    assert "\nGeneral Options:\n  -h, --help                  Show help.\n" in text


@pytest.mark.parametrize("name, message", [
    ("instal", 'ERROR: unknown command "instal" - maybe you meant "install"\n'),
    ("xyzzy", 'ERROR: unknown command "xyzzy"\n'),
])
def test_unknown_command(run_skarn, name, message):
    r = run_skarn(name, "x")
    assert r.returncode == 1
    assert r.stderr == message


@pytest.mark.parametrize("args", [["download", "x"], ["uninstall", "-y", "x"], ["help", "install"],
                                  ["-v", "wheel", "."], ["config", "list"]])
def test_unprovided_commands_name_themselves(run_skarn, args):
    r = run_skarn(*args)
    assert r.returncode == 1
    name = args[1] if args[0].startswith("-") else args[0]
    assert r.stderr.startswith("ERROR: the %s command is not provided" % name)


def test_build_env_reinvocation_fails_cleanly(run_skarn, tmp_path):
    # A child installer of an isolated build environment: the executable,
    # a folder, then install and its options.
    r = run_skarn(str(tmp_path / "overlay"), "install", "--ignore-installed", "setuptools")
    assert r.returncode == 1
    assert r.stderr == 'ERROR: unknown command "%s"\n' % (tmp_path / "overlay")


def test_install_help_and_option_errors(run_skarn):
    r = run_skarn("install", "--help")
    assert r.returncode == 0
    assert output(r.stdout).startswith(
        "\nUsage:   \n  skarn install [options] <requirement specifier> "
        "[package-index-options] ...\n")
    r = run_skarn("install", "--no-such-option")
    assert r.returncode == 2
    assert "no such option: --no-such-option" in r.stderr


def test_require_virtualenv(run_skarn):
    r = run_skarn("install", "--require-virtualenv", "x")
    assert r.returncode == 3
    assert "Could not find an activated virtualenv (required)." in r.stderr


def test_install_of_a_project_found_nowhere(run_skarn):
    r = run_skarn("install", "--no-index", "x")
    assert r.returncode == 1
    assert r.stderr == ("ERROR: Could not find a version that satisfies the requirement x (from "
                        "versions: none)\nERROR: No matching distribution found for x\n")


def test_install_help_shows_its_groups_in_order(run_skarn):
    r = run_skarn("install", "--help")
    assert r.returncode == 0, r.stderr
    text = output(r.stdout)
    titles = [text.index(t) for t in ("\nInstall Options:\n", "\nPackage Index Options:\n",
                                      "\nGeneral Options:\n")]
    assert titles == sorted(titles)
    assert text.index("--no-clean") < titles[1] < text.index("--find-links") < titles[2]


def test_demo_line_installs_the_bundled_example(run_skarn, skarn_env):
    # The README's first command: the example and its dependency from the
    # bundled find-links folder into the kairn folder.
    links = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "find-links")
    kairn = skarn_env["KAIRN_INSTALL_PATH"]
    r = run_skarn("install", "--no-index", "--find-links", links, "--target", kairn, "kairn-hello")
    assert r.returncode == 0, r.stderr
    assert "Successfully installed kairn-greeting-1.1.0 kairn-hello-0.2.0\n" in r.stdout
    assert sorted(os.listdir(kairn)) == ["kairn_greeting", "kairn_greeting-1.1.0.dist-info",
                                         "kairn_hello", "kairn_hello-0.2.0.dist-info"]


@pytest.fixture
def german_locale(tmp_path):
    """A de_DE locale (decimal comma) compiled into a temporary folder."""
    if not shutil.which("localedef") or not os.path.exists("/usr/share/i18n/locales/de_DE"):
        pytest.skip("no locale sources to build de_DE from")
    locales = tmp_path / "locales"
    locales.mkdir()
    r = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")],
                       capture_output=True)
    if not (locales / "de_DE.UTF-8").exists():
        pytest.skip("localedef failed: %s" % r.stderr.decode(errors="replace"))
    return {"LOCPATH": str(locales), "LC_ALL": "de_DE.UTF-8"}


def test_numbers_ignore_the_locale(run_skarn, german_locale):
    # The command's parser runs after the locale is set from the environment;
    # its help shows the configured timeout as it read and printed it.
    env = dict(german_locale, SKARN_TIMEOUT="1.5", SKARN_RETRIES="7")
    r = run_skarn("install", "--help", env=env)
    assert r.returncode == 0, r.stderr
    text = " ".join(output(r.stdout).split())
    assert "Set the socket timeout (default 1.5 seconds)." in text
    assert "attempt (default 7 times)." in text


def test_general_options_before_the_name_count_again(run_skarn):
    # -v before the name is parsed by both parsers; with two the level is
    # DEBUG, where a known error also shows its details.
    once = run_skarn("install", "-v", "x")
    twice = run_skarn("-v", "install", "-v", "x")
    assert once.returncode == twice.returncode == 1
    assert "Exception information:" not in once.stdout
    assert "Exception information:" in twice.stdout


def test_isolated_anywhere_in_the_command_arguments(run_skarn):
    # Even as the value of --log, --isolated makes the command's parser ignore
    # SKARN_ variables.
    env = {"SKARN_TIMEOUT": "42"}
    plain = run_skarn("install", "--help", env=env)
    isolated = run_skarn("install", "--log", "--isolated", "--help", env=env)
    assert "(default 42.0 seconds)" in " ".join(plain.stdout.split())
    assert "(default 15 seconds)" in " ".join(isolated.stdout.split())


@pytest.mark.parametrize("args", [["--version"], ["help"], ["install", "--help"]])
def test_unwritable_standard_output_is_a_failure(skarn_env, args):
    # Help or version text that never reached its reader is no success.
    with open("/dev/full", "w") as full:
        r = subprocess.run([os.environ["SKARN_BIN"], *args], env=skarn_env, stdout=full,
                           stderr=subprocess.PIPE, text=True, timeout=60)
    assert r.returncode != 0
    assert "ERROR: could not write to standard output" in r.stderr


def test_an_option_check_failing_while_parsing_is_one_error_line(run_skarn):
    r = run_skarn("install", "--no-binary", "-x")
    assert r.returncode == 1
    assert r.stderr == "ERROR: --no-binary / --only-binary option requires 1 argument.\n"
