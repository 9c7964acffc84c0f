"""Unique checks of nested columns encode every cell, following child
offsets; a producer whose offsets point outside their buffers must be
refused, not read."""
import json
import struct

import pyarrow as pa
import pytest

import _corbelwick as cw

CONTRACT = json.dumps({"version": "corbelwick.contract.v1", "columns": {"a": {"unique": True}}})


def bad_nested_columns():
    strings = pa.Array.from_buffers(
        pa.string(), 3, [None, pa.py_buffer(struct.pack("<4i", 0, 1 << 30, 2, 3)), pa.py_buffer(b"abc")])
    return {
        "list offsets run backwards": pa.Array.from_buffers(
            pa.list_(pa.int8()), 3, [None, pa.py_buffer(struct.pack("<4i", 0, 1 << 28, 1, 2))],
            children=[pa.array([1, 2], pa.int8())]),
        "utf8 inside a list": pa.ListArray.from_arrays(pa.array([0, 1, 3]), strings),
        "utf8 inside a struct": pa.StructArray.from_arrays([strings], ["s"]),
    }


@pytest.mark.parametrize("name", sorted(bad_nested_columns()))
def test_nested_offsets_outside_their_buffers_are_refused(name):
    table = pa.table({"a": bad_nested_columns()[name]})
    with pytest.raises(cw.CorbelWickArrowError) as info:
        cw.validate_arrow(table, CONTRACT)
    assert info.value.code == "CW_ARROW"


def test_sound_nested_duplicates_are_still_found():
    table = pa.table({"a": pa.array([[1, 2], [3], [1, 2], None, None], pa.list_(pa.int8()))})
    report = cw.validate_arrow(table, CONTRACT)
    assert report["violation_count"] == 1
    assert [(f["rule"], f["row"]) for f in report["findings"]] == [("unique", 2)]
