"""scan_pii_arrow: the detectors (checksums, near misses, confidence), the
scan's counting and bounds, and the keyed fingerprints in both modes."""

import base64
from concurrent.futures import ThreadPoolExecutor

import blake3
import pyarrow as pa
import pytest

import _corbelwick as cw

KEY = bytes(range(32))
KEY_TEXT = base64.urlsafe_b64encode(KEY).rstrip(b"=").decode()


def detect(value, arrow_type=pa.string()):
    """(kind, confidence) of one cell, or None."""
    r = cw.scan_pii_arrow(pa.table({"c": pa.array([value], arrow_type)}))
    if not r["findings"]:
        return None
    f = r["findings"][0]
    return f["kind"], f["confidence"]


VALID_IBAN = "GB82 WEST 1234 5698 7654 32"
VALID_CARD = "4111 1111 1111 1111"


@pytest.mark.parametrize(
    "text,expected",
    [
        # e-mail: case-insensitive, surrounding white space trimmed, needs a dotted domain
        ("alice@example.com", ("email", "high")),
        ("  Alice.O'Neil+tag@Mail.Example.ORG\n", ("email", "high")),
        ("\u00a0bob@example.co.uk\u3000", ("email", "high")),
        ("\u212a@example.com", ("email", "high")),  # KELVIN SIGN folds to k
        ("alice@localhost", None),
        ("alice@-example.com", None),
        ("a b@example.com", None),
        # IPv4: leading zeros allowed, parts up to 255, exactly four parts
        ("192.168.0.1", ("ipv4", "high")),
        ("010.000.000.255", ("ipv4", "high")),
        ("256.1.1.1", None),
        ("1.2.3", None),
        ("1.2.3.4.5", None),
        ("1.2.3.0004", None),
        # IBAN: mod-97 checksum, either case, gaps of space/TAB/LF/FF/CR
        (VALID_IBAN, ("iban", "high")),
        ("gb82west12345698765432", ("iban", "high")),
        ("GB82\tWEST\n1234\f5698\r7654 32", ("iban", "high")),
        ("GB82 WEST 1234 5698 7654 33", None),  # checksum fails, too long for card and phone
        ("GB82\x0bWEST 1234 5698 7654 32", None),  # VT is not a gap
        ("DE89 3704 0044 0532 0130 00", ("iban", "high")),
        ("NO93 8601 1117 947", ("iban", "high")),
        # payment cards: Luhn over the digits, spaces or hyphens allowed
        (VALID_CARD, ("payment_card", "high")),
        ("4111-1111-1111-1111", ("payment_card", "high")),
        ("4111111111111111", ("payment_card", "high")),
        ("4111 1111 1111 1112", None),  # Luhn fails; phone pattern fits but 16 digits
        ("378282246310005", ("payment_card", "high")),  # 15 digits
        # phones: pattern, 8 to 20 bytes, 8 to 15 digits
        ("+1 (555) 123-4567", ("phone", "medium")),
        ("(555) 123-4567", None),  # must start with + or a digit
        ("12345678", ("phone", "medium")),
        ("+12345678901234", ("phone", "medium")),
        ("1234567", None),
        ("+1 234 567 890 12 345", None),  # 21 bytes
        ("12+345678", None),  # + only at the start
        # nothing
        ("", None),
        (" \t\n", None),
        ("hello world", None),
    ],
)
def test_detector_table(text, expected):
    assert detect(text) == expected


def iban_of_length(n):
    """A text of n counted characters whose IBAN checksum holds."""
    body = "7" * (n - 4)
    digits = "".join(str(int(c, 36)) for c in body + "GB00")
    return f"GB{98 - int(digits) % 97:02d}{body}"


@pytest.mark.parametrize("n,expected", [(14, None), (15, ("iban", "high")), (34, ("iban", "high")), (35, None)])
def test_iban_length_bounds_with_valid_checksums(n, expected):
    assert detect(iban_of_length(n)) == expected


@pytest.mark.parametrize(
    "value,arrow_type,expected",
    [
        (12345678, pa.int64(), ("phone", "low")),
        (4111111111111111, pa.int64(), ("payment_card", "low")),
        (4111111111111112, pa.int64(), None),  # 16 digits, no Luhn: no phone either
        (-4111111111111111, pa.int64(), ("payment_card", "high")),  # the "-" is not a digit
        (-12345678, pa.int64(), None),
        (1234567, pa.int32(), None),
        (12345678, pa.uint32(), ("phone", "low")),
    ],
)
def test_numeric_columns(value, arrow_type, expected):
    assert detect(value, arrow_type) == expected


def test_text_of_the_same_digits_is_medium():
    assert detect("12345678") == ("phone", "medium")


def test_counts_bounds_order_and_rows():
    batches = [
        pa.record_batch({"a": ["x@y.org", None, "1.2.3.4"], "b": pa.array([None, "4111111111111111", "z"])}),
        pa.record_batch({"a": [None, "nothing", "q@r.io"], "b": pa.array(["12345678", None, None])}),
    ]
    table = pa.Table.from_batches(batches)
    r = cw.scan_pii_arrow(table, max_findings=3)
    assert r["scanned_rows"] == 6
    assert r["finding_count"] == 5
    assert r["counts_by_kind"] == {"email": 2, "ipv4": 1, "payment_card": 1, "phone": 1}
    assert list(r["counts_by_kind"]) == sorted(r["counts_by_kind"])
    assert r["detected"] is True and r["truncated"] is True
    # Row-major: (0, a), (1, b), (2, a) are the first three findings.
    assert [(f["row"], f["column"], f["kind"]) for f in r["findings"]] == [
        (0, "a", "email"), (1, "b", "payment_card"), (2, "a", "ipv4")]
    full = cw.scan_pii_arrow(table)
    assert [(f["row"], f["column"]) for f in full["findings"]][3:] == [(3, "b"), (5, "a")]
    assert full["truncated"] is False
    none = cw.scan_pii_arrow(table, max_findings=0)
    assert none["findings"] == [] and none["finding_count"] == 5 and none["truncated"] is True


def test_empty_streams():
    for table in [pa.table({"a": pa.array([], pa.string())}),
                  pa.Table.from_batches([], schema=pa.schema([("a", pa.string())]))]:
        r = cw.scan_pii_arrow(table)
        assert {k: v for k, v in r.items() if k != "key_id"} == {
            "counts_by_kind": {}, "detected": False, "finding_count": 0, "findings": [],
            "fingerprint_mode": "unlinkable", "scanned_rows": 0, "truncated": False}


def keyed(key, text):
    h = blake3.blake3(b"corbelwick:privacy:v2\0" + text.encode(), key=key)
    return "cw-pii-v2:" + h.hexdigest()


def test_stable_fingerprints_are_the_keyed_hash_of_the_untrimmed_text():
    table = pa.table({"a": [" a@b.io", "a@b.io"], "b": ["x", "a@b.io"]})
    r = cw.scan_pii_arrow(table, fingerprint_mode="stable", fingerprint_key=KEY_TEXT, key_id=" team-key ")
    assert r["fingerprint_mode"] == "stable" and r["key_id"] == " team-key "
    prints = [f["value_fingerprint"] for f in r["findings"]]
    assert prints == [keyed(KEY, " a@b.io"), keyed(KEY, "a@b.io"), keyed(KEY, "a@b.io")]
    again = cw.scan_pii_arrow(table, fingerprint_mode="stable", fingerprint_key=KEY_TEXT, key_id="k")
    assert [f["value_fingerprint"] for f in again["findings"]] == prints
    # No detected value appears anywhere in the result.
    assert "a@b.io" not in repr(r)


def test_unlinkable_fingerprints_differ_between_calls():
    table = pa.table({"a": ["a@b.io"]})
    one, two = cw.scan_pii_arrow(table), cw.scan_pii_arrow(table)
    assert one["findings"][0]["value_fingerprint"] != two["findings"][0]["value_fingerprint"]
    assert one["key_id"] != two["key_id"]
    for r in (one, two):
        assert r["key_id"].startswith("run:") and len(r["key_id"]) == 20
        int(r["key_id"][4:], 16)


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"fingerprint_mode": "stable", "key_id": "k"}, "stable PII mode requires a 32-byte fingerprint_key"),
        ({"fingerprint_mode": "stable", "fingerprint_key": KEY_TEXT}, "stable PII mode requires key_id"),
        ({"fingerprint_mode": "stable", "fingerprint_key": KEY_TEXT + "=", "key_id": "k"},
         "stable PII fingerprint_key must encode exactly 32 bytes"),
        ({"fingerprint_mode": "stable", "fingerprint_key": KEY_TEXT[:-1], "key_id": "k"},
         "stable PII fingerprint_key must encode exactly 32 bytes"),
        ({"fingerprint_mode": "stable", "fingerprint_key": base64.urlsafe_b64encode(bytes(33)).decode().rstrip("="),
          "key_id": "k"}, "stable PII fingerprint_key must encode exactly 32 bytes"),
        ({"fingerprint_mode": "stable", "fingerprint_key": base64.b64encode(b"\xfb" * 32).decode().rstrip("="),
          "key_id": "k"}, "stable PII fingerprint_key must encode exactly 32 bytes"),
        ({"fingerprint_mode": "stable", "fingerprint_key": KEY_TEXT, "key_id": " \u3000\t"},
         "stable PII fingerprints require a non-empty key_id"),
        ({"key_id": ""}, "unlinkable PII mode does not accept fingerprint_key or key_id"),
        ({"fingerprint_key": KEY_TEXT}, "unlinkable PII mode does not accept fingerprint_key or key_id"),
        ({"fingerprint_mode": "Stable"}, "Unsupported PII fingerprint_mode `Stable`; expected stable or unlinkable"),
        ({"fingerprint_mode": "unlinkable "},
         "Unsupported PII fingerprint_mode `unlinkable `; expected stable or unlinkable"),
    ],
)
def test_option_refusals(kwargs, message):
    with pytest.raises(cw.ContractError) as info:
        cw.scan_pii_arrow(pa.table({"a": ["x"]}), **kwargs)
    assert str(info.value) == message
    assert info.value.code == "CW_CONTRACT_INVALID_JSON"
    assert KEY_TEXT not in str(info.value)


def test_non_text_columns_are_scanned_by_their_display_text():
    table = pa.table({
        "d": pa.array([1], pa.date32()),
        "f": pa.array([12345678.0]),
        "l": pa.array([["a@b.io"]]),
    })
    r = cw.scan_pii_arrow(table)
    # Date text "1970-01-02" is digits and hyphens: a phone-like medium finding;
    # a whole float renders as plain digits in a numeric column.
    assert [(f["column"], f["kind"], f["confidence"]) for f in r["findings"]] == [
        ("d", "phone", "medium"), ("f", "phone", "low")]


@pytest.mark.parametrize("kwargs,name", [({"max_findings": -1}, "max_findings"),
                                         ({"fingerprint_mode": None}, "fingerprint_mode"),
                                         ({"key_id": 5}, "key_id")])
def test_argument_errors_name_the_argument(kwargs, name):
    with pytest.raises((TypeError, OverflowError)) as info:
        cw.scan_pii_arrow(pa.table({"a": ["x"]}), **kwargs)
    assert f"while processing '{name}'" in info.value.__notes__


def test_large_mixed_column_counts_every_kind():
    values = ["a@b.io", "1.2.3.4", VALID_IBAN, VALID_CARD, "+44 20 7946 0958", "plain", None] * 3000
    r = cw.scan_pii_arrow(pa.table({"c": values}), max_findings=10)
    assert r["counts_by_kind"] == {k: 3000 for k in ["email", "ipv4", "iban", "payment_card", "phone"]}
    assert r["scanned_rows"] == len(values)


def test_concurrent_scans_find_what_one_scan_finds():
    # Scans on several threads at once search with the shared patterns
    # through expressions of their own; each must report as if alone.
    values = ["x@y.org", "1.2.3.4", "+44 20 7946 0958", "999.1.1.1", "a@b", "Ünïcödé@example.org", "(020) 7946-0958",
              VALID_IBAN, VALID_CARD, "12345678", "nothing", "1.2.3", "+4420", None]
    column = pa.array([values[(i * 7) % len(values)] for i in range(6000)])
    table = pa.Table.from_batches(pa.table({"a": column, "b": column[::-1]}).to_batches(max_chunksize=97))

    def scan():
        return cw.scan_pii_arrow(table, max_findings=50_000, fingerprint_mode="stable", fingerprint_key=KEY_TEXT,
                                 key_id="k")

    alone = scan()
    assert alone["finding_count"] > 6000
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda _: scan(), range(16)))
    assert all(r == alone for r in results)


INDEX_TYPES = [pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(), pa.uint16(), pa.uint32(), pa.uint64()]


def out_of_range_indices(index_type):
    """Out-of-range indices of the type: its largest value, and its smallest
    for a signed type; 2**63 + 1 for uint64."""
    bits = index_type.bit_width
    if pa.types.is_signed_integer(index_type):
        return [-(2 ** (bits - 1)), -1, 2 ** (bits - 1) - 1]
    return [2 ** bits - 1] + ([2 ** 63 + 1] if bits == 64 else [])


@pytest.mark.parametrize("index_type,index", [(t, i) for t in INDEX_TYPES for i in out_of_range_indices(t)],
                         ids=lambda v: str(v))
@pytest.mark.parametrize("nested", [False, True], ids=["column", "list item"])
def test_a_dictionary_index_out_of_range_is_named_as_its_type_holds_it(index_type, index, nested):
    # The first cell is in range and displays its entry (an e-mail address
    # alone, "[a@b.io]" in a list); the second is not.
    cells = pa.DictionaryArray.from_arrays(pa.array([1, index], index_type), pa.array(["x", "a@b.io"]), safe=False)
    column = pa.ListArray.from_arrays(pa.array([0, 1, 2], pa.int32()), cells) if nested else cells
    table = pa.table({"c": column})
    first = cw.scan_pii_arrow(table.slice(0, 1))
    assert (first["scanned_rows"], first["counts_by_kind"]) == (1, {} if nested else {"email": 1})
    with pytest.raises(cw.CorbelWickArrowError) as info:
        cw.scan_pii_arrow(table)
    assert str(info.value) == f"Invalid: Dictionary index {index} out of range at row 1"
