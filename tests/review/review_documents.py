"""Documents for the review tests: realistic reports made by validate_arrow,
evidence built by hand in the evidence document's shape (its digests computed
independently with rfc8785 + blake3), hand-made documents, and the text rules
of the review pages written out again in Python as oracles."""
import json
import re

import blake3
import pyarrow as pa
import rfc8785

import _corbelwick as cw

# ---- realistic documents ----------------------------------------------------

CONTRACT = {
    "version": "corbelwick.contract.v2",
    "columns": {
        "order_id": {"type": "int64", "not_null": True, "unique": True},
        "customer_email": {"type": "utf8", "not_null": True, "pattern": "^[^@ ]+@[^@ ]+$"},
        "amount": {"type": "float64", "min": 0, "max": 10000},
        "status": {"allowed": ["paid", "refunded", "pending"]},
        "coupon": {"type": "utf8", "max_length": 16},
    },
    "row_rules": [
        {"name": "refund_has_amount",
         "when": {"left": {"column": "status"}, "op": "eq", "right": {"literal": "refunded"}},
         "assert": {"column": "amount", "min": 0.01}},
    ],
}


def contract_text():
    return json.dumps(CONTRACT, indent=2)


def passing_table():
    return pa.table({
        "order_id": pa.array([1001, 1002, 1003, 1004, 1005], pa.int64()),
        "customer_email": ["ana@example.org", "bo@example.org", "cy@example.org", "di@example.org",
                           "ed@example.org"],
        "amount": [12.5, 99.0, 0.0, 250.75, 18.2],
        "status": ["paid", "paid", "pending", "refunded", "paid"],
        "coupon": pa.array([None] * 5, pa.string()),  # no coupons this week: its rule never runs
    })


def failing_table():
    return pa.table({
        "order_id": pa.array([2001, 2002, 2002, 2004, 2005, 2006], pa.int64()),
        "customer_email": ["ana@example.org", None, "cy@example.org", "not an address", "ed@example.org",
                           "fi@example.org"],
        "amount": [12.5, -3.0, 7.25, 0.0, 12000.0, 40.0],
        "status": ["paid", "paid", "lost", "refunded", "paid", "paid"],
        "coupon": pa.array([None] * 6, pa.string()),
    })


def check(table, max_samples):
    """A report exactly as the module returns it for the table."""
    return cw.validate_arrow(table, contract_text(), max_samples=max_samples)


def _digest(prefix, tag, value):
    return prefix + blake3.blake3(tag.encode() + b"\x00" + rfc8785.dumps(value)).hexdigest()


def build_evidence(report, table):
    """The evidence document of a check of `table` that produced `report`."""
    fingerprint = cw.fingerprint_arrow(table, version="v2")
    assert fingerprint.startswith("cw-fp-v2:")
    findings = report["findings"]
    summary = {
        "output_records": len(findings),
        "truncated": report["truncated"],
        "valid": report["valid"],
        "violation_count": report["violation_count"],
    }
    return {
        "schema": "corbelwick.evidence.v2",
        "dataset": {
            "fingerprint_version": "v2",
            "fingerprint_digest": list(bytes.fromhex(fingerprint[len("cw-fp-v2:"):])),
            "rows": table.num_rows,
        },
        "contract_source_digest": report["contract_source_digest"],
        "compiled_plan_digest": report["compiled_plan_digest"],
        "schema_digest": report["schema_digest"],
        "engine": {"name": "corbelwick", "version": cw.__version__},
        "execution": {"operation": "check", "resources": report["resources"]},
        "result": {
            "valid": report["valid"],
            "violation_count": report["violation_count"],
            "output_records": len(findings),
            "truncated": report["truncated"],
            "result_digest": _digest("cw-result-v1:", "corbelwick:validation-result:v1", summary),
            "report_digest": _digest("cw-report-v1:", "corbelwick:validation-report:v1", report),
            "findings_digest": _digest("cw-findings-v1:", "corbelwick:validation-findings:v1", findings),
            "metrics_digest": _digest("cw-metrics-v1:", "corbelwick:validation-metrics:v1", report["metrics"]),
        },
    }


# ---- hand-made documents ------------------------------------------------------

FINGERPRINT_DIGEST = list(range(0, 256, 8))  # 32 bytes: 00 08 10 ... f8
FINGERPRINT_TEXT = "cw-fp-v2:" + bytes(FINGERPRINT_DIGEST).hex()


def report(valid=True, findings=(), violation_count=None, rows=5, **members):
    doc = {
        "valid": valid,
        "findings": list(findings),
        "violation_count": len(findings) if violation_count is None else violation_count,
        "rows": rows,
    }
    doc.update(members)
    return doc


def evidence(version="v2", digest=None, engine_version="0.7.1"):
    return {
        "dataset": {"fingerprint_version": version,
                    "fingerprint_digest": FINGERPRINT_DIGEST if digest is None else digest, "rows": 5},
        "engine": {"name": "corbelwick", "version": engine_version},
    }


def finding(rule="not_null", column="email", row=3, message="Null value is not allowed"):
    return {"column": column, "message": message, "row": row, "rule": rule}


def markdown(rep, ev=None, label="orders", column_names=()):
    return cw.review_markdown_json(json.dumps(rep), json.dumps(evidence() if ev is None else ev), label,
                                   list(column_names))


def html(rep, ev=None, contract=None, label="orders", column_names=()):
    return cw.review_html_json(json.dumps(rep), json.dumps(evidence() if ev is None else ev),
                               json.dumps({} if contract is None else contract), label, list(column_names))


# ---- the text rules, written out again --------------------------------------

# The Unicode White_Space property.
WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + \
    "\u2028\u2029\u202f\u205f\u3000"
_WHITE_RUN = re.compile("[" + re.escape(WHITE_SPACE) + "]+")


def collapse(text):
    return " ".join(piece for piece in _WHITE_RUN.split(text) if piece)


def truncate(text):
    return text if len(text) <= 1000 else text[:1000] + "\u2026 (see JSON)"


def scalar(value):
    """The display text of a JSON value."""
    if value is None:
        return "None"
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, str):
        return value
    if isinstance(value, (list, dict)):
        return json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return str(value)


# The bidirectional embeddings, overrides and isolates; both formats show
# each as its code point, <U+XXXX>, instead of letting it reorder the text.
BIDI_CONTROLS = [chr(c) for c in (*range(0x202A, 0x202F), *range(0x2066, 0x206A))]


def neutral_bidi(text):
    for c in BIDI_CONTROLS:
        text = text.replace(c, f"<U+{ord(c):04X}>")
    return text


def markdown_shows(text):
    """What a Markdown renderer shows for markdown_escape(text): the text
    with its white space collapsed, truncated, its bidirectional controls
    shown as code points, every apostrophe as the literal &#x27; (the escaped
    number sign keeps the entity from decoding), and a word joiner before
    every @ (which keeps an address from becoming a link)."""
    return neutral_bidi(truncate(collapse(text))).replace("'", "&#x27;").replace("@", "\u2060@")


def pretty_ascii(value):
    """Pretty JSON with members in the byte order of their names."""
    def ordered(v):
        if isinstance(v, dict):
            return {k: ordered(v[k]) for k in sorted(v, key=lambda k: k.encode())}
        if isinstance(v, list):
            return [ordered(x) for x in v]
        return v
    return json.dumps(ordered(value), indent=2, ensure_ascii=True)
