"""The compiled-plan and schema digests of a report, recomputed from their
byte layout with PyPI blake3 (the schema part from the encoding model)."""

import json
import pathlib
import struct
import sys

import blake3
import pyarrow as pa

import _corbelwick as cw

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "encoding"))
import encoding_oracle  # noqa: E402


def u64(n):
    return struct.pack("<Q", n)


def i64(n):
    return struct.pack("<q", n)


def tag(t):
    return t.encode() + b"\0"


def text(s):
    b = s.encode()
    return u64(len(b)) + b


def opt_u64(v):
    return b"\0" if v is None else b"\1" + u64(v)


TABLE = pa.table(
    {
        "amount": pa.array([1, 2], pa.int32()),
        "price": pa.array([1, 2], pa.decimal128(5, 2)),
        "ratio": pa.array([0.5, 0.25], pa.float32()),
        "name": pa.array(["a", "z"]),
        "at": pa.array([946681200000000, 946681200000001], pa.timestamp("us", "UTC")),
        "flag": pa.array([True, True]),
        "code": pa.array([1, 2], pa.uint8()),
    }
)

CONTRACT = {
    "version": "corbelwick.contract.v2",
    "max_findings": 9,
    "columns": {
        "amount": {"min": -5, "max": "+7", "not_null": True, "required": True},
        "price": {"min": "1.5"},
        "ratio": {"max": 0.5, "nan": "allow"},
        # Sorted by bytes: "a" < "z" < "é" (0xC3).
        "name": {"allowed": ["z", "\u00e9", "a"], "pattern": "^\\w", "max_length": 3},
        "at": {"min": "2000-01-01T00:00:00+01:00"},
    },
    "row_rules": [
        {"name": "tiny", "compare": {"left": {"column": "ratio"}, "op": "gt", "right": {"literal": 1e-50},
                                     "nulls": "fail"}},
        {"name": "flagged", "compare": {"left": {"literal": True}, "op": "eq", "right": {"column": "flag"}}},
        {"name": "small code", "compare": {"left": {"column": "code"}, "op": "lte", "right": {"literal": 200}}},
        {"name": "a has amount", "when": {"left": {"column": "name"}, "op": "eq", "right": {"literal": "a"},
                                          "nulls": "equal"},
         "assert": {"column": "amount", "min": 0}},
    ],
}

NO_FLAGS = b"\0\0\0\0\0"


def expected_plan_digest():
    schema = encoding_oracle.schema_digest_v2(TABLE.schema)
    b = tag("corbelwick:compiled-plan:v2") + schema + u64(9)
    # amount (I32): required, not_null, NaN guarded by its bounds; Int -5..7.
    b += u64(0) + text("amount") + b"\x03" + b"\1\1\0\1\0"
    b += b"\1\x00" + i64(-5) + b"\1\x00" + i64(7) + b"\0\0"
    # price (Decimal128(5, 2)): Decimal bound, scale 2, unscaled 150 as i128.
    b += u64(1) + text("price") + b"\x0d\x05\x02" + b"\0\0\0\1\0"
    b += b"\1\x04\x02" + (150).to_bytes(16, "little", signed=True) + b"\0" + b"\0\0"
    # ratio (F32): max read as a 32-bit float, NaN allowed.
    b += u64(2) + text("ratio") + b"\x09" + b"\0\0\0\1\1"
    b += b"\0" + b"\1\x02" + struct.pack("<f", 0.5) + b"\0\0"
    # name (Utf8, code 0x0F): pattern source, allowed in byte order, length section.
    b += u64(3) + text("name") + b"\x0f" + NO_FLAGS + b"\0\0"
    b += b"\1" + text("^\\w") + b"\1" + u64(3) + text("a") + text("z") + text("\u00e9")
    b += tag("corbelwick:compiled-plan:length:v1") + opt_u64(None) + opt_u64(3)
    # at (Timestamp, code 0x0E + unit name): 1999-12-31T23:00:00Z in microseconds.
    b += u64(4) + text("at") + b"\x0e" + text("Microsecond") + b"\0\0\0\1\0"
    b += b"\1\x05" + i64(946681200000000) + text("Microsecond") + b"\0" + b"\0\0"

    def column(index, name, code):
        return b"\0" + u64(index) + text(name) + code

    b += u64(4)
    # op byte before nulls byte; 1e-50 rounds to an f32 zero, widened.
    b += text("tiny") + b"\0" + column(2, "ratio", b"\x09") + b"\x04\x01" + b"\1\x03" + struct.pack("<d", 0.0)
    b += text("flagged") + b"\0" + b"\1\x00\x01" + b"\x00\x00" + column(5, "flag", b"\x00")
    b += text("small code") + b"\0" + column(6, "code", b"\x05") + b"\x03\x00" + b"\1\x02" + u64(200)
    # Conditional: when comparison, then assertion index, name and rules.
    b += text("a has amount") + b"\1" + column(3, "name", b"\x0f") + b"\x00\x02" + b"\1\x04" + text("a")
    b += u64(0) + text("amount") + b"\0\0\0\1\0" + b"\1\x00" + i64(0) + b"\0" + b"\0\0"
    # No row count, then the four always-written dataset lists.
    b += b"\0"
    b += u64(0) * 4
    return "cw-plan-v2:" + blake3.blake3(b).hexdigest(), schema


def test_report_digests_match_the_byte_layout():
    plan, schema = expected_plan_digest()
    report = cw.validate_arrow(TABLE, json.dumps(CONTRACT))
    assert report["compiled_plan_digest"] == plan
    assert report["schema_digest"] == "cw-schema-v1:" + blake3.blake3(tag("corbelwick:schema:v1") + schema).hexdigest()


def test_v1_plan_digest_has_no_row_or_dataset_sections():
    contract = {"version": "corbelwick.contract.v1", "columns": {"code": {"max": 200}}}
    schema = encoding_oracle.schema_digest_v2(TABLE.schema)
    b = tag("corbelwick:compiled-plan:v1") + schema + u64(100)
    b += u64(6) + text("code") + b"\x05" + b"\0\0\0\1\0" + b"\0" + b"\1\x01" + u64(200) + b"\0\0"
    report = cw.validate_arrow(TABLE, json.dumps(contract))
    assert report["compiled_plan_digest"] == "cw-plan-v1:" + blake3.blake3(b).hexdigest()
