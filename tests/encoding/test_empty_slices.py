"""A chunked column may hold a zero-length slice at a non-zero offset. The
Arrow C import gives such a view chunk an empty views buffer; no entry reads
a cell of a zero-length array, so every entry accepts it and gives the result
of the same data without that chunk (fingerprints do not depend on
chunking)."""

import base64
import json

import pyarrow as pa
import pytest

import _corbelwick as cw

LONG = "a value longer than twelve bytes"
TEXTS = ["alice@example.com", LONG, None, "x", LONG + "!"]
VIEW_TYPES = {"string_view": pa.string_view(), "binary_view": pa.binary_view()}
CONTRACT = json.dumps({"version": "corbelwick.contract.v1",
                       "columns": {"id": {"unique": True}, "v": {"not_null": True, "unique": True}}})
PII_KEY = base64.urlsafe_b64encode(bytes(range(32))).rstrip(b"=").decode()


def columns(view_type, texts=TEXTS):
    values = texts if view_type == pa.string_view() else [None if t is None else t.encode() for t in texts]
    return {"id": pa.array(range(1, len(texts) + 1), pa.int64()), "v": pa.array(values, view_type)}


def whole_and_with_an_empty_chunk(view_type, texts=TEXTS):
    """The same rows as one chunk, and as chunks [0, 2), [2, 2), [2, 5)."""
    cols = columns(view_type, texts)
    with_empty = pa.table({name: pa.chunked_array([a.slice(0, 2), a.slice(2, 0), a.slice(2)], a.type)
                           for name, a in cols.items()})
    batches = with_empty.to_batches()
    assert [b.num_rows for b in batches] == [2, 0, 3] and batches[1].column(1).offset == 2
    return pa.table(cols), with_empty


def report_of_whole(view_type):
    return json.dumps(cw.check_arrow(whole_and_with_an_empty_chunk(view_type)[0], CONTRACT))


ENTRIES = {
    "fingerprint v1": lambda t, vt: cw.fingerprint_arrow(t, "v1"),
    "fingerprint v2": lambda t, vt: cw.fingerprint_arrow(t, "v2"),
    "check": lambda t, vt: cw.check_arrow(t, CONTRACT),
    "check with evidence": lambda t, vt: cw.check_with_evidence_arrow(t, CONTRACT),
    "partitions with evidence": lambda t, vt: cw.check_partitions_with_evidence_arrow([t, t], CONTRACT, threads=2),
    "assembled evidence": lambda t, vt: cw.assemble_evidence_unchecked_arrow(t, CONTRACT, report_of_whole(vt)),
    "profile": lambda t, vt: cw.profile_arrow(t, distinct="exact"),
    "scan": lambda t, vt: cw.scan_pii_arrow(t, fingerprint_mode="stable", fingerprint_key=PII_KEY, key_id="k"),
    "suggest": lambda t, vt: cw.suggest_arrow(t, infer_uniqueness=True, infer_categories=True, infer_required=True),
    "leakage by key, train": lambda t, vt: cw.detect_leakage_arrow(t, pa.table(columns(vt, TEXTS[1:])), ["v"]),
    "leakage by row, test": lambda t, vt: cw.detect_leakage_arrow(pa.table(columns(vt, TEXTS[:3])), t, []),
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("view_type", VIEW_TYPES)
def test_every_entry_reads_past_an_empty_view_chunk(view_type, entry):
    whole, with_empty = whole_and_with_an_empty_chunk(VIEW_TYPES[view_type])
    run = ENTRIES[entry]
    assert run(with_empty, VIEW_TYPES[view_type]) == run(whole, VIEW_TYPES[view_type])


def diff_events(before, after, spill, path):
    result = cw.diff_arrow(before, after, ["id"], output_path=str(path), spill=spill)
    with open(path, encoding="utf-8") as f:
        return result, [json.loads(line) for line in f]


@pytest.mark.parametrize("spill", ["never", "auto"])
@pytest.mark.parametrize("view_type", VIEW_TYPES)
def test_diff_reads_past_an_empty_view_chunk(view_type, spill, tmp_path):
    whole, with_empty = whole_and_with_an_empty_chunk(VIEW_TYPES[view_type])
    other = pa.table(columns(VIEW_TYPES[view_type], [TEXTS[0], "changed", None, "x"]))
    for (before, after), plain in (((with_empty, other), (whole, other)), ((other, with_empty), (other, whole))):
        expected = diff_events(*plain, spill, tmp_path / "expected.jsonl")
        assert diff_events(before, after, spill, tmp_path / "events.jsonl") == expected
        assert len(expected[1]) == 2  # id 2 changed, id 5 removed or added


def empty_view_at(offset, view_type):
    return columns(view_type)["v"].slice(offset, 0)


@pytest.mark.parametrize("view_type", VIEW_TYPES)
def test_nested_empty_view_arrays(view_type):
    """A list column whose child is an empty view slice at an offset, and a
    dictionary whose values are one, read as those at offset 0."""
    vt = VIEW_TYPES[view_type]
    offsets = pa.array([0, 0, 0], pa.int32())

    def lists(offset):
        return pa.table({"l": pa.ListArray.from_arrays(offsets, empty_view_at(offset, vt))})

    for version in ("v1", "v2"):
        assert cw.fingerprint_arrow(lists(3), version) == cw.fingerprint_arrow(lists(0), version)
    assert cw.profile_arrow(lists(3)) == cw.profile_arrow(lists(0))

    def with_dictionary(offset):
        indices = pa.array([None, None, None], pa.int32())
        return pa.table({"id": [1, 2, 3], "d": pa.DictionaryArray.from_arrays(indices, empty_view_at(offset, vt))})

    # Entries that take a dictionary column and read no cell of it.
    for run in (lambda t: cw.scan_pii_arrow(t, fingerprint_mode="stable", fingerprint_key=PII_KEY, key_id="k"),
                lambda t: cw.detect_leakage_arrow(t, t, ["id"])):
        assert run(with_dictionary(3)) == run(with_dictionary(0))
