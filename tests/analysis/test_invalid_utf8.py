"""Texts that come with the data and are not valid UTF-8 (field names,
category texts, time zones): refused with the corrupt-data error where an
analysis would hand them out, never left to fail as a bare
UnicodeDecodeError while the result is built; and accepted where nothing
of them is handed out."""

import pyarrow as pa
import pytest

import _corbelwick as cw
from invalid_utf8 import BAD, stream, text_column, with_format

NAMED = pa.schema([pa.field("k", pa.int64()), pa.field(b"c" + BAD, pa.string())])
LIST_ITEM = pa.list_(pa.field(b"item" + BAD, pa.int64()))


def named(values=("a@example.com", "x")):
    return stream(NAMED, [pa.array([1, 2]), pa.array(list(values))])


def zoned():
    schema = with_format(pa.schema([pa.field("t", pa.timestamp("s", tz="UTC"))]), 0, b"tss:" + BAD)
    return stream(schema, [pa.Array.from_buffers(schema.field(0).type, 1, [None, pa.py_buffer(bytes(8))])])


def categories():
    return pa.table({"s": text_column(b"a", BAD, b"a")})


REFUSED = {
    # The findings name their column; refused whether or not one is kept.
    "scan_pii_arrow field name": (lambda: cw.scan_pii_arrow(named()), "Field name"),
    "scan_pii_arrow field name, no finding": (lambda: cw.scan_pii_arrow(named(["x", "y"])), "Field name"),
    "profile_arrow field name": (lambda: cw.profile_arrow(named()), "Field name"),
    "profile_arrow field name, exact": (lambda: cw.profile_arrow(named(), distinct="exact"), "Field name"),
    # A list's item name is written as it is into the column's data_type.
    "profile_arrow list item name": (
        lambda: cw.profile_arrow(stream(pa.schema([("l", LIST_ITEM)]), [pa.array([[1]], LIST_ITEM)])), "Field name"),
    "suggest_arrow field name": (lambda: cw.suggest_arrow(named()), "Field name"),
    "suggest_arrow category": (lambda: cw.suggest_arrow(categories(), infer_categories=True), "Category text"),
    "suggest_arrow time zone": (lambda: cw.suggest_arrow(zoned()), "Timestamp time zone"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_refused_as_corrupt_data(case):
    call, what = REFUSED[case]
    with pytest.raises(cw.CorbelWickCorruptDataError) as e:
        call()
    assert str(e.value) == f"{what} is not valid UTF-8"
    assert e.value.code == "CW_CORRUPT_PARTITION"


ACCEPTED = {
    # Cell texts are scanned, counted and hashed, never handed out.
    "scan_pii_arrow cells": lambda: cw.scan_pii_arrow(pa.table({"c": text_column(BAD, b"a@example.com" + BAD)})),
    "profile_arrow cells": lambda: cw.profile_arrow(categories(), distinct="exact"),
    "suggest_arrow cells without categories": lambda: cw.suggest_arrow(categories(), infer_uniqueness=True),
    # A category list dropped for having too many texts shows none of them.
    "suggest_arrow dropped categories": lambda: cw.suggest_arrow(categories(), infer_categories=True,
                                                                 max_categories=1),
    # Leakage results name no field.
    "detect_leakage_arrow field name": lambda: cw.detect_leakage_arrow(named(), named(), ["k"]),
}


@pytest.mark.parametrize("case", list(ACCEPTED))
def test_accepted_where_nothing_is_handed_out(case):
    ACCEPTED[case]()


def test_texts_that_decode_are_handed_out_unchanged():
    # The same shapes with valid texts: the checks refuse only what does not decode.
    schema = pa.schema([pa.field("k", pa.int64()), pa.field("cé", pa.string())])
    r = cw.scan_pii_arrow(stream(schema, [pa.array([1]), pa.array(["a@example.com"])]))
    assert r["findings"][0]["column"] == "cé"
    doc = cw.suggest_arrow(pa.table({"s": ["ü", "a", "ü"]}), infer_categories=True)
    assert doc["columns"]["s"]["allowed"] == ["a", "ü"]
    zone = pa.table({"t": pa.array([0], pa.timestamp("s", tz="Europe/Zürich"))})
    assert cw.suggest_arrow(zone)["columns"]["t"]["type"]["timezone"] == "Europe/Zürich"
