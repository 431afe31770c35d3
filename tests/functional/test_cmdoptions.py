"""The general options as the install command's parser reads them: bad values
end the run with the usage and status 2 (3 for a bad configured value)."""
import pytest


@pytest.mark.parametrize("args, message", [
    (["--retries", "x"], "invalid integer value: 'x'"),
    (["--timeout", "soon"], "invalid floating-point value: 'soon'"),
    (["--exists-action", "x"], "invalid choice: 'x'"),
    (["--use-feature", "nope"], "invalid choice: 'nope'"),
    (["--use-deprecated", "nope"], "invalid choice: 'nope'"),
])
def test_bad_values_end_with_usage(run_skarn, args, message):
    for line in (["install", *args, "x"], [*args, "install", "x"]):
        r = run_skarn(*line)
        assert r.returncode == 2, line
        assert r.stderr.startswith("\nUsage:"), r.stderr
        assert message in r.stderr, r.stderr


def test_no_cache_dir_from_the_environment_takes_truth_words_only(run_skarn):
    r = run_skarn("install", "x", env={"SKARN_NO_CACHE_DIR": "maybe"})
    assert r.returncode == 2
    assert "--no-cache-dir error: invalid truth value 'maybe'" in r.stderr


def test_bad_configured_value_is_a_configuration_error(run_skarn):
    r = run_skarn("install", "x", env={"SKARN_RETRIES": "many"})
    assert r.returncode == 3
    assert "An error occurred during configuration: " in r.stdout
