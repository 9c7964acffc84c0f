"""Key texts, public keys as curve points, key pairs and Ed25519 against the
independent implementation (cryptography)."""
import json
import os
import random

import pytest

import _corbelwick as cw
from evidence_oracle import (key_bytes, key_text, make_v1_receipt, make_v2_receipt, public_key_of, sign,
                             v1_signed_bytes, verifies)

SEED = bytes(range(32))
PUBLIC = key_text(public_key_of(SEED))


def public_key_error(text):
    """The message decode_public_key gives for `text` (None when it decodes)."""
    try:
        cw.verify_proof_receipt_any("[]", expected_public_key=text)
    except cw.ReceiptError as e:
        assert e.code == "CW_RECEIPT_INVALID"
        return str(e)
    return None


def private_key_error(text):
    with pytest.raises(cw.ReceiptError) as info:
        cw.sign_proof_receipt("{}", text)
    return str(info.value)


def with_last(text, symbol):
    return text[:-1] + symbol


# The last symbol of a 32-byte key carries two unused bits.
UNUSED_BITS = with_last(PUBLIC, "BCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_".index(PUBLIC[-1])])

KEY_TEXT_CASES = [
    # (text, decoder message or key length message, the private key form)
    (PUBLIC + "=", "Invalid padding", "Invalid padding"),
    (PUBLIC + "A", "length", "length"),
    ("", "length", "length"),
    (PUBLIC[:40], "length", "length"),
    (PUBLIC + "AA", "Invalid input length: 45", "Invalid input length: 45"),
    (PUBLIC + "A\n", "Invalid symbol 10, offset 44.", "Invalid symbol."),
    ("+" + PUBLIC[1:], "Invalid symbol 43, offset 0.", "Invalid symbol."),
    (PUBLIC[:20] + "/" + PUBLIC[21:], "Invalid symbol 47, offset 20.", "Invalid symbol."),
    (" " + PUBLIC, "Invalid symbol 32, offset 0.", "Invalid symbol."),
    (PUBLIC[:5] + "\u00e9" + PUBLIC[7:], "Invalid symbol 195, offset 5.", "Invalid symbol."),
    (PUBLIC[:10] + "=" + PUBLIC[11:], "Invalid symbol 61, offset 10.", "Invalid symbol."),
    (PUBLIC[:40] + "A==", "Invalid symbol 61, offset 41.", "Invalid symbol."),
    (UNUSED_BITS, f"Invalid last symbol {ord(UNUSED_BITS[-1])}, offset 42.", "Invalid last symbol."),
]


@pytest.mark.parametrize("text,public_message,private_message", KEY_TEXT_CASES)
def test_key_text_rule(text, public_message, private_message):
    expected = "Invalid public key length" if public_message == "length" else "Invalid public key: " + public_message
    assert public_key_error(text) == expected
    expected = ("Invalid private key length" if private_message == "length"
                else "Invalid private key: " + private_message)
    # Nothing of a private key text is quoted: no symbol, no offset.
    assert private_key_error(text) == expected


def test_each_key_has_exactly_one_text():
    assert public_key_error(PUBLIC) is None
    with pytest.raises(cw.ReceiptError):
        cw.verify_proof_receipt_any("[]", expected_public_key=UNUSED_BITS)
    assert key_bytes(UNUSED_BITS) == key_bytes(PUBLIC)  # the lenient decoder would take it


P = 2**255 - 19
D = (-121665 * pow(121666, -1, P)) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def rfc8032_x(raw, reduce_y):
    """The x of the point that 32 bytes encode, by the decoding of RFC 8032
    section 5.1.3, or None when they encode none. The RFC refuses y >= p;
    with `reduce_y` such a y is taken modulo p instead, as the module does."""
    n = int.from_bytes(raw, "little")
    y, sign = n & (2**255 - 1), n >> 255
    if y >= P:
        if not reduce_y:
            return None
        y -= P
    x2 = (y * y - 1) * pow(D * y * y + 1, -1, P) % P
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P:
        return None
    return P - x if x & 1 != sign else x


def decodes_as_point(raw):
    return rfc8032_x(raw, reduce_y=True) is not None


SMALL_ORDER = [
    "0100000000000000000000000000000000000000000000000000000000000000",  # identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  # order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  # order 4
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  # order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  # y = p + 1: not reduced
]

# x = 0 (y = 1, y = -1, and y = p + 1 unreduced) with the sign bit set.
X_ZERO_NEGATIVE = [
    "0100000000000000000000000000000000000000000000000000000000000080",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
]


def test_public_keys_decode_as_curve_points():
    rng = random.Random(7)
    samples = [rng.randbytes(32) for _ in range(300)] + [bytes.fromhex(h) for h in SMALL_ORDER + X_ZERO_NEGATIVE]
    seen = {True: 0, False: 0}
    for raw in samples:
        expected = None if decodes_as_point(raw) else "Invalid public key: signature error"
        assert public_key_error(key_text(raw)) == expected, raw.hex()
        seen[expected is None] += 1
    assert seen[True] > 100 and seen[False] > 100
    for h in SMALL_ORDER:
        assert decodes_as_point(bytes.fromhex(h))


@pytest.mark.parametrize("encoded", X_ZERO_NEGATIVE)
def test_x_zero_with_the_sign_bit_set_is_no_point(encoded, checked):
    raw = bytes.fromhex(encoded)
    positive = raw[:31] + bytes([raw[31] & 0x7F])
    assert rfc8032_x(raw, reduce_y=True) is None and rfc8032_x(positive, reduce_y=True) == 0
    assert public_key_error(key_text(positive)) is None
    refused = "Invalid public key: signature error"
    assert public_key_error(key_text(raw)) == refused
    # The same refusal when it is the key that a receipt names as its own.
    report = checked[2]["report"]
    receipts = [make_v2_receipt(SEED, checked[2]["evidence"], public_key=key_text(raw)),
                make_v1_receipt(SEED, report, public_key=key_text(raw))]
    for receipt in receipts:
        with pytest.raises(cw.ReceiptError) as info:
            cw.verify_proof_receipt_any(json.dumps(receipt))
        assert str(info.value) == refused
    with pytest.raises(cw.ReceiptError) as info:
        cw.verify_proof_receipt(json.dumps(receipts[1]))
    assert str(info.value) == refused


def test_unreduced_y_is_taken_modulo_p():
    """The RFC refuses y >= p; the module reduces it, so those bytes name
    the point of the reduced y."""
    unreduced = [bytes([0xED + k]) + b"\xff" * 30 + bytes([0x7F | sign]) for k in range(19) for sign in (0, 0x80)]
    accepted = [raw for raw in unreduced if public_key_error(key_text(raw)) is None]
    assert accepted == [raw for raw in unreduced if rfc8032_x(raw, reduce_y=True) is not None]
    assert accepted and all(rfc8032_x(raw, reduce_y=False) is None for raw in accepted)


def test_small_order_key_decodes_and_never_verifies(checked):
    """With the identity as key, R the identity and S = 0 satisfy the
    equation; strict verification refuses them without raising."""
    evidence = checked[2]["evidence"]
    identity = key_text(bytes.fromhex(SMALL_ORDER[0]))
    receipt = {
        "schema": "corbelwick.receipt.v2",
        "unsigned": {
            "schema": "corbelwick.receipt.v2", "algorithm": "Ed25519", "engine_version": "0.7.1",
            "issued_at_unix_ms": 1, "evidence_hash": [0] * 32, "evidence": evidence, "public_key": identity,
        },
        "signature": key_text(bytes.fromhex(SMALL_ORDER[0]) + bytes(32)),
    }
    result = cw.verify_proof_receipt_any(json.dumps(receipt))
    assert result["signature_valid"] is False and result["valid"] is False
    assert result["schema_supported"] is True


def test_generated_key_pairs():
    first, second = cw.generate_signing_keypair(), cw.generate_signing_keypair()
    assert list(first) == ["algorithm", "private_key", "public_key"]
    assert first["algorithm"] == "Ed25519"
    assert first["private_key"] != second["private_key"]
    for pair in (first, second):
        assert len(pair["private_key"]) == len(pair["public_key"]) == 43
        assert key_text(key_bytes(pair["private_key"])) == pair["private_key"]
        assert key_text(public_key_of(key_bytes(pair["private_key"]))) == pair["public_key"]
        receipt = cw.sign_proof_receipt("{}", pair["private_key"])
        assert receipt["public_key"] == pair["public_key"]
    with pytest.raises(TypeError):
        cw.generate_signing_keypair(1)


@pytest.mark.parametrize("seed", [SEED, os.urandom(32), bytes(32), b"\xff" * 32])
def test_signatures_match_the_independent_implementation(seed):
    """Ed25519 is deterministic: both sides make the same signature over the
    signed bytes, and each verifies the other's."""
    report = {"valid": True, "n": [1, 2.5, "x"]}
    receipt = cw.sign_proof_receipt(json.dumps(report), key_text(seed))
    message = v1_signed_bytes(receipt)
    assert key_bytes(receipt["signature"]) == sign(seed, message)
    assert verifies(receipt["public_key"], message, receipt["signature"])
    assert len(receipt["signature"]) == 86


def test_signature_text_rule_in_verification(keys):
    receipt = cw.sign_proof_receipt("[]", keys["private_key"])
    for signature, message in [
        (receipt["signature"][:85], "Invalid signature: Invalid input length: 85"),
        (receipt["signature"][:84], "Invalid signature length"),
        (receipt["signature"] + "=", "Invalid signature: Invalid padding"),
        (receipt["signature"] + "==", "Invalid signature: Invalid padding"),
        (receipt["signature"] + "=A", "Invalid signature: Invalid symbol 61, offset 86."),
        ("!" + receipt["signature"][1:], "Invalid signature: Invalid symbol 33, offset 0."),
    ]:
        with pytest.raises(cw.ReceiptError) as info:
            cw.verify_proof_receipt(json.dumps(dict(receipt, signature=signature)))
        assert str(info.value) == message
    no_point = next(raw for raw in (bytes([i]) + bytes(31) for i in range(256)) if not decodes_as_point(raw))
    with pytest.raises(cw.ReceiptError) as info:
        cw.verify_proof_receipt(json.dumps(dict(receipt, public_key=key_text(no_point))))
    assert str(info.value) == "Invalid public key: signature error"
