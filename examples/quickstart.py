"""A small end-to-end run of the module: its surface and how errors look."""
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
