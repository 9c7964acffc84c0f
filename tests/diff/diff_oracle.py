"""Shared helpers of the diff tests: running a diff in either mode with an
output file, and an independent model of the key bytes and partition
numbers (BLAKE3 from the `blake3` package) that fixes the spilled event
order."""

import json
import os
import struct

import blake3
import pyarrow as pa
import pyarrow.ipc as ipc

import _corbelwick as cw

# spill="never" keeps both sides in memory; "auto" without hints spills.
MODES = {"memory": {"spill": "never"}, "spill": {"spill": "auto"}}


def diff(before, after, keys, mode, tmp_path, output_format="jsonl", **kwargs):
    """The result dict and the events of the output file, as dicts."""
    out = tmp_path / f"events-{mode}.{output_format}"
    result = cw.diff_arrow(before, after, keys, output_path=str(out), output_format=output_format,
                           **MODES[mode], **kwargs)
    return result, read_events(out, output_format)


def read_events(path, output_format="jsonl"):
    if output_format == "jsonl":
        with open(path, "rb") as f:
            return [json.loads(line) for line in f.read().splitlines()]
    table = ipc.open_file(str(path)).read_all()
    events = []
    for row in table.to_pylist():
        event = {"kind": row["kind"], "key": row["key"]}
        if row["columns_json"] is not None:
            event["columns"] = json.loads(row["columns_json"])
        events.append(event)
    return events


def as_lines(events):
    """Events as sorted JSON lines: the comparison of both modes."""
    return sorted(json.dumps(e, sort_keys=True) for e in events)


# Canonical cell bytes of the key types the order tests use.
def int64_cell(v):
    return b"\x04" + struct.pack("<q", v)


def utf8_cell(s):
    b = s.encode()
    return b"\x13" + struct.pack("<Q", len(b)) + b


def key_bytes(*groups):
    """Key bytes from (column index, canonical cell bytes) pairs."""
    out = b""
    for index, cell in groups:
        out += struct.pack("<QQ", index, len(cell)) + cell
    return out


def partition_of(key):
    return blake3.blake3(key).digest()[0] & 63


def spilled_order(events_by_key, after_rows, before_rows):
    """The spilled event order: partitions 0..63; in each, the added and
    changed events in after row order, then the removed events by key bytes.
    `events_by_key` maps key bytes to the event; the row lists give the key
    bytes of each side in row order."""
    order = []
    for k in range(64):
        for key in after_rows:
            if partition_of(key) == k and key in events_by_key and events_by_key[key]["kind"] != "removed":
                order.append(events_by_key[key])
        gone = sorted(key for key in before_rows
                      if partition_of(key) == k and key in events_by_key and events_by_key[key]["kind"] == "removed")
        order.extend(events_by_key[key] for key in gone)
    return order


def memory_order(events_by_key):
    """The in-memory event order: added and changed by after key bytes, then
    removed by before key bytes."""
    keys = sorted(events_by_key)
    return ([events_by_key[k] for k in keys if events_by_key[k]["kind"] != "removed"]
            + [events_by_key[k] for k in keys if events_by_key[k]["kind"] == "removed"])


def spill_dirs(root):
    return [name for name in os.listdir(root) if name.startswith(".tmp")]


def table(columns, schema=None):
    return pa.table(columns, schema=schema)
