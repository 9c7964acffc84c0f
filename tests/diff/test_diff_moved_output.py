"""An output folder moved, or replaced by a file or another folder, while a
diff runs: the output lands in the folder that was opened, or the call
fails and nothing of it is left in either folder."""

import os
import threading

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw
from diff_oracle import MODES, spill_dirs

# Every row changed, so every row is an event; rows per format for some
# tenths of a second of writing (an IPC event is a record batch of its own
# and costs far more than a JSON line).
ROWS = {"jsonl": 100_000, "arrow": 5_000}


def sides(n):
    keys = np.arange(n)
    return (pa.table({"k": keys, "v": np.zeros(n, "int64")}),
            pa.table({"k": keys, "v": np.ones(n, "int64")}))


def pending_files(folder):
    return [p.name for p in folder.iterdir() if p.name.startswith(".tmp")] if folder.is_dir() else []


def move_away(out, moved, replacement):
    out.rename(moved)
    if replacement == "file":
        out.write_bytes(b"in the way")
    elif replacement == "folder":
        out.mkdir()


def leftovers(out, moved, replacement):
    """What the moved folder and what took its place hold, the diff's spill
    directories aside."""
    new = out.read_bytes() if replacement == "file" else sorted(os.listdir(out)) if replacement == "folder" else None
    return sorted(os.listdir(moved)), new


EXPECTED_NEW = {"nothing": None, "file": b"in the way", "folder": []}


@pytest.fixture(scope="module")
def expected_output(tmp_path_factory):
    """The output bytes of each format and mode, written undisturbed."""
    cache = {}

    def get(fmt, mode):
        if (fmt, mode) not in cache:
            out = tmp_path_factory.mktemp("expected") / "diff.out"
            cw.diff_arrow(*sides(ROWS[fmt]), ["k"], output_path=str(out), output_format=fmt,
                          max_output_records=ROWS[fmt], **MODES[mode])
            cache[fmt, mode] = out.read_bytes()
        return cache[fmt, mode]

    return get


class MoveWhilePending(threading.Thread):
    """Moves the output folder as soon as the sink's temporary file shows
    in it (the diff runs with the interpreter lock released), and records
    whether that file was still pending in the moved folder: the folder
    was moved in the middle of the writing, not after it."""

    def __init__(self, out, moved, replacement):
        super().__init__(daemon=True)
        self.out, self.moved, self.replacement = out, moved, replacement
        self.caught = None
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            names = pending_files(self.out)
            if names:
                move_away(self.out, self.moved, self.replacement)
                self.caught = (self.moved / names[0]).exists()
                return


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("fmt", list(ROWS))
@pytest.mark.parametrize("replacement,fails", [
    ("nothing", False), ("file", False), ("folder", False), ("nothing", True), ("file", True),
], ids=["renamed", "replaced by a file", "replaced by a folder", "renamed, then failing",
        "replaced by a file, then failing"])
def test_folder_moved_while_the_output_is_written(mode, fmt, replacement, fails, expected_output, spill_root,
                                                  tmp_path):
    rows = ROWS[fmt]
    out, moved = tmp_path / "out", tmp_path / "moved"
    out.mkdir()
    mover = MoveWhilePending(out, moved, replacement)
    mover.start()
    # One event short of the limit the call fails at its last event, after
    # the move, and drops its temporary file.
    limit = rows - 1 if fails else rows
    try:
        if fails:
            with pytest.raises(cw.ResourceLimitError, match="diff output records"):
                cw.diff_arrow(*sides(rows), ["k"], output_path=str(out / "diff.out"), output_format=fmt,
                              max_output_records=limit, **MODES[mode])
        else:
            r = cw.diff_arrow(*sides(rows), ["k"], output_path=str(out / "diff.out"), output_format=fmt,
                              max_output_records=limit, **MODES[mode])
            assert r["changed_count"] == rows
    finally:
        mover.done.set()
        mover.join()
    assert mover.caught, "the folder was not moved while the output was pending"
    # Completed in the folder it opened, wherever that went; or nothing of
    # the output in either folder.
    held, new = leftovers(out, moved, replacement)
    assert held == ([] if fails else ["diff.out"]) and new == EXPECTED_NEW[replacement]
    if not fails:
        assert (moved / "diff.out").read_bytes() == expected_output(fmt, mode)
    assert spill_dirs(spill_root) == []


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("replacement", list(EXPECTED_NEW))
def test_folder_moved_while_the_after_side_is_read(mode, replacement, expected_output, spill_root, tmp_path):
    # The output is opened only once both sides are read: a folder moved
    # before then is not the one opened. In its place a folder gets the
    # output; nothing, or a file, fails the call with nothing left.
    rows = ROWS["jsonl"]
    before, after = sides(rows)
    out, moved = tmp_path / "out", tmp_path / "moved"
    out.mkdir()

    def batches():
        first, *rest = after.to_batches(max_chunksize=rows // 4)
        yield first
        move_away(out, moved, replacement)
        yield from rest

    def run():
        return cw.diff_arrow(before, pa.RecordBatchReader.from_batches(after.schema, batches()), ["k"],
                             output_path=str(out / "diff.out"), max_output_records=rows, **MODES[mode])

    if replacement == "folder":
        assert run()["changed_count"] == rows
        assert (out / "diff.out").read_bytes() == expected_output("jsonl", mode)
        assert os.listdir(moved) == []
    else:
        with pytest.raises(cw.CorbelWickIoError, match="^Diff output parent directory does not exist$"):
            run()
        assert leftovers(out, moved, replacement) == ([], EXPECTED_NEW[replacement])
    assert spill_dirs(spill_root) == []
