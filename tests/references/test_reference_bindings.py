"""Reference datasets as the entry functions bind them: unbound and unused
names, key columns that do not pair, faulty reference streams, the order of
set-up refusals, and reference rules through the partitioned and evidence
entries."""
import os
import struct

import pyarrow as pa
import pytest

import _corbelwick as cw
from evidence_oracle import report_digests
from reference_model import contract, expected, found, rule

LOCAL = pa.table({
    "k": pa.array([1, 2, 3, None, 9], pa.int64()),
    "s": pa.array(["a", "b", "c", "d", "e"], pa.string()),
    "k32": pa.array([1, 2, 3, 4, 5], pa.int32()),
})
REF = pa.table({"id": pa.array([1, 2, 3], pa.int64()), "name": pa.array(["a", "b", "c"], pa.string())})


def refused(text, references, cls=cw.ContractError, **limits):
    with pytest.raises(cls) as info:
        cw.validate_arrow(LOCAL, text, references=references, **limits)
    return str(info.value), info.value.code, getattr(info.value, "path", None)


def test_a_rule_whose_dataset_is_not_bound():
    assert refused(contract(rule("fk", ["k"], "ref", ["id"])), [("other", REF)]) == (
        "Reference rule `fk` needs a dataset bound to `ref`", "CW_REFERENCE_UNBOUND", "$.dataset_rules.references[fk]")
    # A dataset that a row_count_delta rule names is taken by it first.
    delta = {"row_count_delta": [{"name": "d", "against_reference": "ref"}]}
    assert refused(contract(rule("fk", ["k"], "ref", ["id"]), dataset_rules=delta), [("ref", REF)])[:2] == (
        "Reference rule `fk` needs a dataset bound to `ref`", "CW_REFERENCE_UNBOUND")
    # The same dataset under other reference columns would need a second read.
    two = contract(rule("fk", ["k"], "ref", ["id"]), rule("by_name", ["s"], "ref", ["name"]))
    assert refused(two, [("ref", REF)])[:2] == (
        "Reference rule `by_name` needs a dataset bound to `ref`", "CW_REFERENCE_UNBOUND")


def test_bound_datasets_no_rule_uses():
    text = contract(rule("fk", ["k"], "ref", ["id"]))
    assert refused(text, [("zed", REF), ("ref", REF), ("b", REF)]) == (
        "No reference rule uses the bound dataset(s): b, zed", "CW_REFERENCE_UNBOUND", None)
    assert refused(contract(), [("unused", REF)])[:2] == (
        "No reference rule uses the bound dataset(s): unused", "CW_REFERENCE_UNBOUND")
    # An empty binding name sorts first and keeps its separator.
    assert refused(contract(), [("b", REF), ("", REF)])[:2] == (
        "No reference rule uses the bound dataset(s): , b", "CW_REFERENCE_UNBOUND")


def test_unused_bindings_are_refused_after_the_earlier_set_up_steps(tmp_path, monkeypatch):
    unique = contract(rule("fk", ["k"], "ref", ["id"]), columns={"s": {"unique": True}})
    bindings = [("ref", REF), ("unused", REF)]
    # A memory limit met by the unique state's set-up ...
    with pytest.raises(cw.ResourceLimitError):
        cw.validate_arrow(LOCAL, unique, references=bindings, max_memory_bytes=1000)
    # ... and a missing temporary directory (of the unique state, or of the
    # reference scan) are reported rather than the unused binding.
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    for text in (unique, contract(rule("fk", ["k"], "ref", ["id"]))):
        with pytest.raises(cw.CorbelWickIoError) as info:
            cw.validate_arrow(LOCAL, text, references=bindings)
        assert info.value.code == "CW_IO"
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    assert refused(unique, bindings)[0] == "No reference rule uses the bound dataset(s): unused"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("local_column,reference,message", [
    ("k32", pa.table({"id": pa.array([1], pa.int64())}), "Reference rule `fk` pairs `Int32` with `Int64` at key position 0"),
    ("k", pa.table({"id": pa.array([1], pa.int32())}), "Reference rule `fk` pairs `Int64` with `Int32` at key position 0"),
    ("s", pa.table({"id": pa.array(["a"], pa.large_string())}),
     "Reference rule `fk` pairs `Utf8` with `LargeUtf8` at key position 0"),
])
def test_key_types_that_do_not_pair(local_column, reference, message):
    assert refused(contract(rule("fk", [local_column], "ref", ["id"])), [("ref", reference)]) == (
        message, "CW_CONTRACT_TYPE_MISMATCH", None)


def test_timestamp_units_must_match():
    local = pa.table({"t": pa.array([0], pa.timestamp("ms"))})
    with pytest.raises(cw.ContractError) as info:
        cw.validate_arrow(local, contract(rule("fk", ["t"], "ref", ["t"])),
                          references=[("ref", pa.table({"t": pa.array([0], pa.timestamp("us"))}))])
    assert info.value.code == "CW_CONTRACT_TYPE_MISMATCH"
    assert str(info.value).endswith("at key position 0")


def test_a_rule_sharing_a_scan_still_has_its_key_types_compared():
    # The second rule reuses the first one's scan of `ref`; its Int32 key
    # against the Int64 column is a type error, not five missing keys.
    text = contract(rule("fk", ["k"], "ref", ["id"]), rule("fk32", ["k32"], "ref", ["id"]))
    assert refused(text, [("ref", REF)]) == (
        "Reference rule `fk32` pairs `Int32` with `Int64` at key position 0",
        "CW_CONTRACT_TYPE_MISMATCH", None)
    # A rule pairing matching types reuses it and is checked as usual.
    text = contract(rule("fk", ["k"], "ref", ["id"]), rule("again", ["k"], "ref", ["id"], "reject"))
    report = cw.validate_arrow(LOCAL, text, references=[("ref", REF)])
    assert [e["missing_distinct_keys"] for e in report["references"]] == [1, 1]
    assert report["violation_count"] == 3


def test_a_reference_column_that_is_not_there():
    assert refused(contract(rule("fk", ["k", "s"], "ref", ["id", "nope"])), [("ref", REF)], cw.SchemaError) == (
        "Reference dataset `ref` has no column `nope` for rule `fk`", "CW_MISSING_COLUMN", None)


def test_key_cells_without_key_bytes():
    lists = pa.array([[1], None], pa.list_(pa.int64()))
    local = pa.table({"l": lists})
    reference = pa.table({"l": pa.array([None, None], pa.list_(pa.int64()))})
    text = contract(rule("fk", ["l"], "ref", ["l"]))
    with pytest.raises(cw.SchemaError) as info:
        cw.validate_arrow(local, text, references=[("ref", reference)])
    assert info.value.code == "CW_UNSUPPORTED_TYPE"
    assert "composite uniqueness for " in str(info.value)
    # Null list cells make no key and raise nothing, on either side.
    report = cw.validate_arrow(local.slice(1), text, references=[("ref", reference)])
    assert report["references"][0]["checked_distinct_keys"] == 0 and report["valid"] is True


def test_faulty_reference_streams(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    text = contract(rule("fk", ["s"], "ref", ["name"]))

    def failing():
        yield pa.record_batch({"name": pa.array(["a"] * 50_000, pa.string())})
        raise ValueError("reference producer broke")

    reader = pa.RecordBatchReader.from_batches(pa.schema([("name", pa.string())]), failing())
    with pytest.raises(cw.CorbelWickArrowError, match="reference producer broke"):
        cw.validate_arrow(LOCAL, text, references=[("ref", reader)], max_memory_bytes=1 << 20)
    # Offsets that point outside their buffer are refused, not read.
    broken = pa.Array.from_buffers(pa.string(), 3, [None, pa.py_buffer(struct.pack("<4i", 0, 1 << 30, 2, 3)),
                                                    pa.py_buffer(b"abc")])
    with pytest.raises(cw.CorbelWickArrowError):
        cw.validate_arrow(LOCAL, text, references=[("ref", pa.table({"name": broken}))])
    with pytest.raises(cw.CorbelWickArrowError):
        cw.validate_arrow(pa.table({"s": broken}), text, references=[("ref", REF)])
    # A reference column the version 2 fingerprint cannot encode.
    dictionary = pa.table({"name": pa.array(["a"]), "d": pa.array(["x"]).dictionary_encode()})
    with pytest.raises(cw.SchemaError) as info:
        cw.validate_arrow(LOCAL, text, references=[("ref", dictionary)])
    assert info.value.code == "CW_UNSUPPORTED_TYPE"
    assert os.listdir(tmp_path) == []


# ---- the other entries -------------------------------------------------------------

ORDERS = pa.table({"customer": pa.array([5, 1, 7, None, 5, 8, 1, 12, 7, 3], pa.int64())})
CUSTOMERS = pa.table({"id": pa.array([1, 3, 5, 8], pa.int64())})
FK = contract(rule("fk", ["customer"], "customers", ["id"], "reject"))


def comparable(report):
    return {k: v for k, v in report.items() if k != "metrics"}


@pytest.mark.parametrize("threads", [None, 4])
def test_partitions_run_in_order_as_one_dataset(threads):
    parts = [ORDERS.slice(0, 3), ORDERS.slice(3, 0), ORDERS.slice(3, 4), ORDERS.slice(7)]
    report = cw.check_partitions_arrow(parts, FK, references=[("customers", CUSTOMERS)], threads=threads)
    whole = cw.check_arrow(ORDERS, FK, references=[("customers", CUSTOMERS)])
    assert comparable(report) == comparable(whole)
    entry, findings, total = expected(ORDERS, ["customer"], CUSTOMERS, ["id"], "fk", "customers", "reject")
    assert report["references"] == [entry] and found(report) == findings and report["violation_count"] == total
    assert [f["row"] for f in report["findings"]] == [3, 2, 7]


def test_partitioned_evidence_with_references():
    parts = [ORDERS.slice(0, 5), ORDERS.slice(5)]
    result = cw.check_partitions_with_evidence_arrow(parts, FK, references=[("customers", CUSTOMERS)])
    whole = cw.check_arrow(ORDERS, FK, references=[("customers", CUSTOMERS)])
    assert comparable(result["report"]) == comparable(whole)


def test_evidence_covers_the_reference_entries():
    result = cw.check_with_evidence_arrow(ORDERS, FK, references=[("customers", CUSTOMERS)])
    report = result["report"]
    assert comparable(report) == comparable(cw.validate_arrow(ORDERS, FK, references=[("customers", CUSTOMERS)]))
    assert report["references"][0]["reference_fingerprint"] == cw.fingerprint_arrow(CUSTOMERS, version="v2")
    assert result["evidence"]["result"] == {"valid": False, "violation_count": 3, "output_records": 3,
                                            "truncated": False, **report_digests(report)}
    # The reference's fingerprint enters the report digest.
    changed = dict(report, references=[dict(report["references"][0], reference_fingerprint="cw-fp-v2:" + "0" * 64)])
    assert report_digests(changed)["report_digest"] != result["evidence"]["result"]["report_digest"]
