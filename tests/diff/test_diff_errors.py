"""Failures of a diff: duplicate and missing keys, schema differences,
unencodable cells, output and storage limits; and that a failed diff
leaves neither an output file nor a spill directory behind."""

import errno
import json
import os
import subprocess
import sys

import pyarrow as pa
import pytest

import _corbelwick as cw
from diff_oracle import MODES, diff, read_events, spill_dirs, table
from invalid_utf8 import BAD, stream, text_column


def run(before, after, mode, keys=("k",), **kwargs):
    return cw.diff_arrow(before, after, list(keys), **MODES[mode], **kwargs)


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("side", ["before", "after"])
def test_duplicate_key_names_the_later_row(mode, side, spill_root, tmp_path):
    dup = table({"k": ["a", "b", "a"], "v": [1, 2, 3]})
    ok = table({"k": ["a", "b"], "v": [1, 2]})
    before, after = (dup, ok) if side == "before" else (ok, dup)
    out = tmp_path / "o.jsonl"
    with pytest.raises(cw.CorbelWickError, match="^Duplicate key `a`; diff keys must be unique$") as e:
        run(before, after, mode, output_path=str(out))
    assert e.value.code == "CW_DUPLICATE_KEY"
    assert not out.exists() and not [p for p in tmp_path.iterdir() if p.name.startswith(".tmp")]
    assert spill_dirs(spill_root) == []


@pytest.mark.parametrize("mode", list(MODES))
def test_duplicate_after_key_present_in_before(mode):
    before = table({"k": [1, 2]})
    after = table({"k": [2, 3, 2]})
    with pytest.raises(cw.CorbelWickError, match="Duplicate key `2`"):
        run(before, after, mode)


@pytest.mark.parametrize("mode", list(MODES))
def test_missing_key_column(mode):
    with pytest.raises(cw.SchemaError, match="^Key column `id` is missing$") as e:
        run(table({"k": [1]}), table({"k": [1]}), mode, keys=["k", "id"])
    assert e.value.code == "CW_MISSING_COLUMN"
    # Reported for the after side too, before any schema comparison.
    with pytest.raises(cw.SchemaError, match="Key column `k` is missing"):
        run(table({"k": [1], "v": [1]}), table({"K": [1]}), mode)


BASE = pa.schema([("k", pa.int64()), ("v", pa.string())])
SCHEMA_CHANGES = {
    "order": pa.schema([("v", pa.string()), ("k", pa.int64())]),
    "name": pa.schema([("k", pa.int64()), ("w", pa.string())]),
    "type": pa.schema([("k", pa.int64()), ("v", pa.large_string())]),
    "nullability": pa.schema([("k", pa.int64()), pa.field("v", pa.string(), nullable=False)]),
    "extra field": pa.schema([("k", pa.int64()), ("v", pa.string()), ("w", pa.int8())]),
}


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("change", list(SCHEMA_CHANGES))
def test_schema_differences(mode, change):
    before = pa.table({"k": [1], "v": ["a"]}, schema=BASE)
    other = SCHEMA_CHANGES[change]
    after = pa.table({f.name: pa.array([1] if f.name == "k" else ["a"] if f.type != pa.int8() else [1], f.type)
                      for f in other}, schema=other)
    with pytest.raises(cw.SchemaError, match="^Schemas differ; normalize columns before row-level diff$") as e:
        run(before, after, mode)
    assert e.value.code == "CW_SCHEMA_MISMATCH"


@pytest.mark.parametrize("mode", list(MODES))
def test_metadata_does_not_make_schemas_differ(mode):
    before = pa.table({"k": [1], "v": ["a"]}, schema=BASE.with_metadata({"a": "b"}))
    field = pa.field("v", pa.string(), metadata={"x": "y"})
    after = pa.table({"k": [1], "v": ["b"]}, schema=pa.schema([("k", pa.int64()), field]))
    assert run(before, after, mode)["changed_count"] == 1


@pytest.mark.parametrize("mode", list(MODES))
def test_what_comes_before_schema_differences(mode):
    # Reading errors of either side are reported first; a duplicate key is
    # one in memory, where it is found while loading, but not when spilled,
    # where it is found while the partitions are compared.
    with pytest.raises(cw.SchemaError, match="Key column `k` is missing"):
        run(table({"k": [1], "v": [1]}), table({"v": [1]}), mode)
    before = table({"k": [1, 1]})
    after = table({"k": [1], "extra": [2]})
    expected = "Duplicate key" if mode == "memory" else "Schemas differ"
    with pytest.raises(cw.CorbelWickError, match=expected):
        run(before, after, mode)


@pytest.mark.parametrize("mode", list(MODES))
def test_unencodable_cells(mode):
    t = pa.table({"k": [1, 2], "t": pa.array([None, None], pa.time32("s"))})
    # Null cells of a type without canonical bytes are never encoded.
    assert run(t, t, mode)["changed_count"] == 0
    bad = pa.table({"k": [1, 2], "t": pa.array([None, 5], pa.time32("s"))})
    with pytest.raises(cw.SchemaError, match=r"^Unsupported Arrow type `Time32\(s\)` for canonical fingerprinting$"):
        run(t, bad, mode)
    with pytest.raises(cw.SchemaError, match="Unsupported Arrow type `Time32"):
        run(bad, bad, mode, keys=["t"])


@pytest.mark.parametrize("mode", list(MODES))
def test_output_record_limit(mode, tmp_path):
    before = table({"k": [1, 2, 3]})
    after = table({"k": [4, 5, 6]})
    out = tmp_path / "o.jsonl"
    r = run(before, after, mode, output_path=str(out), max_output_records=6)
    assert r["metrics"]["output_records"] == 6 and len(read_events(out)) == 6
    out.write_text("kept")
    with pytest.raises(cw.ResourceLimitError) as e:
        run(before, after, mode, output_path=str(out), max_output_records=5)
    assert (e.value.code, e.value.resource, e.value.requested_bytes, e.value.used_bytes, e.value.limit_bytes,
            e.value.remaining_bytes) == ("CW_RESOURCE_LIMIT", "diff output records", 1, 5, 5, 0)
    assert str(e.value) == "Resource limit exceeded for diff output records: requested 1 with 5 used and 5 allowed"
    # The earlier file is left as it was, and no temporary file remains.
    assert out.read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["o.jsonl"]
    with pytest.raises(cw.ResourceLimitError, match="requested 1 with 0 used and 0 allowed"):
        run(before, after, mode, output_path=str(tmp_path / "n.jsonl"), max_output_records=0)
    assert not (tmp_path / "n.jsonl").exists()
    # Without an output file nothing is written and the limit does not apply.
    assert run(before, after, mode, max_output_records=0)["added_count"] == 3


@pytest.mark.parametrize("mode", list(MODES))
def test_output_parent_must_be_a_directory(mode, tmp_path):
    t = table({"k": [1]})
    (tmp_path / "file").write_text("x")
    for path in [tmp_path / "missing" / "o.jsonl", tmp_path / "file" / "o.jsonl"]:
        with pytest.raises(cw.CorbelWickIoError, match="^Diff output parent directory does not exist$") as e:
            run(t, t, mode, output_path=str(path))
        assert e.value.code == "CW_IO"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]


def test_memory_limit_in_memory():
    t = table({"k": list(range(10000)), "v": ["x" * 100] * 10000})
    with pytest.raises(cw.ResourceLimitError) as e:
        run(t, t, "memory", max_memory_bytes=2_000_000)
    assert e.value.resource == "diff partition memory"
    assert e.value.limit_bytes == 2_000_000


def test_temporary_storage_limit_when_spilled(spill_root):
    t = table({"k": list(range(10000)), "v": ["x" * 100] * 10000})
    with pytest.raises(cw.ResourceLimitError) as e:
        run(t, t, "spill", max_temp_bytes=1_000_000)
    assert e.value.resource == "temporary storage"
    assert spill_dirs(spill_root) == []


def test_partition_record_limit(spill_root):
    # One record of a spilled row may not pass max_memory_bytes (nor 64 MiB).
    big = table({"k": [1], "v": ["x" * (1 << 20)]})
    with pytest.raises(cw.ResourceLimitError) as e:
        run(big, big, "spill", max_memory_bytes=1 << 20)
    assert (e.value.resource, e.value.limit_bytes) == ("diff partition record bytes", 1 << 20)
    assert e.value.requested_bytes > 1 << 20
    assert spill_dirs(spill_root) == []


def test_spill_directory_under_tmpdir(spill_root, monkeypatch, tmp_path):
    t = table({"k": [1, 2]})
    assert run(t, t, "spill")["metrics"]["partitions"] == 64
    assert spill_dirs(spill_root) == []
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    with pytest.raises(cw.CorbelWickIoError) as e:
        run(t, t, "spill")
    assert e.value.code == "CW_IO"
    # The in-memory diff needs no spill directory.
    assert run(t, t, "memory")["changed_count"] == 0


# A write of the output file that the operating system refuses fails the
# diff with the module's I/O error and the OS text, whatever the format:
# here a file size limit (EFBIG) in a child process that ignores SIGXFSZ.
# The limit leaves room for the spilled diff's partition files (some
# hundred bytes each) but not for the 3000 events.
FSIZE_CHILD = """
import json, resource, signal, sys
import pyarrow as pa, _corbelwick as cw
options = json.loads(sys.argv[1])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (16384, resource.RLIM_INFINITY))
try:
    cw.diff_arrow(pa.table({"k": [0]}), pa.table({"k": list(range(1, 3001))}), ["k"], **options)
except Exception as e:
    print(json.dumps([type(e).__name__, getattr(e, "code", None), str(e)]))
"""


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("fmt", ["jsonl", "arrow"])
def test_output_write_refused_by_the_os(fmt, mode, spill_root, tmp_path):
    out = tmp_path / "out"
    options = dict(MODES[mode], output_path=str(out), output_format=fmt)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", FSIZE_CHILD, json.dumps(options)], capture_output=True, text=True,
                          env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == ["CorbelWickIoError", "CW_IO",
                                       f"{os.strerror(errno.EFBIG)} (os error {errno.EFBIG})"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["spill"] and spill_dirs(spill_root) == []


# A NUL byte would cut the path short where it reaches the file system, so
# the events would land in another file, or the call would fail for a file
# it never named. The path is refused when the argument is converted, as
# Python's own file functions refuse it, before any file or directory is
# made.
NUL_PATHS = {"file name": "target\x00.jsonl", "directory": "d\x00/target.jsonl", "last byte": "target.jsonl\x00"}


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("fmt", ["jsonl", "arrow"])
@pytest.mark.parametrize("where", list(NUL_PATHS))
def test_output_path_holding_nul_is_refused(where, fmt, mode, spill_root, tmp_path):
    (tmp_path / "d").mkdir()
    path = os.path.join(str(tmp_path), NUL_PATHS[where])
    with pytest.raises(ValueError) as e:
        run(table({"k": [1, 2]}), table({"k": [1, 3]}), mode, output_path=path, output_format=fmt)
    assert type(e.value) is ValueError and str(e.value) == "embedded null byte"
    assert e.value.__notes__ == ["while processing 'output_path'"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d", "spill"]
    assert list((tmp_path / "d").iterdir()) == [] and spill_dirs(spill_root) == []


# Where the key that does not decode stands: every row of both sides is
# refused alike, whether or not its key would become an event.
BAD_KEY_ROWS = {
    "changed": ({"k": [b"a", BAD], "v": [1, 2]}, {"k": [b"a", BAD], "v": [1, 3]}),
    "unchanged": ({"k": [b"a", BAD], "v": [1, 2]}, {"k": [b"a", BAD], "v": [2, 2]}),
    "removed": ({"k": [b"a", BAD], "v": [1, 2]}, {"k": [b"a"], "v": [1]}),
    "added": ({"k": [b"a"], "v": [1]}, {"k": [b"a", BAD], "v": [1, 2]}),
}


def bad_key_table(columns):
    return pa.table({"k": text_column(*columns["k"]), "v": pa.array(columns["v"], pa.int64())})


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("fmt", ["jsonl", "arrow"])
@pytest.mark.parametrize("row", list(BAD_KEY_ROWS))
def test_display_key_not_utf8(row, fmt, mode, spill_root, tmp_path):
    before, after = (bad_key_table(c) for c in BAD_KEY_ROWS[row])
    out = tmp_path / "o"
    out.write_bytes(b"earlier")
    with pytest.raises(cw.CorbelWickCorruptDataError, match="^Diff display key is not valid UTF-8$") as e:
        run(before, after, mode, output_path=str(out), output_format=fmt)
    assert e.value.code == "CW_CORRUPT_PARTITION"
    # The earlier file is left as it was, and nothing else is left behind.
    assert out.read_bytes() == b"earlier"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["o", "spill"] and spill_dirs(spill_root) == []
    # Without an output file the samples would carry the key.
    with pytest.raises(cw.CorbelWickCorruptDataError, match="^Diff display key is not valid UTF-8$"):
        run(before, after, mode)


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("same", [False, True], ids=["changed", "identical"])
def test_field_name_not_utf8(mode, same, tmp_path):
    # Field names label the columns of changed events; a name that does not
    # decode is refused in either mode, whatever the rows hold.
    schema = pa.schema([pa.field("k", pa.int64()), pa.field(b"v\xff", pa.int64())])

    def reader(values):
        return stream(schema, [pa.array([1, 2]), pa.array(values)])

    out = tmp_path / "o.jsonl"
    with pytest.raises(cw.CorbelWickCorruptDataError, match="^Field name is not valid UTF-8$") as e:
        run(reader([1, 2]), reader([1, 2] if same else [1, 3]), mode, output_path=str(out))
    assert e.value.code == "CW_CORRUPT_PARTITION"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("mode", list(MODES))
def test_values_that_are_not_utf8_are_compared_as_bytes(mode, tmp_path):
    # Cell values are compared by their canonical bytes and never shown, so
    # a text value that does not decode is no reason to refuse the diff.
    before = pa.table({"k": [1, 2, 3], "v": text_column(b"x", BAD, BAD)})
    after = pa.table({"k": [1, 2, 3], "v": text_column(b"x", BAD, b"\xff")})
    result, events = diff(before, after, ["k"], mode, tmp_path)
    assert events == [{"kind": "changed", "key": "3", "columns": ["v"]}]
    assert result["changed"] == [{"columns": ["v"], "key": "3"}]
