"""validate_arrow failures: contracts, schemas, limits, malformed producers."""

import ctypes
import json
import struct

import pyarrow as pa
import pytest

import _corbelwick as cw
from contract_texts import v1, v2


TABLE = pa.table({"x": pa.array([1, 2, 3], pa.int64()), "s": ["a", "b", "c"]})


@pytest.mark.parametrize(
    "contract,cls,code,path",
    [
        ("{not json", cw.ContractError, "CW_CONTRACT_INVALID_JSON", None),
        (json.dumps({"version": 1}), cw.ContractError, "CW_CONTRACT_INVALID_JSON", "$.version"),
        (v1({"x": {"minimum": 0}}), cw.ContractError, "CW_CONTRACT_UNKNOWN_FIELD", "$.columns.x.minimum"),
        (v1({"nope": {"not_null": True}}), cw.SchemaError, "CW_MISSING_COLUMN", "$.columns.nope"),
        (v1({"x": {"pattern": "a"}}), cw.ContractError, "CW_CONTRACT_TYPE_MISMATCH", "$.columns.x.pattern"),
        (v1({"x": {"min": 10, "max": 9}}), cw.ContractError, "CW_CONTRACT_INVALID_BOUND", "$.columns.x"),
        (v1({"s": {"pattern": "(unclosed"}}), cw.ContractError, "CW_CONTRACT_INVALID_BOUND", "$.columns.s.pattern"),
        (v2(status="draft"), cw.ContractError, "CW_DRAFT_CONTRACT", "$.status"),
        (v1({"x": {"min": 1e400}}), cw.ContractError, None, None),
    ],
)
def test_contract_errors(contract, cls, code, path):
    with pytest.raises(cls) as info:
        cw.validate_arrow(TABLE, contract)
    if code is not None:
        assert info.value.code == code
    if path is not None:
        assert info.value.path == path


def test_threads_zero_after_compilation():
    with pytest.raises(cw.ContractError) as info:
        cw.check_arrow(TABLE, v1({"x": {"min": 0}}), threads=0)
    assert str(info.value) == "threads must be at least 1"
    assert info.value.code == "CW_CONTRACT_INVALID_JSON"
    with pytest.raises(cw.SchemaError) as info:
        cw.check_arrow(TABLE, v1({"nope": {"not_null": True}}), threads=0)
    assert info.value.code == "CW_MISSING_COLUMN"


def test_unused_reference_binding_is_refused():
    with pytest.raises(cw.ContractError) as info:
        cw.validate_arrow(TABLE, v1({"x": {"min": 0}}), references=[("ref", TABLE)])
    assert info.value.code == "CW_REFERENCE_UNBOUND"
    assert str(info.value) == "No reference rule uses the bound dataset(s): ref"


def test_reader_error_is_an_arrow_error():
    schema = pa.schema([("x", pa.int64())])

    def batches():
        yield pa.record_batch({"x": pa.array([1], pa.int64())})
        raise ValueError("producer broke")

    reader = pa.RecordBatchReader.from_batches(schema, batches())
    with pytest.raises(cw.CorbelWickArrowError) as info:
        cw.validate_arrow(reader, v1({"x": {"min": 0}}))
    assert info.value.code == "CW_ARROW"
    assert "producer broke" in str(info.value)


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.c_void_p),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]


def tampered(batch, edit):
    """Exports a batch through the C data interface, lets `edit` change the
    raw structure, and imports it back without any validation: what a
    careless producer can hand over."""
    array = ArrowArray()
    schema = ctypes.create_string_buffer(72)
    batch._export_to_c(ctypes.addressof(array), ctypes.addressof(schema))
    edit(array)
    return pa.RecordBatch._import_from_c(ctypes.addressof(array), ctypes.addressof(schema))


def as_reader(batch):
    return pa.RecordBatchReader.from_batches(batch.schema, [batch])


def test_batch_longer_than_its_columns_is_refused():
    batch = pa.record_batch({"x": pa.array(range(10), pa.int64())})

    def grow(a):
        a.length = 1 << 20  # the column keeps its 10 values

    with pytest.raises(cw.CorbelWickArrowError) as info:
        cw.validate_arrow(as_reader(tampered(batch, grow)), v1({"x": {"min": 0}}))
    assert info.value.code == "CW_ARROW"


def test_string_offsets_outside_the_data_are_refused():
    # The first and last offsets are sound (so a cheap structural check
    # passes); a middle one points far past the character data.
    offsets = struct.pack("<4i", 0, 1 << 30, 2, 3)
    strings = pa.Array.from_buffers(pa.string(), 3, [None, pa.py_buffer(offsets), pa.py_buffer(b"abc")])
    # Whichever rule reads the column: column kernels, unique states, row rules.
    compare = {"left": {"column": "s"}, "op": "eq", "right": {"literal": "a"}}
    for contract in (v1({"s": {"pattern": "a"}}), v2(columns={"s": {"max_length": 1}}),
                     v1({"s": {"unique": True}}),
                     v2(columns={}, row_rules=[{"name": "r", "compare": compare}])):
        with pytest.raises(cw.CorbelWickArrowError):
            cw.validate_arrow(as_reader(pa.record_batch([strings], names=["s"])), contract)


def test_string_view_outside_its_buffer_is_refused():
    view = struct.pack("<i4sii", 20, b"abcd", 0, 1 << 20)
    data = pa.py_buffer(b"abcdefghijklmnopqrstuvwxyz")
    try:
        views = pa.Array.from_buffers(pa.string_view(), 1, [None, pa.py_buffer(view), data])
    except pa.ArrowInvalid:
        pytest.skip("pyarrow refuses the view itself")
    with pytest.raises(cw.CorbelWickArrowError):
        cw.validate_arrow(as_reader(pa.record_batch([views], names=["s"])), v1({"s": {"allowed": ["a"]}}))


def test_view_of_a_null_cell_is_never_read():
    # Row 1 is null by its bitmap and its view points far outside the data;
    # the array also understates its nulls. The layout check skips null
    # views by the bitmap, so nothing that reads views may trust the count.
    good = struct.pack("<i12s", 1, b"a")
    wild = struct.pack("<i4sii", 20, b"abcd", 0, 1 << 30)
    try:
        views = pa.Array.from_buffers(pa.string_view(), 2, [pa.py_buffer(b"\x01"), pa.py_buffer(good + wild),
                                                             pa.py_buffer(b"x" * 32)], null_count=1)
    except pa.ArrowInvalid:
        pytest.skip("pyarrow refuses the view itself")

    def understate(a):
        a.children[0].contents.null_count = 0

    batch = tampered(pa.record_batch([views], names=["s"]), understate)
    for contract in (v1({"s": {"unique": True}}), v1({"s": {"allowed": ["a"]}})):
        assert cw.validate_arrow(as_reader(batch), contract)["valid"]


def test_reference_bound_twice_fails_before_the_contract_is_read():
    with pytest.raises(cw.ContractError) as info:
        cw.validate_arrow(TABLE, "{not json", references=[("a", TABLE), ("b", TABLE), ("a", TABLE)])
    assert info.value.code == "CW_REFERENCE_UNBOUND"
    assert str(info.value) == "Reference dataset `a` was bound more than once"


def test_refusal_path_of_a_column_name_that_is_not_an_identifier():
    table = pa.table({"unit price": [1]})
    with pytest.raises(cw.ContractError) as info:
        cw.validate_arrow(table, v1({"unit price": {"pattern": "a"}}))
    assert info.value.path == '$.columns["unit price"].pattern'
