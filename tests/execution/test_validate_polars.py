"""A polars DataFrame is checked like any other Arrow stream producer."""
import json

import pytest

import _corbelwick as cw

pl = pytest.importorskip("polars")


def test_polars_frame_validates():
    df = pl.DataFrame({"a": [1, 2, None, -4, 5]})
    contract = json.dumps({"version": "corbelwick.contract.v1", "columns": {"a": {"not_null": True}}})
    report = cw.validate_arrow(df, contract)
    assert report["violation_count"] == 1
    assert report["findings"][0]["row"] == 2
