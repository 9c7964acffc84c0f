"""Arrays whose offset or length is out of range are refused with the
module's Arrow error before any buffer is read, at every level (columns,
list and struct children, dictionaries), by the fingerprints and by a check.
pyarrow builds such arrays through its public API and its own validation
passes them."""

import json
import re

import pyarrow as pa
import pytest

import _corbelwick as cw

SPILL_NAME = re.compile(r"^\.tmp[A-Za-z0-9]{6}$")


def padded(buffer):
    """A copy of `buffer` preceded by zero bytes: what a negative offset reads
    before it is then fixed (zero offsets, zero values, empty inline views)
    rather than whatever the allocator left there, which pyarrow's own
    validation of the shifted array reads."""
    if buffer is None:
        return None
    return pa.py_buffer(bytes(64) + buffer.to_pybytes()).slice(64)


def shifted(values, type_=None, offset=-1):
    """`values` re-wrapped with `offset` (the null count given, so pyarrow
    never counts bits itself while exporting)."""
    base = pa.array(values, type=type_)
    buffers = [padded(b) for b in base.buffers()]
    return pa.Array.from_buffers(base.type, len(base) - 2, buffers, null_count=base.null_count, offset=offset)


def list_with_bad_child():
    child = shifted([1, 2, 3, 4, 5])
    offsets = pa.array([0, 1, 3], type=pa.int32()).buffers()[1]
    return pa.Array.from_buffers(pa.list_(pa.int64()), 2, [None, offsets], null_count=0, children=[child])


def struct_with_bad_child():
    child = shifted(["a", "b", "c", "d"])
    return pa.Array.from_buffers(pa.struct([("s", pa.string())]), 2, [None], null_count=0, children=[child])


def dictionary_with_bad_values():
    indices = pa.array([0, 1, 0], type=pa.int32())
    return pa.DictionaryArray.from_arrays(indices, shifted(["x", "y", "z", "w"]))


CASES = {
    "int64": lambda: shifted([1, 2, None, 4, 5]),
    "float64": lambda: shifted([1.5, None, 2.5, 3.5]),
    "bool": lambda: shifted([True, False, None, True]),
    "decimal": lambda: shifted([1, 2, 3, 4], pa.decimal128(10, 2)),
    "timestamp": lambda: shifted([1, 2, 3, 4], pa.timestamp("ms")),
    "utf8": lambda: shifted(["a", "bb", None, "dddd"]),
    "large_binary": lambda: shifted([b"a", b"bb", b"ccc", b"d"], pa.large_binary()),
    "string_view": lambda: shifted(["short", "a value longer than twelve", None, "x"], pa.string_view()),
    "list child": list_with_bad_child,
    "struct child": struct_with_bad_child,
}
# Dictionary columns are refused by the fingerprints for their type, before
# any batch; a check that reads only their validity still meets them.
CHECK_CASES = {**CASES, "dictionary values": dictionary_with_bad_values}


def reader(array):
    batch = pa.RecordBatch.from_arrays([array], ["c"])
    return pa.RecordBatchReader.from_batches(batch.schema, [batch])


@pytest.mark.parametrize("version", ["v1", "v2"])
@pytest.mark.parametrize("case", CASES)
def test_fingerprint_refuses_out_of_range_arrays(case, version):
    with pytest.raises(cw.CorbelWickArrowError, match="out of range"):
        cw.fingerprint_arrow(reader(CASES[case]()), version=version)


@pytest.mark.parametrize("case", CHECK_CASES)
def test_check_refuses_out_of_range_arrays_and_leaves_no_spill(case, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    rules = {"c": {"not_null": True} if case == "dictionary values" else {"not_null": True, "unique": True}}
    with pytest.raises(cw.CorbelWickArrowError, match="out of range"):
        cw.validate_arrow(reader(CHECK_CASES[case]()),
                          json.dumps({"version": "corbelwick.contract.v1", "columns": rules}))
    assert [p.name for p in tmp_path.iterdir() if SPILL_NAME.match(p.name)] == []


def test_a_zero_offset_slice_still_checks():
    table = pa.table({"c": pa.array([3, 1, 2], type=pa.int64()).slice(1)})
    report = cw.validate_arrow(table, json.dumps({"version": "corbelwick.contract.v1",
                                                  "columns": {"c": {"min": 2}}}))
    assert report["violation_count"] == 1
