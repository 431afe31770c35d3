"""Tests that need the corpus of real projects skip without it, or fail when CI requires it."""
import pytest

from corpus import need_corpus


@pytest.mark.parametrize("required, outcome, message", [
    (None, pytest.skip.Exception,
     "is absent (skipped; SKARN_REQUIRE_CORPUS=1 makes this a failure)"),
    ("0", pytest.skip.Exception,
     "is absent (skipped; SKARN_REQUIRE_CORPUS=1 makes this a failure)"),
    ("1", pytest.fail.Exception, "is absent and SKARN_REQUIRE_CORPUS=1"),
])
def test_absent_corpus_skips_or_fails(tmp_path, monkeypatch, required, outcome, message):
    if required is None:
        monkeypatch.delenv("SKARN_REQUIRE_CORPUS", raising=False)
    else:
        monkeypatch.setenv("SKARN_REQUIRE_CORPUS", required)
    absent = tmp_path / "real-dev"
    with pytest.raises(outcome) as caught:
        need_corpus(absent)
    assert str(caught.value.msg) == f"the corpus of real projects {absent} {message}"


def test_present_corpus_is_given_back(tmp_path, monkeypatch):
    monkeypatch.setenv("SKARN_REQUIRE_CORPUS", "1")
    monkeypatch.setenv("SKARN_CORPUS_DIR", str(tmp_path))
    assert need_corpus() == tmp_path
