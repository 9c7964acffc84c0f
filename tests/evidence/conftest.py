"""A small checked dataset shared by the evidence and receipt tests."""
import json

import pyarrow as pa
import pytest

import _corbelwick as cw

CONTRACT = {
    "version": "corbelwick.contract.v2",
    "columns": {
        "id": {"type": "int64", "not_null": True, "min": 2},
        "name": {"type": "utf8", "allowed": ["a", "b", "c"]},
    },
}


def table():
    return pa.table({"id": [1, 2, None, 4, 0], "name": ["a", "b", "z", "c", "a"]})


@pytest.fixture
def checked():
    """(table, contract text, result of check_with_evidence_arrow)."""
    text = json.dumps(CONTRACT)
    return table(), text, cw.check_with_evidence_arrow(table(), text, max_samples=2)


@pytest.fixture(scope="session")
def keys():
    return cw.generate_signing_keypair()
