"""Fingerprints of every supported Arrow type against the independent model
in encoding_oracle.py, on small tables with nulls, empty values, NaN, -0.0,
slices and several batches."""
from decimal import Decimal as D

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw
import encoding_oracle as oracle

NAN_PAYLOAD = np.array([0x7FF8000000000001, 0xFFF0000000000002], dtype=np.uint64).view(np.float64)

# name -> (type, values); every column gets 6 values so they share one table.
CASES = {
    "int8": (pa.int8(), [-128, 127, None, 0, -1, 5]),
    "int16": (pa.int16(), [-32768, 32767, None, 0, -1, 5]),
    "int32": (pa.int32(), [-(2**31), 2**31 - 1, None, 0, -1, 5]),
    "int64": (pa.int64(), [-(2**63), 2**63 - 1, None, 0, -1, 5]),
    "uint8": (pa.uint8(), [0, 255, None, 1, 2, 3]),
    "uint16": (pa.uint16(), [0, 65535, None, 1, 2, 3]),
    "uint32": (pa.uint32(), [0, 2**32 - 1, None, 1, 2, 3]),
    "uint64": (pa.uint64(), [0, 2**64 - 1, None, 1, 2, 3]),
    "float32": (pa.float32(), [0.0, -0.0, float("nan"), None, float("inf"), 1.5]),
    "float64": (pa.float64(), [0.0, -0.0, float("nan"), None, float("-inf"), 1e300]),
    "date32": (pa.date32(), [0, -1, None, 19000, 1, 2]),
    "date64": (pa.date64(), [0, -86400000, None, 86400000, 0, 0]),
    "ts_s": (pa.timestamp("s"), [0, -1, None, 1, 2, 3]),
    "ts_ms_utc": (pa.timestamp("ms", "UTC"), [0, -1, None, 1, 2, 3]),
    "ts_us_tz": (pa.timestamp("us", "Europe/Paris"), [0, -1, None, 1, 2, 3]),
    "ts_ns": (pa.timestamp("ns"), [0, -(2**63) + 1, None, 1, 2, 3]),
    "decimal": (pa.decimal128(10, 2), [D("1.23"), D("-1.23"), None, D("0"), D("99999999.99"), D("-0.01")]),
    "decimal_neg_scale": (pa.decimal128(5, -2), [D("1E+2"), D("-1.23E+4"), None, D("0E+2"), D("2E+2"), D("9.999900E+6")]),
    "bool": (pa.bool_(), [True, False, None, True, True, False]),
    "utf8": (pa.string(), ["a", "", None, "\u00e9t\u00e9", "x" * 300, "b"]),
    "large_utf8": (pa.large_string(), ["a", "", None, "z", "x" * 300, "b"]),
    "utf8_view": (pa.string_view(), ["short", "", None, "exactly12chr", "longer than twelve bytes", "b"]),
    "binary": (pa.binary(), [b"\x00\xff", b"", None, b"a", b"b" * 70, b"c"]),
    "large_binary": (pa.large_binary(), [b"\x00", b"", None, b"a", b"b", b"c"]),
    "binary_view": (pa.binary_view(), [b"\x00", b"", None, b"a" * 13, b"b", b"c"]),
    "list": (pa.list_(pa.int32()), [[1, None], [], None, [4], [5, 6, 7], [None]]),
    "list_named": (pa.list_(pa.field("element", pa.int64(), nullable=False)), [[1], [], None, [2, 3], [], [4]]),
    "large_list": (pa.large_list(pa.string()), [["a", None], [], None, [""], ["b"], ["c", "d"]]),
    "fixed_list": (pa.list_(pa.float64(), 2), [[1.0, -0.0], None, [None, float("nan")], [1, 2], [3, 4], [5, 6]]),
    "fixed_list_0": (pa.list_(pa.int8(), 0), [[], None, [], [], [], []]),
    "nested_list": (pa.list_(pa.list_(pa.int8())), [[[1], None, []], [], None, [[2, None]], [[]], [None]]),
    "struct": (pa.struct([("a", pa.int32()), ("b", pa.string())]),
               [{"a": 1, "b": "x"}, None, {"a": None, "b": None}, {"a": 3, "b": ""}, {"a": 4, "b": "y"}, None]),
    "struct_nested": (pa.struct([("l", pa.list_(pa.int16())), ("s", pa.struct([("z", pa.bool_())]))]),
                      [{"l": [1], "s": {"z": True}}, {"l": None, "s": None}, None, {"l": [], "s": {"z": None}},
                       {"l": [None], "s": {"z": False}}, {"l": [2, 3], "s": None}]),
    "list_bool": (pa.list_(pa.bool_()), [[True, None], [], None, [False], [True, False, True], [None]]),
    "list_decimal": (pa.list_(pa.decimal128(20, 3)), [[D("1.5"), None], [], None, [D("-0.001")], [D("0")], [None]]),
    "list_ts": (pa.list_(pa.timestamp("ns", "UTC")), [[1, None], [], None, [-1], [0, 2], [None]]),
    "list_utf8_view": (pa.list_(pa.string_view()),
                       [["inline", None], [], None, ["not inline, longer than twelve"], [""], [None]]),
    "large_list_struct": (pa.large_list(pa.struct([("a", pa.int64()), ("b", pa.binary())])),
                          [[{"a": 1, "b": b"x"}, None], [], None, [{"a": None, "b": None}], [{"a": 2, "b": b""}], [None]]),
    "fixed_list_utf8": (pa.list_(pa.string(), 2), [["a", None], None, ["", "bc"], [None, None], ["d", "e"], ["f", ""]]),
    "fixed_list_struct": (pa.list_(pa.struct([("x", pa.int8())]), 1),
                          [[{"x": 1}], None, [None], [{"x": None}], [{"x": 2}], [{"x": 3}]]),
    "list_map": (pa.list_(pa.map_(pa.string(), pa.int8())), [[[("a", 1)], None, []], [], None, [[("b", None)]], [[]], [None]]),
    "map": (pa.map_(pa.string(), pa.int32()),
            [[("a", 1)], [], None, [("b", None), ("c", 3)], [("", 0)], [("d", 4)]]),
    "map_struct_values": (pa.map_(pa.int8(), pa.struct([("v", pa.float32())])),
                          [[(1, {"v": 1.5})], None, [], [(2, None)], [(3, {"v": None})], []]),
}


def case_table(names):
    return pa.table({n: pa.array(CASES[n][1], CASES[n][0]) for n in names})


def assert_matches_oracle(table):
    # Several batch layouts of the same rows, including sliced batches.
    layouts = [table, pa.Table.from_batches(table.to_batches(max_chunksize=2), table.schema)]
    for t in layouts:
        assert cw.fingerprint_arrow(t) == oracle.fingerprint_v1(t)
        assert cw.fingerprint_arrow(t, "v2") == oracle.fingerprint_v2(t)


@pytest.mark.parametrize("name", sorted(CASES))
def test_each_type_matches_the_oracle(name):
    table = case_table([name])
    assert_matches_oracle(table)
    assert_matches_oracle(table.slice(1, 4))


def test_all_types_in_one_table_match_the_oracle():
    table = case_table(sorted(CASES))
    assert_matches_oracle(table)
    assert_matches_oracle(table.slice(2))


def test_children_with_their_own_offsets():
    # Nested arrays whose children are slices, or whose offsets do not start
    # at 0, reach the module with those offsets through the C interface.
    ints = pa.array([9, 1, None, 3, 4, 5, 6, 7], pa.int32())
    strs = pa.array(["z", "a", None, "", "dd", "e", "f", "g"])
    arrays = [
        pa.ListArray.from_arrays(pa.array([3, 4, 4, 7]), ints),
        pa.ListArray.from_arrays(pa.array([0, 2, 2, 5]), strs.slice(1)),
        pa.LargeListArray.from_arrays(pa.array([1, 3, 6], pa.int64()), ints.slice(2)),
        pa.FixedSizeListArray.from_arrays(ints.slice(1, 6), 2),
        pa.StructArray.from_arrays([ints.slice(1), strs.slice(1, 7)], ["i", "s"]),
        pa.StructArray.from_arrays([ints.slice(3), strs.slice(2, 5)], ["i", "s"],
                                   mask=pa.array([False, True, False, False, True])),
        pa.MapArray.from_arrays(pa.array([2, 3, 3, 5]), strs.slice(1).fill_null("k"), ints.slice(1)),
    ]
    for array in arrays:
        assert_matches_oracle(pa.table({"c": array}))
        assert_matches_oracle(pa.table({"c": array.slice(1)}))


def test_nan_payloads_and_signed_zero_are_kept():
    table = pa.table({"f": pa.array(NAN_PAYLOAD)})
    assert_matches_oracle(table)
    quiet = pa.table({"f": pa.array([float("nan"), float("nan")])})
    assert cw.fingerprint_arrow(table, "v2") != cw.fingerprint_arrow(quiet, "v2")
    assert cw.fingerprint_arrow(pa.table({"f": [0.0]})) != cw.fingerprint_arrow(pa.table({"f": [-0.0]}))


def test_large_columns_cross_the_staging_buffers():
    n = 12000
    rng = np.random.default_rng(7)
    ints = rng.integers(-(2**62), 2**62, n)
    table = pa.table({
        "i": pa.array(ints, mask=rng.random(n) < 0.1),
        "s": pa.array(["v" * int(k) for k in rng.integers(0, 600, n)]),
        "l": pa.array([[int(x)] * (int(x) % 4) for x in ints % 1000], pa.list_(pa.int64())),
        # Some cells too long to be written straight into the staging buffer.
        "long_lists": pa.array([None if k % 50 == 1 else [k, None] * (300 if k % 50 == 0 else 1) for k in range(n)],
                               pa.large_list(pa.int32())),
    })
    t = pa.Table.from_batches(table.to_batches(max_chunksize=5000))
    assert cw.fingerprint_arrow(t, "v2") == oracle.fingerprint_v2(t)
    assert cw.fingerprint_arrow(t, "v1") == oracle.fingerprint_v1(t)


def test_empty_and_fieldless_datasets():
    empty = pa.table({"a": pa.array([], pa.int32()), "b": pa.array([], pa.string())})
    for v in ("v1", "v2"):
        got = cw.fingerprint_arrow(empty, v)
        assert got == (oracle.fingerprint_v1 if v == "v1" else oracle.fingerprint_v2)(empty)
    # No fields: V1 hashes the header alone whatever the rows; V2 counts rows.
    fieldless = pa.Table.from_batches([pa.record_batch([], schema=pa.schema([]))] * 2)
    assert cw.fingerprint_arrow(fieldless) == "cw-fp-v1:" + oracle.blake3.blake3(
        b"cw-fp-v1\0cw-fp-body-v1\0").hexdigest()
    assert cw.fingerprint_arrow(fieldless, "v2") == oracle.fingerprint_v2(fieldless)


def test_type_display_in_the_v1_header():
    # Field types that differ only in what the V1 header names.
    pairs = [
        (pa.timestamp("ms"), pa.timestamp("ms", "UTC")),
        (pa.list_(pa.int8()), pa.list_(pa.field("element", pa.int8()))),
        (pa.decimal128(10, 2), pa.decimal128(12, 2)),
    ]
    for a, b in pairs:
        ta = pa.table({"c": pa.array([None], a)})
        tb = pa.table({"c": pa.array([None], b)})
        assert cw.fingerprint_arrow(ta) != cw.fingerprint_arrow(tb)
        assert cw.fingerprint_arrow(ta) == oracle.fingerprint_v1(ta)
        assert cw.fingerprint_arrow(tb) == oracle.fingerprint_v1(tb)
    # Field and schema metadata stay out of both versions ...
    plain = pa.table({"c": [1]})
    tagged = plain.replace_schema_metadata({"k": "v"}).cast(
        pa.schema([pa.field("c", pa.int64(), metadata={"fk": "fv"})], metadata={"k": "v"}))
    for v in ("v1", "v2"):
        assert cw.fingerprint_arrow(plain, v) == cw.fingerprint_arrow(tagged, v)
    # ... except metadata of nested child fields, which the V1 type text shows.
    child = pa.field("item", pa.int64(), metadata={"note": "x"})
    nested = pa.table({"c": pa.array([[1]], pa.list_(child))})
    assert cw.fingerprint_arrow(nested) == oracle.fingerprint_v1(nested)
    assert cw.fingerprint_arrow(nested) != cw.fingerprint_arrow(pa.table({"c": pa.array([[1]], pa.list_(pa.int64()))}))


# Texts that the V1 header shows in quoted form: plain, simply escaped,
# written as \u{h} (controls, combining and other grapheme-extending marks,
# separators, format and private-use characters) and kept as they are. (NUL
# cannot be tested here: the Arrow C interface ends names at a zero byte.)
ODD_TEXTS = ["plain", "it's", 'q"b\\', "t\tr\rn\n", "\x07\x7f\x85", "caf\u00e9", "e\u0301",
             "\u0ba4\u0bbe", "\u0915\u093e", "\uff9e", "a\u00a0b", "zw\u200b", "\ue000", "\U0001F600", "\u2028"]


def test_quoted_texts_in_the_v1_header():
    for text in ODD_TEXTS:
        types = [
            pa.struct([pa.field(text, pa.int8())]),
            pa.list_(pa.field("item", pa.int8(), metadata={text: text})),
            pa.timestamp("s", text),
        ]
        for t in types:
            table = pa.table({"c": pa.array([None], t)})
            assert cw.fingerprint_arrow(table) == oracle.fingerprint_v1(table), (text, oracle.display(t))


def test_extension_columns_hash_as_their_storage():
    text = ["{}", None, "[1]"]
    as_json = pa.table({"j": pa.array(text, pa.json_())})
    as_utf8 = pa.table({"j": pa.array(text, pa.string())})
    for v in ("v1", "v2"):
        assert cw.fingerprint_arrow(as_json, v) == cw.fingerprint_arrow(as_utf8, v)


class Cents(pa.ExtensionType):
    def __init__(self):
        super().__init__(pa.int64(), "cw.test.cents")

    def __arrow_ext_serialize__(self):
        return b"v1"

    @classmethod
    def __arrow_ext_deserialize__(cls, storage_type, serialized):
        return Cents()


def test_extension_fingerprint_does_not_depend_on_registration():
    storage = pa.array([1, None, 3], pa.int64())
    cents = pa.ExtensionArray.from_storage(Cents(), storage)
    table = pa.table({"c": cents, "l": pa.ListArray.from_arrays(pa.array([0, 1, 3, 3]), cents)})
    unregistered = {v: cw.fingerprint_arrow(table, v) for v in ("v1", "v2")}
    pa.register_extension_type(Cents())
    try:
        registered = {v: cw.fingerprint_arrow(table, v) for v in ("v1", "v2")}
    finally:
        pa.unregister_extension_type("cw.test.cents")
    assert registered == unregistered
    # The top-level column hashes as its storage; the list item's field
    # carries the extension's name in its metadata, which V1 shows.
    assert cw.fingerprint_arrow(table.select(["c"])) == cw.fingerprint_arrow(pa.table({"c": storage}))
    plain = pa.table({"c": storage, "l": pa.ListArray.from_arrays(pa.array([0, 1, 3, 3]), storage)})
    assert cw.fingerprint_arrow(table) != cw.fingerprint_arrow(plain)


def test_benchmark_returns_the_same_fingerprint_and_a_time():
    table = case_table(["int64", "utf8", "list"])
    for v in ("v1", "v2"):
        out = cw.benchmark_fingerprint_arrow(table, v)
        assert list(out) == ["fingerprint", "native_elapsed_ns"]
        assert out["fingerprint"] == cw.fingerprint_arrow(table, v)
        assert isinstance(out["native_elapsed_ns"], int) and out["native_elapsed_ns"] >= 0
    assert cw.benchmark_fingerprint_arrow(source=table)["fingerprint"] == cw.fingerprint_arrow(table)


def test_version_spellings_and_text_form():
    table = case_table(["int32"])
    v1 = cw.fingerprint_arrow(table)
    assert v1 == cw.fingerprint_arrow(table, "v1") == cw.fingerprint_arrow(table, version="cw-fp-v1")
    v2 = cw.fingerprint_arrow(table, "v2")
    assert v2 == cw.fingerprint_arrow(source=table, version="cw-fp-v2")
    for text, prefix in ((v1, "cw-fp-v1:"), (v2, "cw-fp-v2:")):
        assert len(text) == 73 and text.startswith(prefix)
        assert all(c in "0123456789abcdef" for c in text[9:])
