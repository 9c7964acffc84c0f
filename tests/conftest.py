# Shared test helpers live beside this file (contract_texts.py); pytest puts
# this folder on the import path for every test below it.
#
# The test extension _corbelwick_testing (built with -DCORBELWICK_TESTS=ON,
# never installed) lives in the build folder's testing/ directory:
# CORBELWICK_TESTING_DIR names it, else build/dev/testing is tried.
import os
import pathlib
import sys

import pytest

_root = pathlib.Path(__file__).resolve().parent.parent
_testing = os.environ.get("CORBELWICK_TESTING_DIR") or str(_root / "build" / "dev" / "testing")
if os.path.isdir(_testing) and _testing not in sys.path:
    sys.path.insert(0, _testing)


@pytest.fixture
def spill_root(tmp_path, monkeypatch):
    """An empty folder that TMPDIR names, where spill directories are made."""
    root = tmp_path / "spill"
    root.mkdir()
    monkeypatch.setenv("TMPDIR", str(root))
    return root
