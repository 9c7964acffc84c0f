"""Evidence, digests and receipts computed independently of the module:
canonical JSON by the rfc8785 package, BLAKE3 by the blake3 package, Ed25519
by the cryptography package and key texts by the standard base64 module."""
import base64
import copy

import blake3
import rfc8785
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def canonical(doc):
    return rfc8785.dumps(doc)


def digest_text(prefix, tag, doc):
    return prefix + blake3.blake3(tag.encode() + b"\x00" + canonical(doc)).hexdigest()


def report_digests(report):
    """The four digests that evidence carries of a report value."""
    summary = {
        "valid": report["valid"],
        "violation_count": report["violation_count"],
        "truncated": report["truncated"],
        "output_records": len(report["findings"]),
    }
    return {
        "result_digest": digest_text("cw-result-v1:", "corbelwick:validation-result:v1", summary),
        "report_digest": digest_text("cw-report-v1:", "corbelwick:validation-report:v1", report),
        "findings_digest": digest_text("cw-findings-v1:", "corbelwick:validation-findings:v1", report["findings"]),
        "metrics_digest": digest_text("cw-metrics-v1:", "corbelwick:validation-metrics:v1", report["metrics"]),
    }


def evidence_hash(evidence):
    return list(blake3.blake3(b"corbelwick:evidence:v2\x00" + canonical(evidence)).digest())


# ---- key texts and Ed25519 ---------------------------------------------------------

def key_text(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def key_bytes(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def public_key_of(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def sign(seed, message):
    return Ed25519PrivateKey.from_private_bytes(seed).sign(message)


def verifies(public_key_text, message, signature_text):
    try:
        Ed25519PublicKey.from_public_bytes(key_bytes(public_key_text)).verify(key_bytes(signature_text), message)
        return True
    except Exception:
        return False


# ---- receipts --------------------------------------------------------------------

V1_UNSIGNED = ("schema", "algorithm", "engine_version", "issued_at_unix_ms", "report_hash", "report", "public_key")


def v1_signed_bytes(receipt):
    return canonical({name: receipt[name] for name in V1_UNSIGNED})


def v1_report_hash(report):
    return blake3.blake3(canonical(report)).hexdigest()


def v2_signing_message(unsigned):
    return b"corbelwick:receipt:v2\x00" + canonical(unsigned)


def make_v1_receipt(seed, report, issued_at=1700000000000, **overrides):
    """A version 1 receipt signed by the independent implementation."""
    receipt = {
        "schema": "corbelwick.receipt.v1",
        "algorithm": "Ed25519",
        "engine_version": "0.7.1",
        "issued_at_unix_ms": issued_at,
        "report_hash": v1_report_hash(report),
        "report": report,
        "public_key": key_text(public_key_of(seed)),
    }
    receipt.update(overrides)
    receipt["signature"] = key_text(sign(seed, v1_signed_bytes(receipt)))
    return receipt


def make_v2_receipt(seed, evidence, issued_at=1700000000000, **overrides):
    """A version 2 receipt signed by the independent implementation."""
    unsigned = {
        "schema": "corbelwick.receipt.v2",
        "algorithm": "Ed25519",
        "engine_version": "0.7.1",
        "issued_at_unix_ms": issued_at,
        "evidence_hash": evidence_hash(evidence),
        "evidence": copy.deepcopy(evidence),
        "public_key": key_text(public_key_of(seed)),
    }
    unsigned.update(overrides)
    signature = key_text(sign(seed, v2_signing_message(unsigned)))
    return {"schema": "corbelwick.receipt.v2", "unsigned": unsigned, "signature": signature}
