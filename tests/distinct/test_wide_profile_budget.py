"""A wide exact profile just short of its budget does the work of one that
fits, and little more: where memory is short the largest buffer among the
columns becomes a run, so a column that spills writes about one run, never
runs of a few entries, and no more columns are limited than before. Every
count given is the count a large budget gives.

What a call writes is watched by a small preload library, built here, that
notes the size of every file the module syncs (each run is synced once), in
a child process of each case."""

import json
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw
from memory_growth import child_json
from preload import build_library, child_environment

SYNCS_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

int fdatasync(int fd) {
  struct stat st;
  const char* log = getenv("CW_TEST_SYNCS");
  if (log != NULL && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    FILE* f = fopen(log, "a");
    if (f != NULL) {
      fprintf(f, "%lld\n", (long long)st.st_size);
      fclose(f);
    }
  }
  return ((int (*)(int))dlsym(RTLD_NEXT, "fdatasync"))(fd);
}
"""

CHILD = r"""
import json, sys
import numpy as np, pyarrow as pa, _corbelwick as cw
columns, rows, budget, temp = map(int, sys.argv[1:5])
table = pa.table({f"c{i}": pa.array(np.random.default_rng(7).integers(0, 15, rows)) for i in range(columns)})
profile = cw.profile_arrow(table, distinct="exact", max_memory_bytes=budget, max_temp_bytes=temp)
print(json.dumps(profile["columns"]))
"""

# A run of n entries of these columns: the header, and per entry a length,
# the cell (a tag and 8 bytes) and the row.
HEADER, ENTRY = 60, 4 + 9 + 8


def wide(columns, rows):
    return pa.table({f"c{i}": pa.array(np.random.default_rng(7).integers(0, 15, rows)) for i in range(columns)})


@pytest.fixture(scope="module")
def syncs_library(tmp_path_factory):
    return build_library(tmp_path_factory.mktemp("syncs"), SYNCS_C)


def profile_in_child(library, tmp_path, columns, rows, budget, temp=4 << 30):
    """The profile's columns and the sizes of the files it synced."""
    log = tmp_path / "syncs.txt"
    log.unlink(missing_ok=True)
    spill = tmp_path / "spill"
    spill.mkdir(exist_ok=True)
    env = child_environment(library, CW_TEST_SYNCS=str(log), TMPDIR=str(spill))
    child = subprocess.run([sys.executable, "-c", CHILD, str(columns), str(rows), str(budget), str(temp)], env=env,
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    synced = sorted(int(line) for line in log.read_text().split()) if log.exists() else []
    return json.loads(child.stdout), synced


def limited(columns):
    return sum(c["distinct_limited"] for c in columns)


def same_counts(columns, reference):
    for got, want in zip(columns, reference):
        if got["distinct_limited"]:
            assert got["distinct_count"] is None
            got = dict(got, distinct_count=want["distinct_count"], distinct_limited=False)
        assert got == want


# (columns, rows, budgets just short of what fits, with the columns an
# earlier build limited there while it wrote thousands of runs of a few
# entries).
CASES = [
    (5000, 20, [(16 << 20, 612), (9 << 20, 1295)]),
    (20_000, 5, [(64 << 20, 2448), (33 << 20, 5472)]),
    (2000, 2000, [(64 << 20, 493), (32 << 20, 924)]),
]


@pytest.mark.parametrize("columns, rows, short", CASES, ids=["5000x20", "20000x5", "2000x2000"])
def test_a_budget_just_short_writes_about_one_run_per_column_that_spills(syncs_library, tmp_path, columns, rows,
                                                                         short):
    reference = cw.profile_arrow(wide(columns, rows), distinct="exact", max_memory_bytes=8 << 30)["columns"]
    assert limited(reference) == 0
    for budget, limited_before in short:
        profile, runs = profile_in_child(syncs_library, tmp_path, columns, rows, budget)
        assert limited(profile) <= limited_before
        same_counts(profile, reference)
        # At most one run for each column, each of a quarter of a column's
        # rows at least.
        assert len(runs) <= columns - limited(profile), budget
        assert all(size >= HEADER + ENTRY * (rows // 4) for size in runs), (budget, runs[:5])
    # The first of the budgets just short now counts every column.
    first, _ = profile_in_child(syncs_library, tmp_path, columns, rows, short[0][0])
    assert first == reference


def test_a_column_whose_spill_is_refused_is_limited_and_the_others_go_on(syncs_library, tmp_path):
    # Temporary storage for a few dozen of the runs the columns write where
    # memory is short: the columns whose run is refused are limited, which
    # frees their memory all the same.
    reference = cw.profile_arrow(wide(2000, 2000), distinct="exact", max_memory_bytes=8 << 30)["columns"]
    profile, runs = profile_in_child(syncs_library, tmp_path, 2000, 2000, 64 << 20, temp=1 << 20)
    # An earlier build limited 708 here.
    assert 0 < limited(profile) <= 708
    assert sum(runs) <= 1 << 20
    same_counts(profile, reference)


def near_budget_tables():
    rng = np.random.default_rng(11)
    eight = pa.table({f"c{i}": rng.integers(0, 30_000 // (1 + i % 2 * i), 50_000) for i in range(8)})
    rng = np.random.default_rng(1)
    six = pa.table({f"c{j}": pa.array(rng.integers(0, 10**9, 100_000)) for j in range(6)})
    rng = np.random.default_rng(3)
    forty = pa.table({f"c{j}": pa.array(rng.integers(0, 5000, 20_000)) for j in range(40)})
    return eight, six, forty


def test_a_profile_near_its_budget_counts_every_column_and_fails_nothing():
    # When a column short of memory made another spill and every column
    # stayed alive, the sets held the whole budget at the end and the first
    # merge was refused: eight columns in batches of 10,000 failed at 11 of
    # these 30 budgets, where an earlier build limited 2 to 6 columns. Now
    # each merge gets room from the buffers of the columns not finished
    # yet, and no column is limited here, nor in the other two tables (an
    # earlier build limited 4 of the six at 256 KiB, 29 of the forty at
    # 3 MiB).
    eight, six, forty = near_budget_tables()
    cases = [(eight, 10_000, budget << 10) for budget in range(64, 1024, 32)]
    cases += [(six, None, 256 << 10), (forty, None, 3 << 20)]
    references = {}
    for table, chunk, budget in cases:
        if id(table) not in references:
            references[id(table)] = cw.profile_arrow(table, distinct="exact", max_memory_bytes=8 << 30)
        source = table.to_reader(max_chunksize=chunk) if chunk else table
        assert cw.profile_arrow(source, distinct="exact", max_memory_bytes=budget) == references[id(table)], budget


def long_and_short_columns():
    rng = np.random.default_rng(7)
    n = 60_000
    return pa.table({"a": pa.array([("a" * 60000 + str(i)) if i % 1500 == 0 else None for i in range(n)]),
                     "b": pa.array([f"b{x:010d}" for x in rng.integers(0, 10**9, n)]),
                     "c": pa.array([f"c{x:010d}" for x in rng.integers(0, 10**9, n)])})


def test_a_limit_met_while_the_columns_are_finished_fails_the_call():
    # While the sets are finished, one column's merge finds no memory, the
    # group spills another column's buffer, and that run finds no temporary
    # storage. The call fails with the limit (the column has no count, and
    # a limited flag copied before the finish would have said it had one);
    # it used to end in an internal fault.
    table = long_and_short_columns()
    full = [c["distinct_count"] for c in cw.profile_arrow(table, distinct="exact")["columns"]]
    for temp in (4_050_000, 4_080_000, 4_100_000):
        with pytest.raises(cw.ResourceLimitError) as caught:
            cw.profile_arrow(table.to_reader(max_chunksize=3000), distinct="exact", max_memory_bytes=768 << 10,
                             max_temp_bytes=temp)
        e = caught.value
        assert (e.code, e.resource, e.limit_bytes) == ("CW_RESOURCE_LIMIT", "temporary storage", temp)
        assert e.requested_bytes > e.remaining_bytes == temp - e.used_bytes
    # Across temporary budgets a call either fails with that limit or
    # returns exact counts, with `distinct_limited` set for each column
    # without one.
    for temp in range(1_000_000, 8_000_001, 100_000):
        try:
            profile = cw.profile_arrow(table.to_reader(max_chunksize=3000), distinct="exact",
                                       max_memory_bytes=768 << 10, max_temp_bytes=temp)
        except cw.ResourceLimitError as e:
            assert e.resource == "temporary storage", temp
            continue
        for column, want in zip(profile["columns"], full):
            assert column["distinct_limited"] == (column["distinct_count"] is None), temp
            assert column["distinct_count"] in (None, want), temp


def test_the_column_asking_for_room_may_spill_for_the_room_another_needs():
    # Column x's growth is refused, the group spills y's larger buffer, and
    # y's compaction then needs memory that only x's own buffer can give:
    # x stays a candidate. Before, x was limited at 88, 104 and 112 KiB
    # and the draft was refused at 104 and 112 KiB.
    rng = np.random.default_rng(8)
    n = 3000
    table = pa.table({"x": pa.array([("x" * 2000) + str(v) for v in rng.integers(0, 10**9, n)]),
                      "y": pa.array([("y" * 2000) + str(v) for v in rng.integers(0, 10**9, n)])})
    for kb in range(88, 161, 8):
        profile = cw.profile_arrow(table.to_reader(max_chunksize=500), distinct="exact", max_memory_bytes=kb << 10)
        assert [(c["distinct_count"], c["distinct_limited"]) for c in profile["columns"]] == [(n, False)] * 2, kb
        draft = cw.suggest_arrow(table.to_reader(max_chunksize=500), infer_uniqueness=True,
                                 max_memory_bytes=kb << 10)
        assert sorted(draft["dataset_rules"]["distinct_ratio"]) == ["x", "y"], kb


GIVEN_UP_WHILE_ASKING = r"""
import json, sys
import numpy as np, pyarrow as pa, _corbelwick as cw


def strings(seed):
    # String columns of a few hundred bytes, each column its own letter.
    rng = np.random.default_rng(seed)
    columns, rows = int(rng.integers(2, 6)), int(rng.integers(300, 1600))
    table = {}
    for j in range(columns):
        base, spread, card = int(rng.integers(100, 700)), int(rng.integers(1, 300)), int(rng.integers(5, 10**9))
        table[f"c{j}"] = pa.array([chr(97 + j) * (base + int(rng.integers(0, spread))) + str(v)
                                   for v in rng.integers(0, card, rows)])
    return pa.table(table), int(rng.integers(5, 65)), int(rng.integers(32 << 10, 96 << 10)), int(rng.integers(1 << 20, 14 << 20))


def the_issue():
    rng = np.random.default_rng(275)
    table = pa.table({f"c{j}": pa.array([chr(97 + j) * (500 + int(rng.integers(0, 251))) + str(v)
                                         for v in rng.integers(0, 10**9, 1500)]) for j in range(4)})
    return table, 37, 50176, 3416328


out = []
for case in ["issue"] + [int(s) for s in sys.argv[1:]]:
    table, batch, memory, temp = the_issue() if case == "issue" else strings(case)
    try:
        profile = cw.profile_arrow(table.to_reader(max_chunksize=batch), distinct="exact",
                                   max_memory_bytes=memory, max_temp_bytes=temp)
    except cw.ResourceLimitError as e:
        out.append([case, "limit", e.resource])
        continue
    for column in profile["columns"]:
        want = None if column["distinct_limited"] else len(set(table[column["name"]].to_pylist()))
        assert column["distinct_count"] == want, (case, column, want)
    out.append([case, "profile", [c["distinct_limited"] for c in profile["columns"]]])
print(json.dumps(out))
"""

# Random small-batch profiles at tiny budgets; 218, 255 and 278 are among
# those whose asking column was chosen to spill for another column's
# compaction and met the temporary-storage limit there.
GIVEN_UP_SEEDS = [218, 255, 278, 3, 17, 40, 99, 150, 201, 333]


def test_a_column_given_up_while_it_asks_for_room_ends_in_a_profile_or_the_limit():
    # The column whose own insert asked for room is chosen to spill for the
    # room that another column's compaction needs, and its run meets the
    # temporary-storage limit. It is given up once its insert returns, as
    # a column limited while scanning; it used to be destroyed under that
    # insert, and the call hung, crashed or ended in an internal fault.
    # Each case runs in a child, so that a hang or a crash fails the test.
    outcomes = child_json(GIVEN_UP_WHILE_ASKING, *GIVEN_UP_SEEDS)
    assert outcomes[0] == ["issue", "profile", [True, False, False, True]]
    for case, outcome, detail in outcomes[1:]:
        assert outcome == "profile" or detail == "temporary storage", case
