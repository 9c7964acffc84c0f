"""The spilled diff against the in-memory diff on the same data, and the
partition files it writes: checked whole before use, refused when
damaged, and removed with their directory whatever the outcome."""

import os

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw
from diff_oracle import as_lines, diff, spill_dirs


def random_pair(n, seed):
    rng = np.random.default_rng(seed)
    keys = rng.permutation(n * 2)[:n]
    text = np.array([f"t{i}" for i in rng.integers(0, 50, n)], dtype=object)
    text[rng.random(n) < 0.1] = None
    before = pa.table({
        "id": pa.array(keys, pa.int64()),
        "code": pa.array([f"c{k % 7}" for k in keys]),
        "x": pa.array(rng.normal(size=n)),
        "t": pa.array(text, pa.string()),
        "l": pa.array([[int(k), None] if k % 5 else None for k in keys], pa.list_(pa.int32())),
    })
    keep = rng.random(n) > 0.05
    after = before.filter(pa.array(keep))
    m = after.num_rows
    x = after["x"].to_numpy().copy()
    change = rng.random(m) < 0.1
    x[change] += 1
    t = after["t"].to_pylist()
    for i in np.nonzero(rng.random(m) < 0.05)[0]:
        t[i] = None if t[i] is not None else ""
    after = after.set_column(2, "x", pa.array(x)).set_column(3, "t", pa.array(t, pa.string()))
    extra = pa.table({
        "id": pa.array(np.arange(n * 2, n * 2 + n // 20), pa.int64()),
        "code": pa.array(["new"] * (n // 20)),
        "x": pa.array(np.zeros(n // 20)),
        "t": pa.array([None] * (n // 20), pa.string()),
        "l": pa.array([None] * (n // 20), pa.list_(pa.int32())),
    })
    return before, pa.concat_tables([after, extra])


@pytest.mark.parametrize("fmt", ["jsonl", "arrow"])
@pytest.mark.parametrize("keys", [["id"], ["code", "id"]])
def test_both_modes_give_the_same_events(fmt, keys, spill_root, tmp_path):
    before, after = random_pair(20000, seed=len(keys))
    mem, mem_events = diff(before, after, keys, "memory", tmp_path, output_format=fmt)
    spill, spill_events = diff(before, after, keys, "spill", tmp_path, output_format=fmt)
    assert mem["metrics"]["partitions"] == 0 and spill["metrics"]["partitions"] == 64
    assert mem_events != spill_events  # each mode has its own order...
    assert as_lines(mem_events) == as_lines(spill_events)  # ...of the same events
    for r in (mem, spill):
        del r["metrics"]
    assert mem == spill
    assert mem["added_count"] == 1000 and mem["removed_count"] > 0 and mem["changed_count"] > 0
    assert spill_dirs(spill_root) == []


def test_batches_and_empty_batches_change_nothing(spill_root, tmp_path):
    before, after = random_pair(3000, seed=7)
    whole, whole_events = diff(before, after, ["id"], "spill", tmp_path)
    batches = []
    for b in after.to_batches(max_chunksize=100):
        batches += [b, b.slice(0, 0)]
    reader = pa.RecordBatchReader.from_batches(after.schema, batches)
    split, split_events = diff(before.combine_chunks(), reader, ["id"], "spill", tmp_path)
    assert split_events == whole_events
    assert split["changed"] == whole["changed"]


def test_metrics_of_a_spilled_diff(spill_root, tmp_path):
    before, after = random_pair(5000, seed=3)
    r, events = diff(before, after, ["id"], "spill", tmp_path)
    m = r["metrics"]
    # Partition records and the 64 + 64 headers, then the written events.
    assert m["temp_bytes"] > 128 * 92 + len(events)
    assert m["peak_temp_bytes"] >= m["temp_bytes"]
    assert m["output_records"] == len(events)
    # The 64 write buffers, the window of records, and the buffers of the
    # groups of rows encoded (17 at most, each keeping at most 64 KiB).
    assert 2 * 64 * 9216 + 17 * 65536 > m["peak_memory_bytes"] >= 64 * 9216


def corrupt(kind):
    def edit(path):
        data = bytearray(path.read_bytes())
        if kind == "payload byte":
            data[100] ^= 1
        elif kind == "appended byte":
            data.append(0)
        elif kind == "magic":
            data[0:8] = b"CWPART01"
        elif kind == "version":
            data[8] = 3
        elif kind == "schema digest":
            data[12] ^= 0xFF
        elif kind == "truncated":
            del data[50:]
        path.write_bytes(bytes(data))
    return edit


CORRUPTIONS = {
    "payload byte": "Diff partition payload checksum is invalid",
    "appended byte": "Diff partition file length is invalid",
    "magic": "Diff partition magic is invalid",
    "version": "Diff partition version is unsupported",
    "schema digest": "Diff partition schema digest is invalid",
    "truncated": "Diff partition is truncated",
}


@pytest.mark.parametrize("kind", list(CORRUPTIONS))
def test_damaged_partition_file_is_refused(kind, spill_root, tmp_path):
    before, after = random_pair(2000, seed=11)
    damaged = []

    def after_batches():
        # The before side is partitioned completely before the after side
        # is read: its sealed files are there to damage.
        (directory,) = spill_dirs(spill_root)
        for name in sorted(os.listdir(spill_root / directory)):
            path = spill_root / directory / name
            with open(path, "rb") as f:
                head = f.read(8)
            if head == b"CWPART02" and path.stat().st_size > 200:
                corrupt(kind)(path)
                damaged.append(name)
                break
        yield from after.to_batches()

    out = tmp_path / "o.jsonl"
    reader = pa.RecordBatchReader.from_batches(after.schema, after_batches())
    with pytest.raises(cw.CorbelWickCorruptDataError, match=f"^{CORRUPTIONS[kind]}$") as e:
        cw.diff_arrow(before, reader, ["id"], output_path=str(out))
    assert e.value.code == "CW_CORRUPT_PARTITION"
    assert isinstance(e.value, cw.CorruptDataError)
    assert len(damaged) == 1
    assert spill_dirs(spill_root) == [] and not out.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["spill"]


def test_partition_files_while_the_diff_runs(spill_root):
    before, after = random_pair(2000, seed=5)
    seen = {}

    def after_batches():
        (directory,) = spill_dirs(spill_root)
        names = os.listdir(spill_root / directory)
        seen["count"] = len(names)
        sealed = []
        for name in names:
            with open(spill_root / directory / name, "rb") as f:
                sealed.append(f.read(12) == b"CWPART02\x02\x00\x5c\x00")
        seen["sealed"] = sum(sealed)
        yield from after.to_batches()

    reader = pa.RecordBatchReader.from_batches(after.schema, after_batches())
    cw.diff_arrow(before, reader, ["id"])
    # 64 sealed before files and 64 after files being written.
    assert seen == {"count": 128, "sealed": 64}
    assert spill_dirs(spill_root) == []
