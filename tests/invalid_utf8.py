"""Arrow data whose texts are not valid UTF-8. pyarrow's full validation
refuses such arrays and schemas, but the Arrow C interface carries them and
the module's import checks layouts only, so they reach the module as they
are. Shared by the diff and analysis tests."""

import ctypes

import pyarrow as pa

BAD = b"\xff\xfe"


def text_column(*values):
    """A Utf8 array of the byte strings as given, built from its buffers."""
    offsets, at = [0], 0
    for v in values:
        at += len(v)
        offsets.append(at)
    return pa.Array.from_buffers(pa.string(), len(values),
                                 [None, pa.array(offsets, pa.int32()).buffers()[1], pa.py_buffer(b"".join(values))])


def stream(schema, arrays):
    """A one-batch reader of `arrays` under `schema`, which may hold field
    names that do not decode (pa.field accepts bytes)."""
    batch = pa.RecordBatch.from_arrays(arrays, schema=schema)
    return pa.RecordBatchReader.from_batches(schema, [batch])


class _ArrowSchema(ctypes.Structure):
    pass


_ArrowSchema._fields_ = [("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
                         ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
                         ("children", ctypes.POINTER(ctypes.POINTER(_ArrowSchema))),
                         ("dictionary", ctypes.POINTER(_ArrowSchema)), ("release", ctypes.c_void_p),
                         ("private_data", ctypes.c_void_p)]


def with_format(schema, index, format_bytes):
    """`schema` with the C format string of field `index` replaced, passed
    through the C interface: how a timestamp gets a time zone that is not
    text (the format "tss:" followed by the zone)."""
    exported = _ArrowSchema()
    schema._export_to_c(ctypes.addressof(exported))
    text = ctypes.create_string_buffer(format_bytes)
    exported.children[index].contents.format = ctypes.cast(text, ctypes.c_char_p)
    # The import copies the texts; the producer's release frees only its own.
    return pa.Schema._import_from_c(ctypes.addressof(exported))
