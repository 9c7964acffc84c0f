"""Partitioned checks: one report for the partitions as one dataset, on
worker threads when every rule is local to a row; the partitioned evidence
with its manifest; and the benchmark entry."""

import json
import re

import blake3
import numpy as np
import pyarrow as pa
import pytest
import rfc8785

import _corbelwick as cw
from contract_texts import v1, v2

SPILL_NAME = re.compile(r"^\.tmp[A-Za-z0-9]{6}$")

ROW_LOCAL = v2({"a": {"type": "int64", "min": 0, "max": 90},
                "s": {"type": "utf8", "not_null": True, "pattern": "^[a-z]+$"}},
               row_rules=[{"name": "a_lt_b", "compare": {"left": {"column": "a"}, "op": "lt", "right": {"column": "b"}}}])
WITH_UNIQUE = v2({"a": {"type": "int64", "min": 0, "unique": True}})


def partition(seed, n):
    rng = np.random.default_rng(seed)
    a = rng.integers(-10, 100, n)
    words = np.array(["ok", "fine", "Bad", "x1"], dtype=object)[rng.integers(0, 4, n)]
    mask = rng.random(n) < 0.05
    return pa.table({"a": pa.array(a, pa.int64()), "b": pa.array(rng.integers(0, 100, n), pa.int64()),
                     "s": pa.array(words, pa.string(), mask=mask)})


PARTS = [partition(i, n) for i, n in enumerate([500, 0, 1200, 37, 800])]
WHOLE = pa.concat_tables(PARTS)


def comparable(report):
    out = dict(report)
    out.pop("metrics")  # peaks are per partition in the parallel mode
    return out


@pytest.mark.parametrize("contract", [ROW_LOCAL, WITH_UNIQUE], ids=["parallel", "sequential"])
@pytest.mark.parametrize("threads", [None, 1, 3, 8])
@pytest.mark.parametrize("max_samples", [0, 7, 100000])
def test_partitions_report_as_the_concatenated_table(contract, threads, max_samples):
    whole = cw.check_arrow(WHOLE, contract, max_samples=max_samples)
    merged = cw.check_partitions_arrow(PARTS, contract, threads=threads, max_samples=max_samples)
    assert comparable(merged) == comparable(whole)
    assert merged["violation_count"] > len(PARTS)
    assert merged["truncated"] == (len(merged["findings"]) < merged["violation_count"])


def failing(after_batches, text):
    schema = PARTS[0].schema

    def batches():
        for _ in range(after_batches):
            yield PARTS[0].to_batches()[0]
        raise ValueError(text)

    return pa.RecordBatchReader.from_batches(schema, batches())


@pytest.mark.parametrize("attempt", range(5))
def test_the_lowest_failing_partition_decides_whatever_the_timing(attempt):
    sources = [PARTS[0], failing(200, "partition one failed"), failing(0, "partition two failed"), PARTS[2]]
    with pytest.raises(cw.CorbelWickArrowError, match="partition one failed"):
        cw.check_partitions_arrow(sources, ROW_LOCAL, threads=4)


@pytest.mark.parametrize("contract", [ROW_LOCAL, WITH_UNIQUE], ids=["parallel", "sequential"])
def test_a_failing_partition_leaves_no_spill_directory(contract, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    with pytest.raises(cw.CorbelWickArrowError):
        cw.check_partitions_arrow([PARTS[0], failing(3, "late failure")], contract, threads=2)
    assert [p for p in tmp_path.iterdir() if SPILL_NAME.match(p.name)] == []


def test_entry_refusals_in_their_order():
    with pytest.raises(cw.ContractError, match="^At least one partition is required$"):
        cw.check_partitions_arrow([], "not json")
    with pytest.raises(cw.ContractError, match="bound more than once"):
        cw.check_partitions_arrow([], ROW_LOCAL, references=[("r", PARTS[0]), ("r", PARTS[1])])
    with pytest.raises(cw.ContractError, match="Invalid contract JSON"):
        cw.check_partitions_arrow(PARTS, "not json", threads=0)
    with pytest.raises(cw.ContractError, match="^threads must be at least 1$"):
        cw.check_partitions_arrow(PARTS, ROW_LOCAL, threads=0)
    other = PARTS[2].replace_schema_metadata({"k": "v"})
    with pytest.raises(cw.SchemaError, match="; partition schema differs from the schema used to compile the contract$"):
        cw.check_partitions_arrow([PARTS[0], other], ROW_LOCAL)
    with pytest.raises(cw.ContractError, match="^No reference rule uses the bound reference datasets$") as caught:
        cw.check_partitions_arrow(PARTS, ROW_LOCAL, references=[("r", PARTS[0])])
    assert caught.value.code == "CW_REFERENCE_UNBOUND"


def test_a_single_partition_is_reported_alone_with_its_digest():
    one = cw.check_partitions_arrow([PARTS[0]], ROW_LOCAL)
    assert comparable(one) == comparable(cw.check_arrow(PARTS[0], ROW_LOCAL))
    assert one["contract_source_digest"].startswith("cw-contract-v2:")


# ---- partitioned evidence ---------------------------------------------------------

def framed(prefix, tag, doc):
    return prefix + blake3.blake3(tag.encode() + b"\x00" + rfc8785.dumps(doc)).hexdigest()


def test_partitioned_evidence_binds_every_partition_to_the_one_run():
    result = cw.check_partitions_with_evidence_arrow(PARTS, WITH_UNIQUE, max_samples=5)
    assert list(result) == ["manifest", "report"]
    report, manifest = result["report"], result["manifest"]
    assert comparable(report) == comparable(cw.check_arrow(WHOLE, WITH_UNIQUE, max_samples=5))
    entries = manifest["partitions"]
    assert [e["index"] for e in entries] == list(range(len(PARTS)))
    assert sum(e["rows"] for e in entries) == report["rows"]
    for entry, part in zip(entries, PARTS):
        assert entry["rows"] == part.num_rows
        assert "cw-fp-v2:" + bytes(entry["fingerprint_digest"]).hex() == cw.fingerprint_arrow(part, version="v2")
        for name in ("schema_digest", "compiled_plan_digest", "contract_source_digest"):
            assert entry[name] == report[name]
        unsigned = {k: v for k, v in entry.items() if k != "result_digest"}
        assert entry["result_digest"] == framed("cw-partition-result-v1:", "corbelwick:partition-result:v1",
                                                unsigned)
    summary = {"valid": report["valid"], "violation_count": report["violation_count"],
               "truncated": report["truncated"], "output_records": len(report["findings"])}
    assert manifest["global_result_digest"] == framed("cw-result-v1:", "corbelwick:validation-result:v1", summary)
    root = {k: v for k, v in manifest.items() if k != "root_digest"}
    assert manifest["root_digest"] == framed("cw-partition-root-v1:", "corbelwick:partition-manifest:v1", root)
    assert manifest["resources"]["max_samples"] == 5


def test_partitioned_evidence_refusals():
    other = PARTS[2].replace_schema_metadata({"k": "v"})
    with pytest.raises(cw.SchemaError, match="; partition schema differs"):
        cw.check_partitions_with_evidence_arrow([PARTS[0], other], ROW_LOCAL)
    with pytest.raises(cw.ContractError, match="^At least one partition is required$"):
        cw.check_partitions_with_evidence_arrow([], ROW_LOCAL)
    with pytest.raises(cw.ContractError, match="^No reference rule uses the bound dataset"):
        cw.check_partitions_with_evidence_arrow(PARTS, ROW_LOCAL, references=[("r", PARTS[0])])
    dictionary = pa.table({"d": pa.array(["x", "y"]).dictionary_encode()})
    with pytest.raises(cw.SchemaError, match="Unsupported Arrow type"):
        cw.check_partitions_with_evidence_arrow([dictionary], v1({}))


# ---- benchmark entry -----------------------------------------------------------------

def test_benchmark_check_times_one_run_and_returns_its_report():
    result = cw.benchmark_check_arrow(WHOLE, ROW_LOCAL, max_memory_bytes=1 << 30)
    assert list(result) == ["native_elapsed_ns", "report"]
    assert isinstance(result["native_elapsed_ns"], int) and result["native_elapsed_ns"] >= 0
    report = result["report"]
    assert "contract_source_digest" not in report
    assert report["resources"] == {"max_memory_bytes": 1 << 30, "max_temp_bytes": 4294967296,
                                   "max_output_records": 100000, "max_samples": 100}
    expected = cw.check_arrow(WHOLE, ROW_LOCAL, max_memory_bytes=1 << 30)
    expected.pop("contract_source_digest")
    assert comparable(report) == comparable(expected)
    with pytest.raises(cw.SchemaError, match="absent from the Arrow schema"):
        cw.benchmark_check_arrow(WHOLE, v1({"missing": {"min": 1}}))
    with pytest.raises(cw.ContractError, match="Invalid contract JSON"):
        cw.benchmark_check_arrow(WHOLE, "not json")


def pattern_partition(seed, n, chunk):
    """IDs and e-mail-like texts, mostly distinct, some broken, some non-ASCII,
    in batches of `chunk` rows."""
    rng = np.random.default_rng(seed)
    num = rng.integers(0, 10_000_000, n)
    ids = [f"AB-{int(x):07d}" for x in num]
    mails = [f"u{int(x)}@ex{int(x) % 7}.org" for x in num]
    for i in rng.integers(0, n, max(2, n // 60)):
        ids[int(i)] = ids[int(i)].replace("-", "٣" if i % 2 else "")
        mails[int(i)] = mails[int(i)].replace("@", "é@" if i % 2 else "")
    table = pa.table({"id": pa.array(ids), "mail": pa.array(mails)})
    return pa.Table.from_batches(table.to_batches(max_chunksize=chunk), table.schema)


# One pattern the kernel decides itself, one that needs the engine.
PATTERNS = v2({"id": {"pattern": r"^[A-Z]{2}-\d{7}$"}, "mail": {"pattern": r"^\w+@(\w+\.)+[a-z]{2,}$"}})


@pytest.mark.parametrize("shape", [(40, 300, 7), (3, 5000, 1000), (8, 2000, 2000)],
                         ids=["many-small-batches", "more-workers-than-partitions", "one-batch-each"])
def test_patterns_report_the_same_at_every_thread_count(shape):
    count, rows, chunk = shape
    parts = [pattern_partition(100 + i, rows, chunk) for i in range(count)]
    whole = cw.check_arrow(pa.concat_tables(parts), PATTERNS, max_samples=1_000_000)
    one = cw.check_partitions_arrow(parts, PATTERNS, threads=1, max_samples=1_000_000)
    assert comparable(one) == comparable(whole)
    assert {f["column"] for f in one["findings"]} == {"id", "mail"}
    for threads in (2, 8, 16):
        assert cw.check_partitions_arrow(parts, PATTERNS, threads=threads, max_samples=1_000_000) == one


@pytest.mark.parametrize("attempt", range(3))
def test_the_lowest_failing_partition_decides_with_patterns(attempt):
    good = pattern_partition(1, 3000, 100)

    def failing_after(batches, text):
        def gen():
            yield from good.to_batches()[:batches]
            raise ValueError(text)
        return pa.RecordBatchReader.from_batches(good.schema, gen())

    sources = [good, failing_after(25, "partition one failed"), failing_after(0, "partition two failed"), good]
    with pytest.raises(cw.CorbelWickArrowError, match="partition one failed"):
        cw.check_partitions_arrow(sources, PATTERNS, threads=4)
