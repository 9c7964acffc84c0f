"""Version 1 receipts: signing, verification, the I-JSON integer rule and
receipts tampered with."""
import json

import pytest

import _corbelwick as cw
from evidence_oracle import key_text, make_v1_receipt, v1_report_hash, v1_signed_bytes, verifies

REPORT = {"valid": False, "violation_count": 3, "findings": [{"row": 7, "ratio": 1.5}], "name": "\u00e9/\t"}
ALL_TRUE = {"report_hash_matches": True, "schema_supported": True, "signature_valid": True, "valid": True}


@pytest.fixture
def receipt(keys):
    return cw.sign_proof_receipt(json.dumps(REPORT), keys["private_key"])


def test_signed_receipt(receipt, keys):
    assert list(receipt) == ["algorithm", "engine_version", "issued_at_unix_ms", "public_key", "report",
                             "report_hash", "schema", "signature"]
    assert receipt["schema"] == "corbelwick.receipt.v1" and receipt["algorithm"] == "Ed25519"
    assert receipt["engine_version"] == cw.__version__
    assert receipt["public_key"] == keys["public_key"]
    assert receipt["report"] == REPORT
    assert receipt["report_hash"] == v1_report_hash(REPORT)
    assert isinstance(receipt["issued_at_unix_ms"], int) and receipt["issued_at_unix_ms"] > 1_600_000_000_000
    # The signed bytes carry the same integer as the dictionary.
    assert verifies(receipt["public_key"], v1_signed_bytes(receipt), receipt["signature"])
    assert cw.verify_proof_receipt(json.dumps(receipt)) == ALL_TRUE
    assert list(cw.verify_proof_receipt(json.dumps(receipt))) == list(ALL_TRUE)


@pytest.mark.parametrize("report_text", ["null", "[]", '"text"', "  {}  ", "-0", "1.50"])
def test_any_report_is_signed(report_text, keys):
    receipt = cw.sign_proof_receipt(report_text, keys["private_key"])
    assert cw.verify_proof_receipt(json.dumps(receipt)) == ALL_TRUE


def test_receipts_from_the_independent_signer_verify():
    seed = bytes(range(1, 33))
    assert cw.verify_proof_receipt(json.dumps(make_v1_receipt(seed, REPORT))) == ALL_TRUE
    # -0 is the integer 0, read from the receipt text as from a parsed value.
    at_zero = json.dumps(make_v1_receipt(seed, REPORT, issued_at=0))
    at_minus_zero = at_zero.replace('"issued_at_unix_ms": 0,', '"issued_at_unix_ms": -0,')
    assert at_minus_zero != at_zero
    assert cw.verify_proof_receipt(at_minus_zero) == ALL_TRUE
    assert cw.verify_proof_receipt_any(at_minus_zero) == dict(ALL_TRUE, legacy=True, signer_trusted=True)


@pytest.mark.parametrize(
    "text",
    [
        "9007199254740992", "-9007199254740992", "18446744073709551615", "-9223372036854775808",
        # Wider than 64 bits: refused too, rather than signed as the float
        # that another text of the same value would also give.
        "18446744073709551616", "123456789012345678901234567890", "-99999999999999999999",
    ],
)
def test_integers_beyond_the_safe_range_are_refused(text, keys):
    for report in (text, f"[1, {{\"a\": [{text}]}}]"):
        with pytest.raises(cw.ReceiptError) as info:
            cw.sign_proof_receipt(report, keys["private_key"])
        assert str(info.value) == "Receipt integers must be within the I-JSON safe range"
        assert info.value.code == "CW_RECEIPT_INVALID"


@pytest.mark.parametrize("text", ["9007199254740991", "-9007199254740991", "9007199254740993.5", "1e300",
                                  "9007199254740993e0", "1.0e16", "0"])
def test_safe_integers_and_other_numbers_are_signed(text, keys):
    receipt = cw.sign_proof_receipt(f"{{\"n\": {text}}}", keys["private_key"])
    assert cw.verify_proof_receipt(json.dumps(receipt)) == ALL_TRUE


def test_sign_failures(keys):
    with pytest.raises(cw.ReceiptError) as info:
        cw.sign_proof_receipt('{"n": 1e400}', keys["private_key"])
    assert str(info.value) == "NaN and +/-Infinity are not permitted in JSON"
    with pytest.raises(cw.ContractError) as info:
        cw.sign_proof_receipt('{"n": 1} x', keys["private_key"])
    assert str(info.value) == "trailing characters at line 1 column 10"
    # The report is read before the key.
    with pytest.raises(cw.ContractError):
        cw.sign_proof_receipt("{", "bad key")
    with pytest.raises(TypeError):
        cw.sign_proof_receipt(b"{}", keys["private_key"])


def tamper(receipt, **members):
    out = dict(receipt)
    out.update(members)
    return json.dumps(out)


@pytest.mark.parametrize(
    "edit,expected",
    [
        # Not signed, so without effect.
        (lambda r: tamper(r, note="hello"), ALL_TRUE),
        (lambda r: json.dumps(r, indent=2, sort_keys=True, ensure_ascii=True), ALL_TRUE),
        (lambda r: json.dumps(r).replace('"ratio": 1.5', '"ratio": 1.50').replace('"row": 7', '"row": 7e0'), ALL_TRUE),
        (lambda r: tamper(r, schema="corbelwick.receipt.v3"),
         {"report_hash_matches": True, "schema_supported": False, "signature_valid": False, "valid": False}),
        (lambda r: tamper(r, algorithm="ed25519"),
         {"report_hash_matches": True, "schema_supported": False, "signature_valid": False, "valid": False}),
        (lambda r: tamper(r, engine_version="9"),
         {"report_hash_matches": True, "schema_supported": True, "signature_valid": False, "valid": False}),
        (lambda r: tamper(r, issued_at_unix_ms=r["issued_at_unix_ms"] + 1),
         {"report_hash_matches": True, "schema_supported": True, "signature_valid": False, "valid": False}),
        (lambda r: tamper(r, report=dict(REPORT, valid=True)),
         {"report_hash_matches": False, "schema_supported": True, "signature_valid": False, "valid": False}),
        (lambda r: tamper(r, report_hash="0" * 64),
         {"report_hash_matches": False, "schema_supported": True, "signature_valid": False, "valid": False}),
        (lambda r: tamper(r, public_key=cw.generate_signing_keypair()["public_key"]),
         {"report_hash_matches": True, "schema_supported": True, "signature_valid": False, "valid": False}),
    ],
)
def test_tampered_receipts(receipt, edit, expected):
    assert cw.verify_proof_receipt(edit(receipt)) == expected


@pytest.mark.parametrize(
    "text,message",
    [
        ('{"schema": "x"}', "missing field `signature` at line 1 column 15"),
        ('[1]', "invalid type: sequence, expected struct SignedReceipt at line 1 column 0"),
        ('null', "invalid type: unit value, expected struct SignedReceipt at line 1 column 4"),
        ('{"signature": "a", "signature": "b"}', "duplicate field `signature` at line 1 column 30"),
        ('{"signature": 5}', "invalid type: number, expected a string at line 1 column 15"),
        ('{"signature": "a", "issued_at_unix_ms": -1}',
         "invalid value: integer `-1`, expected u64 at line 1 column 42"),
        ('{"signature": "a"', "EOF while parsing an object at line 1 column 17"),
    ],
)
def test_unreadable_receipts(text, message):
    with pytest.raises(cw.ContractError) as info:
        cw.verify_proof_receipt(text)
    assert str(info.value) == message
    assert info.value.code == "CW_CONTRACT_INVALID_JSON"


def test_unreadable_and_undecodable_members(receipt, keys):
    with pytest.raises(cw.ContractError) as info:
        cw.verify_proof_receipt(json.dumps(receipt) + " {}")
    assert str(info.value) == f"trailing characters at line 1 column {len(json.dumps(receipt)) + 2}"
    missing = dict(receipt)
    del missing["report_hash"]
    with pytest.raises(cw.ContractError) as info:
        cw.verify_proof_receipt(json.dumps(missing, separators=(",", ":")))
    assert str(info.value).startswith("missing field `report_hash` at line 1 column ")
    # A version 2 receipt lacks the flat members, the first being "algorithm".
    v2 = {"schema": "corbelwick.receipt.v2", "unsigned": {}, "signature": receipt["signature"]}
    with pytest.raises(cw.ContractError) as info:
        cw.verify_proof_receipt(json.dumps(v2))
    assert str(info.value).startswith("missing field `algorithm` at line 1 column ")
    with pytest.raises(cw.ReceiptError) as info:
        cw.verify_proof_receipt(tamper(receipt, report={"n": 2**53}))
    assert str(info.value) == "Receipt integers must be within the I-JSON safe range"
    with pytest.raises(cw.ReceiptError) as info:
        cw.verify_proof_receipt(tamper(receipt, public_key=keys["public_key"] + "A"))
    assert str(info.value) == "Invalid public key length"
    with pytest.raises(cw.ReceiptError) as info:
        cw.verify_proof_receipt(tamper(receipt, signature=key_text(bytes(63))))
    assert str(info.value) == "Invalid signature length"
