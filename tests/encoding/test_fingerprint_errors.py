"""Refused types, bad versions, broken streams and malformed arrays."""
import struct

import pyarrow as pa
import pytest

import _corbelwick as cw

UNSUPPORTED = [
    (pa.null(), "Null"),
    (pa.float16(), "Float16"),
    (pa.time32("s"), "Time32(s)"),
    (pa.time64("us"), "Time64(\u00b5s)"),
    (pa.duration("ns"), "Duration(ns)"),
    (pa.month_day_nano_interval(), "Interval(MonthDayNano)"),
    (pa.binary(16), "FixedSizeBinary(16)"),
    (pa.decimal256(40, 2), "Decimal256(40, 2)"),
    (pa.decimal64(12, 3), "Decimal64(12, 3)"),
    (pa.dictionary(pa.int32(), pa.string()), "Dictionary(Int32, Utf8)"),
    (pa.run_end_encoded(pa.int32(), pa.string()), 'RunEndEncoded("run_ends": non-null Int32, "values": Utf8)'),
    (pa.dense_union([pa.field("a", pa.int32()), pa.field("b", pa.string())]),
     'Union(Dense, 0: ("a": Int32), 1: ("b": Utf8))'),
    (pa.list_view(pa.int32()), "ListView(Int32)"),
    # Nested: the innermost refused type is named.
    (pa.list_(pa.float16()), "Float16"),
    (pa.struct([("ok", pa.int8()), ("t", pa.time64("ns"))]), "Time64(ns)"),
    (pa.map_(pa.string(), pa.duration("s")), "Duration(s)"),
    (pa.uuid(), "FixedSizeBinary(16)"),
]


def empty(arrow_type):
    if arrow_type.id == pa.dense_union([pa.field("a", pa.int8())]).id:
        children = [pa.array([], f.type) for f in arrow_type]
        return pa.UnionArray.from_dense(pa.array([], pa.int8()), pa.array([], pa.int32()), children,
                                        [f.name for f in arrow_type])
    return pa.array([], arrow_type)


def unread_source(table):
    """A reader that records whether any batch was pulled from it."""
    pulled = []

    def gen():
        for b in table.to_batches():
            pulled.append(b)
            yield b

    return pa.RecordBatchReader.from_batches(table.schema, gen()), pulled


@pytest.mark.parametrize("version", ["v1", "v2"])
@pytest.mark.parametrize("arrow_type,text", UNSUPPORTED, ids=[t for _, t in UNSUPPORTED])
def test_unsupported_types_are_refused_before_reading(arrow_type, text, version):
    table = pa.table({"a": pa.array([], pa.int64()), "x": empty(arrow_type)})
    source, pulled = unread_source(table)
    for fn in (cw.fingerprint_arrow, cw.benchmark_fingerprint_arrow):
        with pytest.raises(cw.SchemaError) as info:
            fn(source if fn is cw.fingerprint_arrow else table, version)
        assert info.value.code == "CW_UNSUPPORTED_TYPE"
        assert str(info.value) == "Unsupported Arrow type `%s` for canonical fingerprinting" % text
    assert pulled == []


@pytest.mark.parametrize("bad", ["V2", "V1", "v1 ", " v2", "cw-fp-v1:", "", "v3", "cw-fp-v3", "2"])
def test_bad_versions_are_refused_before_reading(bad):
    table = pa.table({"a": [1, 2]})
    for fn in (cw.fingerprint_arrow, cw.benchmark_fingerprint_arrow):
        source, pulled = unread_source(table)
        with pytest.raises(cw.ContractError) as info:
            fn(source, bad)
        assert info.value.code == "CW_CONTRACT_INVALID_JSON"
        assert str(info.value) == "Unsupported fingerprint version `%s`; expected v1 or v2" % bad
        assert pulled == []


@pytest.mark.parametrize("version", ["v1", "v2"])
def test_stream_error_is_an_arrow_error(version):
    table = pa.table({"a": [1, 2]})

    def gen():
        yield table.to_batches()[0]
        raise ValueError("producer gave up")

    with pytest.raises(cw.CorbelWickArrowError) as info:
        cw.fingerprint_arrow(pa.RecordBatchReader.from_batches(table.schema, gen()), version)
    assert info.value.code == "CW_ARROW"
    assert "producer gave up" in str(info.value)


def test_all_null_columns_of_supported_types_hash():
    table = pa.table({"a": pa.array([None, None], pa.list_(pa.int8())), "b": pa.array([None, None], pa.utf8())})
    for v in ("v1", "v2"):
        assert cw.fingerprint_arrow(table, v).startswith("cw-fp-" + v + ":")


def view(size, prefix, buffer_index, offset):
    return struct.pack("<i4sii", size, prefix, buffer_index, offset)


def bad_layouts():
    """Arrays that pass Arrow's cheap validation but whose offsets or views
    point outside their buffers, as a faulty producer could send them."""
    data = pa.py_buffer(b"x" * 20)
    strings = pa.Array.from_buffers(pa.string(), 3, [None, pa.py_buffer(struct.pack("<4i", 0, 1 << 30, 2, 3)),
                                                     pa.py_buffer(b"abc")])
    return {
        "utf8 offsets run backwards": strings,
        "large binary offsets run backwards": pa.Array.from_buffers(
            pa.large_binary(), 2, [None, pa.py_buffer(struct.pack("<3q", 0, 9, 3)), pa.py_buffer(b"abc")]),
        "view names a missing buffer": pa.Array.from_buffers(
            pa.binary_view(), 1, [None, pa.py_buffer(view(20, b"xxxx", 5, 0)), data]),
        "view runs past its buffer": pa.Array.from_buffers(
            pa.string_view(), 1, [None, pa.py_buffer(view(20, b"xxxx", 0, 1 << 30)), data]),
        "list offsets run backwards": pa.Array.from_buffers(
            pa.list_(pa.int8()), 3, [None, pa.py_buffer(struct.pack("<4i", 0, 1 << 28, 1, 2))],
            children=[pa.array([1, 2], pa.int8())]),
        "utf8 inside a list": pa.ListArray.from_arrays(pa.array([0, 1, 3]), strings),
        "utf8 inside a struct": pa.StructArray.from_arrays([strings], ["s"]),
    }


@pytest.mark.parametrize("version", ["v1", "v2"])
@pytest.mark.parametrize("name", sorted(bad_layouts()))
def test_offsets_and_views_outside_their_buffers_are_refused(name, version):
    array = bad_layouts()[name]
    with pytest.raises(cw.CorbelWickArrowError) as info:
        cw.fingerprint_arrow(pa.table({"a": array}), version)
    assert info.value.code == "CW_ARROW"


def test_views_under_null_slots_are_not_followed():
    # The view of a null slot is never read, so its content does not matter.
    views = pa.py_buffer(view(3, b"abc\0", 0, 0) + view(99, b"zzzz", 7, 1 << 30))
    array = pa.Array.from_buffers(pa.binary_view(), 2, [pa.py_buffer(b"\x01"), views, pa.py_buffer(b"")])
    clean = pa.array([b"abc", None], pa.binary_view())
    for v in ("v1", "v2"):
        assert cw.fingerprint_arrow(pa.table({"a": array}), v) == cw.fingerprint_arrow(pa.table({"a": clean}), v)
