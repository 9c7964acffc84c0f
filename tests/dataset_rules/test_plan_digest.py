"""The compiled-plan digest of contracts with dataset rules, recomputed from
its byte layout with PyPI blake3 (the schema part from the encoding model)."""

import json
import pathlib
import struct
import sys

import blake3
import pyarrow as pa

import _corbelwick as cw

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "encoding"))
import encoding_oracle  # noqa: E402

TABLE = pa.table({
    "a": pa.array([1, 2], pa.int64()),
    "f": pa.array([1.5, 2.5], pa.float64()),
    "s": pa.array(["x", "y"]),
    "t": pa.array([1, 2], pa.timestamp("ns", "UTC")),
    "n": pa.array([1, 2], pa.uint16()),
})


def u64(n):
    return struct.pack("<Q", n)


def f64(x):
    return struct.pack("<d", x)


def i128(n):
    return n.to_bytes(16, "little", signed=True)


def text(s):
    b = s.encode()
    return u64(len(b)) + b


def tag(t):
    return t.encode() + b"\0"


def opt(v, enc):
    return b"\0" if v is None else b"\1" + enc(v)


# Plan-digest type codes of the table's columns.
CODE = {"a": b"\x04", "f": b"\x0a", "s": b"\x0f", "t": b"\x0e" + text("Nanosecond"), "n": b"\x06"}
INDEX = {"a": 0, "f": 1, "s": 2, "t": 3, "n": 4}


def col(name):
    return u64(INDEX[name]) + text(name)


def digest(contract, body):
    schema = encoding_oracle.schema_digest_v2(TABLE.schema)
    b = tag("corbelwick:compiled-plan:v2") + schema + u64(contract.get("max_findings", 100)) + u64(0) + body
    return "cw-plan-v2:" + blake3.blake3(b).hexdigest()


def plan_digest(rules, references=()):
    contract = {"version": "corbelwick.contract.v2", "dataset_rules": rules}
    return contract, cw.validate_arrow(TABLE, json.dumps(contract), references=list(references))["compiled_plan_digest"]


def test_no_dataset_rules_writes_four_zero_counts():
    contract, got = plan_digest({})
    assert got == digest(contract, b"\0" + u64(0) * 4)


def test_every_kind_in_its_section_order():
    rules = {
        "row_count": {"min": 1, "exact": 2},
        "null_ratio": {"s": {"max": 0.5}, "a": {"min": 0.0}},
        "distinct_count": {"t": {"max": 9}},
        "distinct_ratio": {"n": {}},
        "composite_unique": [{"name": "k", "columns": ["s", "a", "s"], "nulls": "reject"}],
        "monotonicity": [{"name": "m", "column": "t", "direction": "strictly_decreasing", "nulls": "reject"}],
        "gap_detection": [{"name": "g", "column": "n", "expected_step": 2.5, "max_gaps": 3}],
        "mutually_exclusive": [{"name": "x", "columns": ["a", "f"], "mode": "exactly_one"}],
        "sum": [{"name": "si", "column": "a", "min": "-170141183460469231731687303715884105728", "max": 12},
                {"name": "sf", "column": "f", "max": "-0.0"}],
        "std_dev": [{"name": "sd", "column": "n", "min": 0.25}],
        "mean": [{"name": "me", "column": "f", "max": 3}],
        "conditional_unique": [{"name": "c", "columns": ["a"], "when": {"left": {"column": "s"}, "op": "ne",
                                                                         "right": {"literal": "x"}, "nulls": "fail"}}],
        "row_count_delta": [{"name": "d", "against_reference": "prev", "max_ratio": 0.5}],
        "balance_equal": [{"name": "b", "left_column": "a", "right_column": "f", "tolerance": 1}],
        "max_dominant_value_ratio": [{"name": "v", "column": "s", "max": 0.75}],
    }
    contract, got = plan_digest(rules, [("prev", pa.table({"x": [1, 2]}))])
    body = b"\1" + opt(2, u64) + opt(1, u64) + opt(None, u64)
    # The four lists always written; maps in byte order of their columns.
    body += u64(2) + col("a") + opt(0.0, f64) + opt(None, f64) + CODE["a"]
    body += col("s") + opt(None, f64) + opt(0.5, f64) + CODE["s"]
    body += u64(1) + col("t") + opt(None, u64) + opt(None, u64) + opt(9, u64) + CODE["t"]
    body += u64(1) + col("n") + opt(None, f64) + opt(None, f64) + CODE["n"]
    body += u64(1) + text("k") + u64(3) + u64(2) + u64(0) + u64(2) + b"\x01"
    # Then the tagged sections of the kinds present (no references here).
    body += tag("corbelwick:compiled-plan:monotonicity:v1") + u64(1)
    body += text("m") + col("t") + CODE["t"] + b"\x03\x01"
    body += tag("corbelwick:compiled-plan:gap-detection:v1") + u64(1)
    body += text("g") + col("n") + CODE["n"] + f64(2.5) + f64(0.0) + u64(3) + b"\x00"
    body += tag("corbelwick:compiled-plan:mutually-exclusive:v1") + u64(1)
    body += text("x") + u64(2) + u64(0) + u64(1) + b"\x01"
    body += tag("corbelwick:compiled-plan:sum:v1") + u64(2)
    body += text("si") + col("a") + CODE["a"] + b"\x00" + opt(-2**127, i128) + opt(12, i128)
    body += text("sf") + col("f") + CODE["f"] + b"\x01" + opt(None, f64) + opt(-0.0, f64)
    # Every mean rule before every std_dev rule.
    body += tag("corbelwick:compiled-plan:statistic:v1") + u64(2)
    body += text("me") + col("f") + CODE["f"] + b"\x00" + opt(None, f64) + opt(3.0, f64)
    body += text("sd") + col("n") + CODE["n"] + b"\x01" + opt(0.25, f64) + opt(None, f64)
    body += tag("corbelwick:compiled-plan:conditional-unique:v1") + u64(1)
    body += text("c") + u64(1) + u64(0) + b"\x00"
    body += b"\x00" + col("s") + CODE["s"] + b"\x01\x01" + b"\x01\x04" + text("x")
    body += tag("corbelwick:compiled-plan:row-count-delta:v1") + u64(1)
    body += text("d") + text("prev") + opt(None, f64) + opt(0.5, f64)
    body += tag("corbelwick:compiled-plan:balance-equal:v1") + u64(1)
    body += text("b") + u64(0) + u64(1) + CODE["a"] + CODE["f"] + f64(1.0)
    body += tag("corbelwick:compiled-plan:dominant-value:v1") + u64(1)
    body += text("v") + col("s") + f64(0.75)
    assert got == digest(contract, body)


def test_bounds_change_the_digest_by_their_bits():
    # 0.0 and -0.0 hash differently; names that are not hashed do not count.
    one = plan_digest({"sum": [{"name": "s", "column": "f", "max": "0"}]})[1]
    two = plan_digest({"sum": [{"name": "s", "column": "f", "max": "-0"}]})[1]
    assert one != two
    left = plan_digest({"mutually_exclusive": [{"name": "x", "columns": ["a", "f"]}]})[1]
    assert left == plan_digest({"mutually_exclusive": [{"name": "x", "columns": ["a", "f"]}]})[1]
