"""Streams whose release callback runs Python code, dropped because a later
argument failed to convert: the callback must run with no exception set and
the call must raise the conversion's error. Each case runs in a child
process, since the failure it guards against aborts the interpreter."""

import subprocess
import sys
import textwrap

import pytest

PRODUCER = textwrap.dedent("""
    import ctypes
    import pyarrow as pa
    import _corbelwick as cw

    class ArrowArrayStream(ctypes.Structure):
        _fields_ = [("get_schema", ctypes.c_void_p), ("get_next", ctypes.c_void_p),
                    ("get_last_error", ctypes.c_void_p), ("release", ctypes.c_void_p),
                    ("private_data", ctypes.c_void_p)]

    RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))
    ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
    ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    released = []

    class Producer:
        # pyarrow's stream, with a release callback that runs Python code
        # before it hands on to pyarrow's own release.
        def __init__(self, table):
            self.table = table
            self.keep = []

        def __arrow_c_stream__(self, requested_schema=None):
            capsule = self.table.__arrow_c_stream__()
            address = ctypes.pythonapi.PyCapsule_GetPointer(capsule, b"arrow_array_stream")
            stream = ArrowArrayStream.from_address(address)
            original = RELEASE(stream.release)

            def release(s):
                released.append(sum(range(10)))
                original(s)

            callback = RELEASE(release)
            self.keep += [callback, original]
            stream.release = ctypes.cast(callback, ctypes.c_void_p).value
            return capsule

    def source():
        return Producer(pa.table({"a": [1, 2]}))
""")

CALLS = {
    "validate_arrow, contract_json": ("cw.validate_arrow(source(), 5)", "contract_json", 1),
    "check_arrow, references": ("cw.check_arrow(source(), '{}', references=[('r', source()), 7])", "references", 2),
    "check_partitions_arrow, limits": (
        "cw.check_partitions_arrow([source(), source()], '{}', max_memory_bytes=-1)", "max_memory_bytes", 2),
    "diff_arrow, keys": ("cw.diff_arrow(source(), source(), 'id')", "keys", 2),
}


@pytest.mark.parametrize("case", CALLS)
def test_streams_released_after_a_failed_conversion_run_their_callbacks_cleanly(case):
    call, param, streams = CALLS[case]
    script = PRODUCER + textwrap.dedent(f"""
        try:
            {call}
        except (TypeError, ValueError, OverflowError) as e:
            assert e.__notes__ == ["while processing '{param}'"], e.__notes__
            assert e.__cause__ is None or not isinstance(e.__cause__, SystemError)
        else:
            raise AssertionError("no error")
        import gc; gc.collect()
        assert released == [45] * {streams}, released
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
    assert "SystemError" not in done.stderr
