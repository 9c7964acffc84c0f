"""Spill directories of unique columns: where they are made, what they hold
while the run lasts, and that nothing is left behind on success, on limit
errors and on bad input."""

import json
import os
import re

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw

SPILL_NAME = re.compile(r"^\.tmp[A-Za-z0-9]{6}$")
SCHEMA = pa.schema([("k", pa.int64()), ("s", pa.string())])


def contract(*unique):
    return json.dumps({"version": "corbelwick.contract.v1",
                       "columns": {name: {"unique": True} for name in unique}})


def batch(start, n=5000):
    keys = np.arange(start, start + n) % 7919  # repeats after 7919 rows
    return pa.record_batch([pa.array(keys), pa.array([f"v{k}" for k in keys])], schema=SCHEMA)


def reader(batches, schema=SCHEMA):
    return pa.RecordBatchReader.from_batches(schema, batches)


def test_run_files_live_in_one_directory_under_tmpdir_while_the_run_lasts(spill_root):
    seen = []

    def batches():
        for i in range(6):
            # The generator runs inside the call, between two batches.
            seen.append(sorted(os.listdir(spill_root)))
            if i == 5:
                (directory,) = seen[-1]
                files = os.listdir(spill_root / directory)
                seen.append(files)
                for name in files:
                    assert SPILL_NAME.match(name)
                    with open(spill_root / directory / name, "rb") as f:
                        assert f.read(8) == b"CWRUN001"
            yield batch(5000 * i)

    report = cw.validate_arrow(reader(batches()), contract("k", "s"), max_memory_bytes=100_000)
    assert len(seen[0]) == 1 and SPILL_NAME.match(seen[0][0])
    assert all(entry == seen[0] for entry in seen[1:6])
    assert len(seen[6]) >= 2  # run files of both columns
    assert report["metrics"]["exact_runs"] > 0
    assert report["violation_count"] == 2 * (30000 - 7919)
    assert os.listdir(spill_root) == []


def test_tmpdir_is_read_at_call_time(tmp_path, monkeypatch):
    table = pa.Table.from_batches([batch(0, 10)])
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    with pytest.raises(cw.CorbelWickIoError) as info:
        cw.validate_arrow(table, contract("k"))
    assert info.value.code == "CW_IO"
    # A run without unique columns needs no spill directory.
    assert cw.validate_arrow(table, json.dumps({"version": "corbelwick.contract.v1", "columns": {"k": {}}}))["valid"]
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    assert cw.validate_arrow(table, contract("k"))["valid"]
    assert list(tmp_path.iterdir()) == []


def test_temporary_storage_limit(spill_root):
    with pytest.raises(cw.ResourceLimitError) as info:
        cw.validate_arrow(reader(batch(5000 * i) for i in range(4)), contract("k"),
                          max_memory_bytes=32_000, max_temp_bytes=40000)
    e = info.value
    assert e.code == "CW_RESOURCE_LIMIT"
    assert e.resource == "temporary storage"
    assert e.limit_bytes == 40000
    # A run file of fixed entries: 60 header bytes and 16 per entry.
    assert e.requested_bytes > 60 and (e.requested_bytes - 60) % 16 == 0
    assert e.used_bytes + e.requested_bytes > e.limit_bytes
    assert e.remaining_bytes == e.limit_bytes - e.used_bytes
    assert os.listdir(spill_root) == []


def test_memory_limit_below_the_sample_area(spill_root):
    with pytest.raises(cw.ResourceLimitError) as info:
        cw.validate_arrow(reader([batch(0)]), contract("s"), max_memory_bytes=1000, max_samples=100)
    assert info.value.resource == "memory"
    assert info.value.requested_bytes == 1600
    assert os.listdir(spill_root) == []


def test_small_memory_spills_instead_of_failing(spill_root):
    report = cw.validate_arrow(reader(batch(5000 * i) for i in range(8)), contract("k", "s"),
                               max_memory_bytes=100000)
    assert report["violation_count"] == 2 * (40000 - 7919)
    assert report["metrics"]["peak_memory_bytes"] <= 100000
    assert report["metrics"]["exact_runs"] > 2
    assert os.listdir(spill_root) == []


def test_bad_input_after_spilling_leaves_nothing(spill_root):
    # (A batch of another schema cannot be told through the C stream, which
    # carries the schema once; the engine's own schema check is covered by
    # the C++ tests.)
    during = []

    def broken():
        yield batch(0)
        yield batch(5000)
        (directory,) = os.listdir(spill_root)
        during.extend(os.listdir(spill_root / directory))
        raise ValueError("producer broke")

    with pytest.raises(cw.CorbelWickArrowError):
        cw.validate_arrow(reader(broken()), contract("k", "s"), max_memory_bytes=100_000)
    assert len(during) >= 2  # runs of both columns existed
    assert os.listdir(spill_root) == []


def test_a_nested_value_without_encoding_ends_the_run(spill_root):
    durations = pa.array([[1], [2], [1]], pa.list_(pa.duration("s")))
    table = pa.table({"d": durations})
    with pytest.raises(cw.CorbelWickError) as info:
        cw.validate_arrow(table, json.dumps({"version": "corbelwick.contract.v1", "columns": {"d": {"unique": True}}}))
    assert info.value.code == "CW_UNSUPPORTED_TYPE"
    assert os.listdir(spill_root) == []
