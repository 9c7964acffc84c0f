"""The diff on the worker pool: rows are encoded a window at a time, a range
of rows per task, then charged and put into the key map in row order (in
memory), or appended to their partition files in row order (spilled).
Results, metrics and output files must be those of a run on one thread,
and the first failure in row order must win."""

import pickle
import random

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import _corbelwick as cw
from diff_oracle import MODES, read_events, spill_dirs
from single_thread import outcome, own_batches, single_threaded


def sides(n, seed=3):
    """Two sides of n rows with nulls, strings, lists and changes of every
    kind (removed, added, changed cells), the after side shuffled."""
    rng = random.Random(seed)
    ids = list(range(n))

    def columns(keys, bump):
        return {
            "id": pa.array(keys, pa.int64()),
            "name": pa.array([None if (k + bump) % 17 == 0 else f"n{(k * 7 + bump) % 1000}" for k in keys]),
            "score": pa.array([((k * 13 + bump) % 101) / 4 for k in keys], pa.float64()),
            "tags": pa.array([[k % 5] * ((k + bump) % 3) for k in keys], pa.list_(pa.int32())),
        }

    before = pa.table(columns(ids, 0))
    kept = [k for k in ids if k % 50 != 7]
    after_ids = kept + list(range(n, n + n // 40))
    rng.shuffle(after_ids)
    after = pa.table(columns(after_ids, 0))
    changed = pa.table(columns(after_ids, 1))
    mask = pa.array([k % 9 == 4 for k in after_ids])
    after = pa.table({c: pc.if_else(mask, changed[c], after[c]) for c in after.column_names})
    return before, after


N = 60_000  # past the size at which the key map grows on the pool
# As the child of single_threaded gets them: pickling leaves out a validity
# bitmap that marks no null, and the memory figures count the buffers held.
BEFORE, AFTER = pickle.loads(pickle.dumps(sides(N)))
LAYOUTS = {
    # One batch a side, longer than a window of rows.
    "one batch over several windows": (BEFORE.combine_chunks(), AFTER.combine_chunks()),
    # Many batches of a few rows each.
    "many small batches": (own_batches(BEFORE.slice(0, 5000), 7), own_batches(AFTER.slice(0, 5000), 5)),
    # Fewer batches than workers, each split over a few tasks.
    "fewer batches than workers": (pa.Table.from_batches(BEFORE.slice(0, 3000).to_batches(max_chunksize=1500)),
                                   pa.Table.from_batches(AFTER.slice(0, 3000).to_batches(max_chunksize=3000))),
}


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_pool_gives_the_single_thread_result_and_file(layout, mode, tmp_path):
    before, after = LAYOUTS[layout]
    out = tmp_path / "pool.jsonl"
    one = tmp_path / "one.jsonl"
    kwargs = dict(MODES[mode], max_samples=5, max_memory_bytes=1 << 30)
    r = cw.diff_arrow(before, after, ["id"], output_path=str(out), **kwargs)
    assert single_threaded("diff_arrow", before, after, ["id"], output_path=str(one), **kwargs) == ("ok", r)
    assert out.read_bytes() == one.read_bytes()
    # Against the rows themselves.
    b = {row["id"]: row for row in before.to_pylist()}
    a = {row["id"]: row for row in after.to_pylist()}
    events = read_events(out)
    assert sorted(int(e["key"]) for e in events if e["kind"] == "added") == sorted(a.keys() - b.keys())
    assert sorted(int(e["key"]) for e in events if e["kind"] == "removed") == sorted(b.keys() - a.keys())
    assert sorted(int(e["key"]) for e in events if e["kind"] == "changed") == sorted(
        k for k in a.keys() & b.keys() if a[k] != b[k])


def with_duplicates(table, pairs):
    """The table with the key of row `later` set to that of row `earlier`
    for each (earlier, later) pair."""
    ids = table["id"].to_pylist()
    for earlier, later in pairs:
        ids[later] = ids[earlier]
    return table.set_column(0, "id", pa.array(ids, pa.int64()))


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("side", ["before", "after"])
@pytest.mark.parametrize(
    "pairs,named",
    [
        # Both rows of a pair in one window; the pair whose later row comes
        # first names the error, whatever task or key-map region holds it.
        ([(100, 9000), (3000, 4000)], 3000),
        ([(10, 30_000), (20_000, 20_001)], 20_000),
        # A pair across windows, and one whose later row is in a later task.
        ([(5, 17_000), (16_000, 39_000)], 5),
    ],
)
def test_first_duplicate_in_row_order_wins(pairs, named, side, mode, spill_root):
    before, after = LAYOUTS["one batch over several windows"]
    key = str(before["id"][named].as_py()) if side == "before" else str(after["id"][named].as_py())
    if side == "before":
        before = with_duplicates(before, pairs)
    else:
        after = with_duplicates(after, pairs)
    got = outcome(cw.diff_arrow, before, after, ["id"], **MODES[mode])
    if mode == "spill":
        # Spilled, a duplicate is found while its partition pair is
        # compared: the partitions' order decides which one.
        table = before if side == "before" else after
        key = next(k for k in (str(table["id"][p].as_py()) for p, _ in pairs) if k in got[2])
    assert got == ("error", "CorbelWickException", f"Duplicate key `{key}`; diff keys must be unique")
    assert single_threaded("diff_arrow", before, after, ["id"], **MODES[mode]) == got
    assert spill_dirs(spill_root) == []


def unencodable_at(table, row):
    """The table with a time column, null except at `row`: a non-null time
    cell has no canonical bytes."""
    values = [None] * table.num_rows
    values[row] = 5
    return table.append_column("t", pa.array(values, pa.time64("us")))


@pytest.mark.parametrize("side", ["before", "after"])
@pytest.mark.parametrize(
    "bad_row,duplicate,wins",
    [
        # The cell fails in a later task than the duplicate's later row.
        (6000, (100, 2000), "duplicate"),
        # The cell fails first: the duplicate after it is never reached.
        (1500, (100, 2000), "cell"),
        # Both in one task.
        (1100, (1050, 1200), "cell"),
    ],
)
def test_unencodable_cell_against_duplicate(bad_row, duplicate, wins, side, tmp_path):
    before, after = LAYOUTS["one batch over several windows"]
    other = before if side == "after" else after
    table = before if side == "before" else after
    key = str(table["id"][duplicate[0]].as_py())
    table = unencodable_at(with_duplicates(table, [duplicate]), bad_row)
    other = other.append_column("t", pa.nulls(other.num_rows, pa.time64("us")))
    before, after = (table, other) if side == "before" else (other, table)
    out = tmp_path / "o.jsonl"
    got = outcome(cw.diff_arrow, before, after, ["id"], spill="never", output_path=str(out))
    if wins == "duplicate":
        assert got == ("error", "CorbelWickException", f"Duplicate key `{key}`; diff keys must be unique")
    else:
        assert got[:2] == ("error", "SchemaError") and "Time64" in got[2]
    assert single_threaded("diff_arrow", before, after, ["id"], spill="never", output_path=str(out)) == got
    assert list(tmp_path.iterdir()) == []
