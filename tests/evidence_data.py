"""A small dataset and contract shared by the evidence and receipt tests:
five rows, four violations (a null, two values below the minimum, one value
not allowed)."""
import pyarrow as pa

CONTRACT = {
    "version": "corbelwick.contract.v2",
    "columns": {
        "id": {"type": "int64", "not_null": True, "min": 2},
        "name": {"type": "utf8", "allowed": ["a", "b", "c"]},
    },
}


def table():
    return pa.table({"id": [1, 2, None, 4, 0], "name": ["a", "b", "z", "c", "a"]})
