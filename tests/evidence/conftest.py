"""Fixtures of the evidence and receipt tests."""
import json

import pytest

import _corbelwick as cw
from evidence_data import CONTRACT, table


@pytest.fixture
def checked():
    """(table, contract text, result of check_with_evidence_arrow) with at
    most two findings kept."""
    text = json.dumps(CONTRACT)
    return table(), text, cw.check_with_evidence_arrow(table(), text, max_samples=2)


@pytest.fixture(scope="session")
def keys():
    return cw.generate_signing_keypair()
