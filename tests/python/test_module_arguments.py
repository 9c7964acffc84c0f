"""Argument matching and conversion of the module's functions."""
import gc
import sys
import weakref

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw
import _corbelwick_testing as testing

TABLE = pa.table({"id": [1, 2, 3], "name": ["a", "b", "c"]})


def note_of(exc):
    notes = getattr(exc, "__notes__", [])
    assert len(notes) <= 1, notes
    return notes[0] if notes else None


class Producer:
    """Anything with __arrow_c_stream__, returning whatever it was given."""

    def __init__(self, make):
        self._make = make

    def __arrow_c_stream__(self, requested_schema=None):
        return self._make()


class OneCapsule:
    """Hands out the same capsule every time: after the first import the
    stream inside it has been taken."""

    def __init__(self, source):
        self._capsule = source.__arrow_c_stream__()

    def __arrow_c_stream__(self, requested_schema=None):
        return self._capsule


def raising_stream():
    raise RuntimeError("producer failed")


T = TABLE
NOT_A_READER = "Expected instance of pyarrow.lib.RecordBatchReader, got int"

# (function, args, kwargs, exception class, message, note)
ERROR_CASES = [
    # matching
    ("check_arrow", (T,), {}, TypeError,
     "check_arrow() missing 1 required positional argument: 'contract_json'", None),
    ("review_html_json", (), {}, TypeError,
     "review_html_json() missing 5 required positional arguments: 'report_json', 'evidence_json', "
     "'contract_json', 'label', and 'column_names'", None),
    ("review_markdown_json", ("r", "e"), {}, TypeError,
     "review_markdown_json() missing 2 required positional arguments: 'label' and 'column_names'", None),
    ("fingerprint_arrow", (T, "v1", 3), {}, TypeError,
     "fingerprint_arrow() takes from 1 to 2 positional arguments but 3 were given", None),
    ("verify_proof_receipt", ("a", "b"), {}, TypeError,
     "verify_proof_receipt() takes 1 positional arguments but 2 were given", None),
    ("review_markdown_json", ("a", "b", "c", [], "e"), {}, TypeError,
     "review_markdown_json() takes 4 positional arguments but 5 were given", None),
    ("check_arrow", (T, "{}"), {"bogus": 1}, TypeError,
     "check_arrow() got an unexpected keyword argument 'bogus'", None),
    ("validate_fast_arrow", (T, "{}"), {"threads": 1}, TypeError,
     "validate_fast_arrow() got an unexpected keyword argument 'threads'", None),
    ("check_arrow", (T, "{}"), {"source": T}, TypeError,
     "check_arrow() got multiple values for argument 'source'", None),
    # elementary conversions
    ("check_arrow", (T, 5), {}, TypeError, "'int' object is not an instance of 'str'", "contract_json"),
    ("check_arrow", (T, None), {}, TypeError, "'None' is not an instance of 'str'", "contract_json"),
    ("check_arrow", (T, b"{}"), {}, TypeError, "'bytes' object is not an instance of 'str'", "contract_json"),
    ("check_arrow", (T, "{}"), {"max_memory_bytes": -1}, OverflowError, None, "max_memory_bytes"),
    ("check_arrow", (T, "{}"), {"max_samples": 2**64}, OverflowError, None, "max_samples"),
    ("check_arrow", (T, "{}"), {"max_memory_bytes": None}, TypeError, None, "max_memory_bytes"),
    ("check_arrow", (T, "{}"), {"max_temp_bytes": 1.5}, TypeError, None, "max_temp_bytes"),
    ("check_arrow", (T, "{}"), {"threads": "2"}, TypeError, None, "threads"),
    ("suggest_arrow", (T,), {"infer_uniqueness": 1}, TypeError,
     "'int' object is not an instance of 'bool'", "infer_uniqueness"),
    ("suggest_arrow", (T,), {"infer_ranges": None}, TypeError,
     "'None' is not an instance of 'bool'", "infer_ranges"),
    ("suggest_arrow", (T,), {"range_tolerance": "x"}, TypeError, None, "range_tolerance"),
    ("fingerprint_arrow", (T,), {"version": 1}, TypeError, "'int' object is not an instance of 'str'", "version"),
    ("scan_pii_arrow", (T,), {"fingerprint_key": b"k"}, TypeError,
     "'bytes' object is not an instance of 'str'", "fingerprint_key"),
    ("diff_arrow", (T, T, ["id"]), {"output_path": 3}, TypeError,
     "'int' object is not an instance of 'str'", "output_path"),
    ("verify_proof_receipt_any", ("{}",), {"expected_public_key": 7}, TypeError,
     "'int' object is not an instance of 'str'", "expected_public_key"),
    # streams
    ("fingerprint_arrow", (5,), {}, TypeError, NOT_A_READER, "source"),
    ("diff_arrow", (T, 5, ["id"]), {}, TypeError, NOT_A_READER, "after"),
    ("detect_leakage_arrow", (5, T, ["id"]), {}, TypeError, NOT_A_READER, "train"),
    ("fingerprint_arrow", (Producer(lambda: 5),), {}, TypeError,
     "Expected __arrow_c_stream__ to return a capsule.", "source"),
    ("fingerprint_arrow", (Producer(lambda: TABLE.schema.__arrow_c_schema__()),), {}, TypeError,
     "Expected __arrow_c_stream__ to return a arrow_array_stream capsule.", "source"),
    ("fingerprint_arrow", (Producer(raising_stream),), {}, RuntimeError, "producer failed", "source"),
    # list conversions
    ("diff_arrow", (T, T, "id"), {}, TypeError, "Can't extract `str` to `Vec`", "keys"),
    ("diff_arrow", (T, T, ["id", 2]), {}, TypeError, "'int' object is not an instance of 'str'", "keys"),
    ("diff_arrow", (T, T, {"id": 1}), {}, TypeError, "'dict' object is not an instance of 'Sequence'", "keys"),
    ("detect_leakage_arrow", (T, T, None), {}, TypeError, "'None' is not an instance of 'Sequence'", "keys"),
    ("review_markdown_json", ("r", "e", "l", [1]), {}, TypeError,
     "'int' object is not an instance of 'str'", "column_names"),
    ("check_partitions_arrow", (5, "{}"), {}, TypeError,
     "'int' object is not an instance of 'Sequence'", "sources"),
    ("check_partitions_arrow", ("ab", "{}"), {}, TypeError, "Can't extract `str` to `Vec`", "sources"),
    ("check_partitions_with_evidence_arrow", ([T, 5], "{}"), {}, TypeError, NOT_A_READER, "sources"),
    ("check_arrow", (T, "{}"), {"references": None}, TypeError,
     "'None' is not an instance of 'Sequence'", "references"),
    ("validate_arrow", (T, "{}"), {"references": "ab"}, TypeError, "Can't extract `str` to `Vec`", "references"),
    ("check_arrow", (T, "{}"), {"references": [("a", T, 1)]}, ValueError,
     "expected tuple of length 2, but got tuple of length 3", "references"),
    ("check_arrow", (T, "{}"), {"references": [["a", T]]}, TypeError,
     "'list' object is not an instance of 'tuple'", "references"),
    ("check_arrow", (T, "{}"), {"references": [(1, T)]}, TypeError,
     "'int' object is not an instance of 'str'", "references"),
    ("check_partitions_arrow", ([T], "{}"), {"references": [("a", 5)]}, TypeError, NOT_A_READER, "references"),
]


@pytest.mark.parametrize("name,args,kwargs,exc_type,message,note", ERROR_CASES)
def test_argument_errors(name, args, kwargs, exc_type, message, note):
    with pytest.raises(exc_type) as info:
        getattr(cw, name)(*args, **kwargs)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message
    assert note_of(info.value) == (None if note is None else f"while processing '{note}'")


def test_capsule_errors_keep_their_cause():
    with pytest.raises(TypeError) as info:
        cw.fingerprint_arrow(Producer(lambda: 5))
    assert isinstance(info.value.__cause__, TypeError)
    with pytest.raises(TypeError) as info:
        cw.fingerprint_arrow(Producer(lambda: TABLE.schema.__arrow_c_schema__()))
    assert info.value.__cause__ is not None


def test_text_that_cannot_be_encoded_is_the_interpreters_error():
    with pytest.raises(UnicodeEncodeError) as info:
        cw.check_arrow(TABLE, "\ud800")
    assert note_of(info.value) == "while processing 'contract_json'"


def test_first_failing_parameter_wins():
    # contract_json is converted before max_memory_bytes.
    with pytest.raises(TypeError) as info:
        cw.check_arrow(TABLE, 5, max_memory_bytes=-1)
    assert note_of(info.value) == "while processing 'contract_json'"


def call_converted(fn, *args, **kwargs):
    """Calls fn and checks that argument conversion succeeded: whatever the
    body does afterwards (a result or a module error), it
    is not a conversion error, which always carries the note."""
    try:
        return fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001
        assert not isinstance(exc, TypeError), exc
        assert not any(n.startswith("while processing") for n in getattr(exc, "__notes__", [])), exc
        return exc


def reader():
    return pa.RecordBatchReader.from_batches(TABLE.schema, TABLE.to_batches())


ACCEPTED = [
    ("check_arrow", (TABLE, "{}"), {"row_count_hint": None, "threads": None}),
    ("check_arrow", (reader(), "{}"), {"max_memory_bytes": True, "max_samples": np.int64(5)}),
    ("check_arrow", (TABLE, "{}"), {"references": [("ref", reader())]}),
    ("check_arrow", (TABLE, "{}"), {"references": ()}),
    ("validate_arrow", (), {"source": TABLE, "contract_json": "{}", "references": [("a", TABLE), ("b", TABLE)]}),
    ("diff_arrow", (TABLE, TABLE, ("id",)), {"output_path": None, "before_row_count_hint": None}),
    ("suggest_arrow", (TABLE,), {"infer_uniqueness": np.bool_(True), "range_tolerance": 1,
                                 "max_categories": np.uint8(3)}),
    ("suggest_arrow", (TABLE,), {"range_tolerance": np.float32(0.5), "infer_ranges": False}),
    ("scan_pii_arrow", (TABLE,), {"fingerprint_key": None, "key_id": None}),
    ("verify_proof_receipt_any", ("{}",), {"expected_public_key": None}),
    ("check_partitions_arrow", ([TABLE, reader()], "{}"), {"threads": 2}),
    ("review_html_json", ("{}", "{}", "{}", "label", ["a", "b"]), {}),
    ("fingerprint_arrow", (Producer(TABLE.__arrow_c_stream__),), {"version": "v2"}),
]


@pytest.mark.parametrize("name,args,kwargs", ACCEPTED)
def test_accepted_arguments(name, args, kwargs):
    call_converted(getattr(cw, name), *args, **kwargs)


class StrSubclass(str):
    pass


def test_str_subclass_is_text():
    call_converted(cw.verify_proof_receipt, StrSubclass("{}"))


@pytest.mark.parametrize(
    "source,schema,rows,batches",
    [
        (TABLE, str(TABLE.schema), 3, 1),
        (pa.concat_tables([TABLE, TABLE]), str(TABLE.schema), 6, 2),
        (reader(), str(TABLE.schema), 3, 1),
        (Producer(TABLE.__arrow_c_stream__), str(TABLE.schema), 3, 1),
        (pa.table({"x": pa.array([], pa.int32())}), "x: int32", 0, 0),
    ],
)
def test_stream_import_reads_the_data(source, schema, rows, batches):
    assert testing.hook("read_stream", source) == (schema, rows, batches)


def test_consumed_capsule_is_refused_with_an_arrow_error():
    once = OneCapsule(TABLE)
    assert testing.hook("read_stream", once)[1] == 3
    with pytest.raises(cw.CorbelWickArrowError) as info:
        testing.hook("read_stream", once)
    assert info.value.code == "CW_ARROW"
    assert "released" in str(info.value)
    assert note_of(info.value) == "while processing 'source'"
    # The same through a module function.
    with pytest.raises(cw.CorbelWickArrowError):
        cw.fingerprint_arrow(once)


def test_reader_consumed_twice():
    r = reader()
    assert testing.hook("read_stream", r)[1] == 3
    # The reader is exhausted: a second import gives an empty stream (or,
    # from a producer that hands over its stream only once, an Arrow error);
    # it never crashes or yields the rows again.
    try:
        result = testing.hook("read_stream", r)
    except cw.CorbelWickArrowError as exc:
        assert exc.code == "CW_ARROW"
    else:
        assert result[1] == 0


def tracked_reader():
    """A reader over a generator, and a weak reference that dies when the
    imported stream (and so the generator) is released."""

    def batches():
        yield from TABLE.to_batches()

    gen = batches()
    ref = weakref.ref(gen)
    return pa.RecordBatchReader.from_batches(TABLE.schema, gen), ref


@pytest.mark.parametrize(
    "call",
    [
        lambda r: cw.check_arrow(r, 5),
        lambda r: cw.diff_arrow(r, 5, ["id"]),
        lambda r: cw.check_arrow(TABLE, "{}", references=[("a", r), ("b", 5)]),
        lambda r: cw.check_partitions_arrow([r, TABLE, 5], "{}"),
        lambda r: cw.check_partitions_arrow([r], "{}", max_samples=-1),
    ],
)
def test_streams_already_imported_are_released_when_a_later_argument_fails(call):
    r, ref = tracked_reader()
    with pytest.raises((TypeError, OverflowError)):
        call(r)
    del r
    gc.collect()
    assert ref() is None


class NoNotes(Exception):
    def add_note(self, note):
        raise RuntimeError("notes refused")


def test_error_whose_note_cannot_be_attached_is_raised_without_it():
    def refuse():
        raise NoNotes("from the producer")

    with pytest.raises(NoNotes) as info:
        cw.fingerprint_arrow(Producer(refuse))
    assert str(info.value) == "from the producer"
    assert not hasattr(info.value, "__notes__")


def test_unexpected_keyword_that_has_no_utf8_form():
    with pytest.raises(TypeError) as info:
        cw.check_arrow(TABLE, "{}", **{"\ud800": 1})
    assert str(info.value) == "check_arrow() got an unexpected keyword argument '\ud800'"


def test_a_sequence_that_overstates_its_length_is_read_as_it_iterates():
    table = pa.table({"a": [1]})

    class Liar:
        def __len__(self):
            return sys.maxsize

        def __getitem__(self, i):
            if i < 2:
                return ("x", table)
            raise IndexError(i)

    with pytest.raises(cw.ContractError, match="bound more than once"):
        cw.validate_arrow(table, "{}", references=Liar())


def test_a_stream_arrow_cannot_import_raises_the_module_arrow_error():
    import ctypes

    class Stream(ctypes.Structure):
        _fields_ = [("get_schema", ctypes.c_void_p), ("get_next", ctypes.c_void_p),
                    ("get_last_error", ctypes.c_void_p), ("release", ctypes.c_void_p),
                    ("private_data", ctypes.c_void_p)]

    status = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    last_error = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)
    message = ctypes.create_string_buffer(b"the producer has no schema")
    release = ctypes.CFUNCTYPE(None, ctypes.POINTER(Stream))

    def release_stream(s):
        s.contents.release = None

    callbacks = [status(lambda s, out: 5), status(lambda s, out: 5),
                 last_error(lambda s: ctypes.addressof(message)), release(release_stream)]
    stream = Stream(*[ctypes.cast(c, ctypes.c_void_p).value for c in callbacks], None)
    capsule_new = ctypes.pythonapi.PyCapsule_New
    capsule_new.restype = ctypes.py_object
    capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

    class Unreadable:
        def __arrow_c_stream__(self, requested_schema=None):
            return capsule_new(ctypes.addressof(stream), b"arrow_array_stream", None)

    with pytest.raises(cw.CorbelWickArrowError, match="the producer has no schema") as caught:
        cw.fingerprint_arrow(Unreadable())
    assert caught.value.code == "CW_ARROW"
    assert note_of(caught.value) == "while processing 'source'"
    assert stream.release is None


# ---- secrets --------------------------------------------------------------------
#
# A key argument is never quoted by an error, whatever is wrong with it:
# neither by the interpreter's encode error (which would carry the whole
# text) nor by the module's own. The three key parameters share one
# conversion.

KEY = cw.generate_signing_keypair()["private_key"]


def evidence_text():
    import json

    from evidence_data import CONTRACT, table
    return json.dumps(cw.check_with_evidence_arrow(table(), json.dumps(CONTRACT))["evidence"])


SECRET_CALLS = {
    "sign_proof_receipt": lambda key: cw.sign_proof_receipt("null", key),
    "sign_evidence_receipt": lambda key: cw.sign_evidence_receipt(evidence_text(), key),
    "scan_pii_arrow": lambda key: cw.scan_pii_arrow(TABLE, fingerprint_mode="stable", fingerprint_key=key,
                                                    key_id="k"),
}

# (case, the bad argument, an ASCII key text that the call refuses the same
# way, or None for a type error)
BAD_SECRETS = [
    ("lone surrogate", KEY[:20] + "\ud800" + KEY[21:], KEY[:20] + "!" + KEY[21:]),
    ("surrogate pair halves", "\udfff" + KEY + "\ud83d", "!" + KEY + "!"),
    ("wrong type", KEY.encode(), None),
    ("over-long text", KEY * 250_000, KEY + "A"),
]


def texts_reachable_from(exc):
    """Every str and bytes reachable from an exception: its str and repr,
    args, notes, every attribute, and the same of its context and cause."""
    seen, out = set(), []

    def visit(value, depth):
        if id(value) in seen or depth > 6:
            return
        seen.add(id(value))
        if isinstance(value, (str, bytes, bytearray)):
            out.append(value)
        elif isinstance(value, (tuple, list)):
            for item in value:
                visit(item, depth + 1)
        elif isinstance(value, BaseException):
            out.extend([str(value), repr(value)])
            visit(value.args, depth + 1)
            visit(getattr(value, "__notes__", []), depth + 1)
            visit(value.__context__, depth + 1)
            visit(value.__cause__, depth + 1)
            for name in dir(value):
                try:
                    attr = getattr(value, name)
                except Exception:
                    continue
                if not callable(attr) or isinstance(attr, BaseException):
                    visit(attr, depth + 1)

    visit(exc, 0)
    return out


@pytest.mark.parametrize("case,bad,same_as", BAD_SECRETS, ids=[c[0] for c in BAD_SECRETS])
@pytest.mark.parametrize("function", list(SECRET_CALLS))
def test_no_error_holds_any_part_of_a_key(function, case, bad, same_as):
    call = SECRET_CALLS[function]
    with pytest.raises(Exception) as info:
        call(bad)
    exc = info.value
    if same_as is None:
        assert type(exc) is TypeError
        assert str(exc) == "'bytes' object is not an instance of 'str'"
    else:
        # Refused as any other malformed key: the module's class, code and
        # message.
        with pytest.raises(cw.CorbelWickError) as expected:
            call(same_as)
        assert (type(exc), exc.code, str(exc)) == (type(expected.value), expected.value.code, str(expected.value))
    fragments = {KEY[i:i + 8] for i in range(len(KEY) - 7)}
    for text in texts_reachable_from(exc):
        if isinstance(text, (bytes, bytearray)):
            text = text.decode("latin-1")
        assert len(text) < 200, text[:200]
        assert not any(f in text for f in fragments), text
