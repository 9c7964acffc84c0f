"""Engine errors as Python exceptions: class by code, message, attributes;
internal faults as the panic exception."""
import pyarrow as pa
import pytest

import _corbelwick as cw
import _corbelwick_testing as testing

CODES = [
    "CW_ARROW", "CW_IO", "CW_CONTRACT_INVALID_JSON", "CW_CONTRACT_UNKNOWN_FIELD", "CW_CONTRACT_INVALID_BOUND",
    "CW_CONTRACT_INVALID_RATIO", "CW_CONTRACT_INVALID_TYPE", "CW_DRAFT_CONTRACT", "CW_CONTRACT_DUPLICATE_RULE",
    "CW_CONTRACT_TYPE_MISMATCH", "CW_REFERENCE_UNBOUND", "CW_SCHEMA_MISMATCH", "CW_MISSING_COLUMN",
    "CW_UNSUPPORTED_TYPE", "CW_DUPLICATE_KEY", "CW_NO_KEY_COLUMNS", "CW_RESOURCE_LIMIT", "CW_CORRUPT_PARTITION",
    "CW_FINGERPRINT_VERSION", "CW_RECEIPT_INVALID", "CW_RECEIPT_INVALID_SIGNATURE",
    "CW_RECEIPT_UNTRUSTED_SIGNER", "CW_CANCELLED",
]
CLASS_BY_CODE = {
    "CW_ARROW": cw.CorbelWickArrowError,
    "CW_IO": cw.CorbelWickIoError,
    "CW_CONTRACT_INVALID_JSON": cw.ContractError,
    "CW_CONTRACT_UNKNOWN_FIELD": cw.ContractError,
    "CW_CONTRACT_INVALID_BOUND": cw.ContractError,
    "CW_CONTRACT_INVALID_RATIO": cw.CorbelWickError,
    "CW_CONTRACT_INVALID_TYPE": cw.ContractError,
    "CW_DRAFT_CONTRACT": cw.ContractError,
    "CW_CONTRACT_DUPLICATE_RULE": cw.CorbelWickError,
    "CW_CONTRACT_TYPE_MISMATCH": cw.ContractError,
    "CW_REFERENCE_UNBOUND": cw.ContractError,
    "CW_SCHEMA_MISMATCH": cw.SchemaError,
    "CW_MISSING_COLUMN": cw.SchemaError,
    "CW_UNSUPPORTED_TYPE": cw.SchemaError,
    "CW_DUPLICATE_KEY": cw.CorbelWickError,
    "CW_NO_KEY_COLUMNS": cw.CorbelWickError,
    "CW_RESOURCE_LIMIT": cw.ResourceLimitError,
    "CW_CORRUPT_PARTITION": cw.CorbelWickCorruptDataError,
    "CW_FINGERPRINT_VERSION": cw.CorbelWickError,
    "CW_RECEIPT_INVALID": cw.ReceiptError,
    "CW_RECEIPT_INVALID_SIGNATURE": cw.ReceiptError,
    "CW_RECEIPT_UNTRUSTED_SIGNER": cw.ReceiptError,
    "CW_CANCELLED": cw.CorbelWickError,
}


def raised(spec):
    with pytest.raises(cw.CorbelWickError) as info:
        testing.hook("error", spec)
    return info.value


@pytest.mark.parametrize("value,code", list(enumerate(CODES)))
def test_contract_error_class_follows_its_code(value, code):
    exc = raised(("contract", value, "message text", "$.columns"))
    assert type(exc) is CLASS_BY_CODE[code]
    assert exc.code == code
    assert exc.path == "$.columns"
    assert str(exc) == "message text"
    assert exc.args == ("message text",)


# (spec, class, code, message)
VARIANTS = [
    (("arrow", "Invalid: bad"), cw.CorbelWickArrowError, "CW_ARROW", "Invalid: bad"),
    (("io", "disk gone"), cw.CorbelWickIoError, "CW_IO", "disk gone"),
    (("io_errno", 2), cw.CorbelWickIoError, "CW_IO", "No such file or directory (os error 2)"),
    (("regex", "missing )"), cw.ContractError, "CW_CONTRACT_INVALID_BOUND", "missing )"),
    (("json", "expected value", 3, 7), cw.ContractError, "CW_CONTRACT_INVALID_JSON",
     "expected value at line 3 column 7"),
    (("json", "writer failed", 0, 0), cw.ContractError, "CW_CONTRACT_INVALID_JSON", "writer failed"),
    (("utf8", 4, 2), cw.CorbelWickCorruptDataError, "CW_CORRUPT_PARTITION",
     "invalid utf-8 sequence of 2 bytes from index 4"),
    (("utf8", 9, None), cw.CorbelWickCorruptDataError, "CW_CORRUPT_PARTITION",
     "incomplete utf-8 byte sequence from index 9"),
    (("invalid_contract", "threads must be at least 1"), cw.ContractError, "CW_CONTRACT_INVALID_JSON",
     "threads must be at least 1"),
    (("review", "Review input is missing `report`"), cw.ContractError, "CW_CONTRACT_INVALID_JSON",
     "Review input is missing `report`"),
    (("missing_column", "id"), cw.SchemaError, "CW_MISSING_COLUMN", "Key column `id` is missing"),
    (("unsupported_type", "dense_union"), cw.SchemaError, "CW_UNSUPPORTED_TYPE",
     "Unsupported Arrow type `dense_union` for canonical fingerprinting"),
    (("schema_mismatch", "x"), cw.SchemaError, "CW_SCHEMA_MISMATCH", "Schemas differ; x"),
    (("duplicate_key", "7"), cw.CorbelWickError, "CW_DUPLICATE_KEY", "Duplicate key `7`; diff keys must be unique"),
    (("no_key_columns",), cw.CorbelWickError, "CW_NO_KEY_COLUMNS", "At least one key column is required"),
    (("corrupt_data", "bad run"), cw.CorbelWickCorruptDataError, "CW_CORRUPT_PARTITION", "bad run"),
    (("invalid_receipt", "Receipt is not valid"), cw.ReceiptError, "CW_RECEIPT_INVALID", "Receipt is not valid"),
    (("cancelled",), cw.CorbelWickError, "CW_CANCELLED", "Operation cancelled"),
]


@pytest.mark.parametrize("spec,cls,code,message", VARIANTS)
def test_variant_class_code_and_message(spec, cls, code, message):
    exc = raised(spec)
    assert type(exc) is cls
    assert exc.code == code
    assert str(exc) == message
    assert exc.args == (message,)
    # Only contract errors carry a path, only resource limits the figures.
    for attr in ("path", "resource", "requested_bytes", "used_bytes", "limit_bytes", "remaining_bytes"):
        assert not hasattr(exc, attr), attr
    assert getattr(exc, "__notes__", None) is None


def test_contract_error_without_path_has_no_path_attribute():
    exc = raised(("contract", 10, "No reference rule uses the bound reference datasets", None))
    assert type(exc) is cw.ContractError
    assert exc.code == "CW_REFERENCE_UNBOUND"
    with pytest.raises(AttributeError):
        exc.path


def test_empty_path_is_still_set():
    assert raised(("contract", 2, "m", "")).path == ""


def test_invalid_ratio_is_caught_by_the_base_class_only():
    with pytest.raises(cw.CorbelWickError) as info:
        try:
            testing.hook("error", ("contract", 5, "ratio", "$.x"))
        except cw.ContractError:
            pytest.fail("ContractError must not catch CW_CONTRACT_INVALID_RATIO")
    assert info.value.code == "CW_CONTRACT_INVALID_RATIO"
    assert info.value.path == "$.x"


@pytest.mark.parametrize(
    "requested,used,limit,remaining",
    [(100, 900, 1000, 100), (100, 1200, 1000, 0), (2**64 - 1, 2**64 - 1, 2**64 - 1, 0), (10, 5, 12, 7)],
)
def test_resource_limit_attributes(requested, used, limit, remaining):
    exc = raised(("resource_limit", "memory", requested, used, limit))
    assert type(exc) is cw.ResourceLimitError
    assert exc.code == "CW_RESOURCE_LIMIT"
    assert str(exc) == f"Resource limit exceeded for memory: requested {requested} with {used} used and {limit} allowed"
    assert (exc.resource, exc.requested_bytes, exc.used_bytes, exc.limit_bytes, exc.remaining_bytes) == (
        "memory", requested, used, limit, remaining)
    assert not hasattr(exc, "path")


# A 10 MB list cell among short ones: every call that fingerprints it at
# 1 MiB is refused by the charge of the fingerprint's staging, whatever path
# the fingerprint takes out of the call (the partitions' fingerprints run
# beside the batch reads).
LONG = pa.table({"k": list(range(601)),
                 "s": pa.array([["a"]] * 600 + [["L" * 50_000 + str(j) for j in range(200)]], pa.list_(pa.string()))})
KEYS = LONG.select(["k"])
NOT_NULL = '{"version": "corbelwick.contract.v2", "columns": {"k": {"not_null": true}}}'
REFERENCES = ('{"version": "corbelwick.contract.v2", "dataset_rules": {"references": [{"name": "r", "columns": ["k"], '
              '"reference": "t", "reference_columns": ["k"]}]}}')
FINGERPRINTING_CALLS = {
    "check_with_evidence_arrow": lambda m: cw.check_with_evidence_arrow(LONG, NOT_NULL, max_memory_bytes=m),
    "check_partitions_with_evidence_arrow": lambda m: cw.check_partitions_with_evidence_arrow(
        [LONG], NOT_NULL, max_memory_bytes=m),
    "check_partitions_with_evidence_arrow, second partition": lambda m: cw.check_partitions_with_evidence_arrow(
        [LONG.slice(0, 10), LONG], NOT_NULL, max_memory_bytes=m),
    "profile_arrow": lambda m: cw.profile_arrow(LONG, max_memory_bytes=m),
    "suggest_arrow": lambda m: cw.suggest_arrow(LONG, max_memory_bytes=m),
    # The fingerprint of a reference table.
    "validate_arrow": lambda m: cw.validate_arrow(KEYS, REFERENCES, references=[("t", LONG)], max_memory_bytes=m),
    "validate_fast_arrow": lambda m: cw.validate_fast_arrow(KEYS, REFERENCES, references=[("t", LONG)],
                                                            max_memory_bytes=m),
    "check_arrow": lambda m: cw.check_arrow(KEYS, REFERENCES, references=[("t", LONG)], max_memory_bytes=m),
    "check_partitions_arrow": lambda m: cw.check_partitions_arrow([KEYS, KEYS], REFERENCES, references=[("t", LONG)],
                                                                  max_memory_bytes=m),
    "check_with_evidence_arrow, reference": lambda m: cw.check_with_evidence_arrow(
        KEYS, REFERENCES, references=[("t", LONG)], max_memory_bytes=m),
    "check_partitions_with_evidence_arrow, reference": lambda m: cw.check_partitions_with_evidence_arrow(
        [KEYS], REFERENCES, references=[("t", LONG)], max_memory_bytes=m),
}


@pytest.mark.parametrize("name", FINGERPRINTING_CALLS)
def test_a_refused_fingerprint_charge_is_the_resource_error(name):
    limit = 1 << 20
    with pytest.raises(cw.CorbelWickError) as info:
        FINGERPRINTING_CALLS[name](limit)
    exc = info.value
    assert type(exc) is cw.ResourceLimitError and exc.code == "CW_RESOURCE_LIMIT", (name, exc)
    assert exc.resource == "memory" and exc.limit_bytes == limit
    assert exc.remaining_bytes == limit - exc.used_bytes
    # What was asked for is the long cell (less the staging's uncharged
    # footprint), which does not fit what remains.
    assert 9_000_000 < exc.requested_bytes and exc.requested_bytes > exc.remaining_bytes
    assert str(exc) == (f"Resource limit exceeded for memory: requested {exc.requested_bytes} with "
                        f"{exc.used_bytes} used and {limit} allowed")


def test_module_errors_are_value_errors():
    with pytest.raises(ValueError):
        testing.hook("error", ("cancelled",))


@pytest.mark.parametrize(
    "spec",
    [("arrow", b"bad \xff\xfe bytes"), ("missing_column", b"col\xc3"), ("contract", 2, b"m\x80", b"$.\xff")],
)
def test_error_texts_that_are_not_utf8_still_reach_python(spec):
    exc = raised(spec)
    assert "\ufffd" in str(exc)
    str(exc).encode("utf-8")
    if spec[0] == "contract":
        assert exc.path == "$.\ufffd"


@pytest.mark.parametrize(
    "op,message",
    [("panic", "broken invariant"), ("cpp_exception", "plain C++ exception"), ("unknown_exception", None)],
)
def test_internal_faults_raise_the_panic_exception(op, message):
    with pytest.raises(BaseException) as info:
        try:
            testing.hook(op, "broken invariant")
        except Exception:  # noqa: BLE001
            pytest.fail("a handler for Exception must not catch an internal fault")
    assert type(info.value) is cw.PanicException
    if message is not None:
        assert str(info.value) == message
    else:
        assert str(info.value)


def test_a_python_error_pending_at_a_fault_is_kept():
    # As the cause of the panic exception, with its traceback ...
    with pytest.raises(cw.PanicException) as info:
        testing.hook("panic_with_pending", "broken invariant")
    assert str(info.value) == "broken invariant"
    cause = info.value.__cause__
    assert type(cause) is KeyError and cause.args == ("pending",)
    # ... or in the text of the fault, with nothing left pending.
    with pytest.raises(cw.PanicException) as info:
        testing.hook("fault_with_pending")
    assert str(info.value) == "could not go on: KeyError('pending')"
    assert info.value.__cause__ is None


def test_reference_bound_twice():
    t = pa.table({"k": [1]})
    with pytest.raises(cw.ContractError) as info:
        testing.hook("bind", [("a", t), ("b", t), ("a", t)])
    assert str(info.value) == "Reference dataset `a` was bound more than once"
    assert info.value.code == "CW_REFERENCE_UNBOUND"
    assert not hasattr(info.value, "path")


def test_reference_names_are_exact_and_sorted_by_bytes():
    t = pa.table({"k": [1]})
    names = testing.hook("bind", [("é", t), ("a", t), ("A", t), ("", t)])
    assert names == ["", "A", "a", "é"]
    assert testing.hook("bind", []) == []


@pytest.mark.parametrize("op", ["bad_alloc", "arrow_out_of_memory"])
def test_exhausted_memory_raises_memory_error(op):
    # Memory that runs out is no internal fault: the caller can free some
    # and try again, so it is the interpreter's own MemoryError.
    with pytest.raises(MemoryError) as info:
        testing.hook(op)
    assert type(info.value) is MemoryError
