"""A small end-to-end run of the module: its surface, how errors look, a
check, its evidence and receipt, a review summary and a diff."""
import json

import pyarrow as pa

import _corbelwick as cw

print("version:", cw.__version__)
print("exports:", ", ".join(cw.__all__))

table = pa.table({"id": [1, 2, 3], "name": ["a", "b", "c"]})

# An argument that cannot be converted raises the interpreter's own error,
# with a note naming the parameter.
try:
    cw.check_arrow(table, 5)
except TypeError as exc:
    print("TypeError:", exc, "| notes:", exc.__notes__)


# A stream can be read only once: handing over an already consumed Arrow
# stream capsule raises the module's Arrow error, with its code.
class OneCapsule:
    def __init__(self, source):
        self._capsule = source.__arrow_c_stream__()

    def __arrow_c_stream__(self, requested_schema=None):
        return self._capsule


once = OneCapsule(table)
print("fingerprint:", cw.fingerprint_arrow(once, version="v2"))  # takes the stream
try:
    cw.fingerprint_arrow(once)  # nothing left to take
except cw.CorbelWickError as exc:
    print(type(exc).__name__, "code:", exc.code, "|", exc)

# Checking a table against a contract returns the validation report.
contract = """{
  "version": "corbelwick.contract.v2",
  "columns": {"id": {"not_null": true, "min": 1, "max": 2}, "name": {"allowed": ["a", "b", "c"]}}
}"""
report = cw.validate_arrow(table, contract)
print("valid:", report["valid"], "| violations:", report["violation_count"])
for finding in report["findings"]:
    print("  row", finding["row"], finding["column"], finding["rule"], "-", finding["message"])

# The road of evidence: check and fingerprint in one pass, sign the
# evidence, verify the receipt against the trusted public key, and render
# the Markdown summary a CI log would show.
result = cw.check_with_evidence_arrow(table, contract)
evidence = result["evidence"]
print("evidence:", evidence["schema"], "| rows:", evidence["dataset"]["rows"])
keys = cw.generate_signing_keypair()
receipt = cw.sign_evidence_receipt(json.dumps(evidence), keys["private_key"])
verdict = cw.verify_proof_receipt_any(json.dumps(receipt), expected_public_key=keys["public_key"])
print("receipt valid:", verdict["valid"], "| signer trusted:", verdict["signer_trusted"])
print(cw.review_markdown_json(json.dumps(result["report"]), json.dumps(evidence), "quickstart", table.column_names))

# Two versions of a dataset compared by key.
after = pa.table({"id": [2, 3, 4], "name": ["b", "C", "d"]})
diff = cw.diff_arrow(table, after, ["id"])
print("diff:", diff["added_count"], "added,", diff["removed_count"], "removed,", diff["changed_count"], "changed")
