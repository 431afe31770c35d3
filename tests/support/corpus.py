"""The local index of real projects beside the repository (../shared/corpus/real-dev).

A clone on its own has no such folder: a test that needs it skips with a message
naming it, unless SKARN_REQUIRE_CORPUS=1 (set by CI, which has the folder) turns
the skip into a failure. SKARN_CORPUS_DIR names another folder.
"""
import os
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]


def corpus_dir():
    named = os.environ.get("SKARN_CORPUS_DIR")
    if named:
        return Path(named)
    return REPOSITORY.parent / "shared" / "corpus" / "real-dev"


def need_corpus(path=None):
    """The corpus folder, or the end of the calling test: skipped or failed."""
    path = corpus_dir() if path is None else Path(path)
    if path.is_dir():
        return path
    absent = f"the corpus of real projects {path} is absent"
    if os.environ.get("SKARN_REQUIRE_CORPUS") == "1":
        pytest.fail(f"{absent} and SKARN_REQUIRE_CORPUS=1", pytrace=False)
    pytest.skip(f"{absent} (skipped; SKARN_REQUIRE_CORPUS=1 makes this a failure)")
