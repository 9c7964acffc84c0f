"""The output files: JSON lines byte for byte, the Arrow IPC file as pyarrow
reads it, replacement of an earlier file, and bare file names."""

import json

import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

import _corbelwick as cw
from diff_oracle import MODES, diff, read_events, table


def test_json_lines_bytes(tmp_path):
    before = table({"a": ["x", 'q"\\'], "b": ["y", "\n\x01\x7f é"], "v": [1, 1], "w": [1, 1]})
    after = table({"a": ["x", 'q"\\', "new"], "b": ["y", "\n\x01\x7f é", "k"], "v": [2, 1, 1], "w": [3, 1, 1]})
    out = tmp_path / "o.jsonl"
    cw.diff_arrow(before, after, ["a", "b"], output_path=str(out), spill="never")
    # Keys in ascending key-byte order, where a text's length comes before
    # its bytes: "x" before "new".
    assert out.read_bytes() == (
        b'{"kind":"changed","key":"x\\u001fy","columns":["v","w"]}\n'
        b'{"kind":"added","key":"new\\u001fk"}\n'
    )
    before2 = table({"a": ['q"\\'], "b": ["\n\x01\x7f é"], "v": [1], "w": [1]})
    after2 = table({"a": ['q"\\'], "b": ["\n\x01\x7f é"], "v": [2], "w": [1]})
    cw.diff_arrow(before2, after2, ["a", "b"], output_path=str(out))
    assert out.read_bytes() == '{"kind":"changed","key":"q\\"\\\\\\u001f\\n\\u0001\x7f é","columns":["v"]}\n'.encode()


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("fmt", ["jsonl", "arrow", "ipc"])
def test_empty_diff_output(mode, fmt, tmp_path):
    t = table({"k": [1, 2]})
    out = tmp_path / "o"
    r = cw.diff_arrow(t, t, ["k"], output_path=str(out), output_format=fmt, **MODES[mode])
    assert r["metrics"]["output_records"] == 0
    if fmt == "jsonl":
        assert out.read_bytes() == b""
    else:
        f = ipc.open_file(str(out))
        assert f.num_record_batches == 0
        assert f.read_all().num_rows == 0


@pytest.mark.parametrize("mode", list(MODES))
def test_arrow_ipc_file(mode, tmp_path):
    before = table({"a": ["x", "y"], "b": ['q"\\', "z"], "v": [1, 1]})
    after = table({"a": ["x", "w"], "b": ['q"\\', "z"], "v": [2, 1]})
    result, events = diff(before, after, ["a", "b"], mode, tmp_path, output_format="arrow")
    path = tmp_path / f"events-{mode}.arrow"
    data = path.read_bytes()
    # "ARROW1", 58 zero bytes, then the schema message at offset 64.
    assert data[:6] == b"ARROW1" and data[6:64] == bytes(58) and data[64:68] == b"\xff\xff\xff\xff"
    assert data[-6:] == b"ARROW1"
    f = ipc.open_file(str(path))
    assert f.schema == pa.schema([pa.field("kind", pa.string(), nullable=False),
                                  pa.field("key", pa.string(), nullable=False),
                                  pa.field("columns_json", pa.string())])
    assert f.schema.metadata is None
    # One batch of one row per event; keys raw (0x1F unescaped).
    assert f.num_record_batches == 3 == result["metrics"]["output_records"]
    rows = f.read_all().to_pylist()
    assert sorted(rows, key=lambda r: r["kind"]) == [
        {"kind": "added", "key": "w\x1fz", "columns_json": None},
        {"kind": "changed", "key": 'x\x1fq"\\', "columns_json": '["v"]'},
        {"kind": "removed", "key": "y\x1fz", "columns_json": None},
    ]
    # The same events as the JSON-lines output, in the same order.
    _, lines = diff(before, after, ["a", "b"], mode, tmp_path)
    assert events == lines


def test_ipc_and_arrow_write_the_same_file(tmp_path):
    before = table({"k": [1, 2, 3], "v": ["a", "b", "c"]})
    after = table({"k": [2, 3, 4], "v": ["b", "C", "d"]})
    files = []
    for fmt in ["arrow", "ipc"]:
        out = tmp_path / fmt
        cw.diff_arrow(before, after, ["k"], output_path=str(out), output_format=fmt, spill="never")
        files.append(out.read_bytes())
    assert files[0] == files[1]


@pytest.mark.parametrize("fmt", ["jsonl", "arrow"])
def test_existing_file_is_replaced(fmt, tmp_path):
    out = tmp_path / "o"
    out.write_text("old contents")
    cw.diff_arrow(table({"k": [1]}), table({"k": [2]}), ["k"], output_path=str(out), output_format=fmt)
    assert [e["kind"] for e in read_events(out, "jsonl" if fmt == "jsonl" else "arrow")] == ["added", "removed"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["o"]


def test_bare_file_name_writes_in_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cw.diff_arrow(table({"k": [1]}), table({"k": [1, 2]}), ["k"], output_path="events.jsonl")
    assert [json.loads(x) for x in (tmp_path / "events.jsonl").read_text().splitlines()] == [
        {"kind": "added", "key": "2"}]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["events.jsonl"]


def test_long_lines(tmp_path):
    names = [f"column_{i:04d}" for i in range(200)]
    before = table({"k": [1], **{n: [0] for n in names}})
    after = table({"k": [1], **{n: [1] for n in names}})
    out = tmp_path / "o.jsonl"
    r = cw.diff_arrow(before, after, ["k"], output_path=str(out), spill="never")
    (event,) = read_events(out)
    assert event["columns"] == names and len(out.read_bytes()) > 1024
    # In memory the only temporary storage is the output.
    assert r["metrics"]["temp_bytes"] == len(out.read_bytes())
