"""An independent model of the canonical cell encoding and of the version 1
and version 2 fingerprints, written from their byte layouts with PyPI
blake3. Tests compare the module's digests with it."""
import struct
import unicodedata

import blake3
import pyarrow as pa
import pyarrow.types as pt


class Unsupported(Exception):
    pass


def u64(n):
    return struct.pack("<Q", n)


def tag0(text):
    return text.encode() + b"\0"


FIXED = [
    (pt.is_int8, 1, 1), (pt.is_int16, 2, 2), (pt.is_int32, 3, 4), (pt.is_int64, 4, 8),
    (pt.is_uint8, 5, 1), (pt.is_uint16, 6, 2), (pt.is_uint32, 7, 4), (pt.is_uint64, 8, 8),
    (pt.is_float32, 9, 4), (pt.is_float64, 10, 8), (pt.is_date32, 11, 4), (pt.is_date64, 12, 8),
    (pt.is_decimal128, 17, 16),
]
TS_TAG = {"s": 13, "ms": 14, "us": 15, "ns": 16}
BYTES_TAG = [
    (pt.is_string, 19), (pt.is_large_string, 20), (pt.is_binary, 21), (pt.is_large_binary, 22),
    (pt.is_string_view, 28), (pt.is_binary_view, 29),
]


def fixed_info(t):
    if pt.is_timestamp(t):
        return TS_TAG[t.unit], 8
    for pred, tag, width in FIXED:
        if pred(t):
            return tag, width
    return None


def bytes_tag(t):
    for pred, tag in BYTES_TAG:
        if pred(t):
            return tag
    return None


def has_bitmap(t):
    return not (pt.is_null(t) or pt.is_union(t) or pt.is_run_end_encoded(t))


def raw_value(arr, i, width):
    buf = arr.buffers()[1]
    start = (arr.offset + i) * width
    return buf.to_pybytes()[start:start + width]


def encode_cell(arr, i):
    """Canonical bytes of row i of a pyarrow Array (top level or child)."""
    t = arr.type
    if has_bitmap(t) and not arr[i].is_valid:
        return b"\0"
    info = fixed_info(t)
    if info:
        return bytes([info[0]]) + raw_value(arr, i, info[1])
    if pt.is_boolean(t):
        return b"\x12" + (b"\x01" if arr[i].as_py() else b"\x00")
    btag = bytes_tag(t)
    if btag:
        v = arr[i].as_py()
        if isinstance(v, str):
            v = v.encode()
        return bytes([btag]) + u64(len(v)) + v
    if pt.is_map(t):
        # MapScalar.values is the entries struct of this row.
        return frame_items(27, arr[i].values)
    if pt.is_list(t) or pt.is_large_list(t) or pt.is_fixed_size_list(t):
        tag = 23 if pt.is_list(t) else 24 if pt.is_large_list(t) else 25
        return frame_items(tag, arr[i].values)
    if pt.is_struct(t):
        out = b"\x1a" + u64(t.num_fields)
        for k in range(t.num_fields):
            c = encode_cell(arr.field(k), i)
            out += u64(len(c)) + c
        return out
    raise Unsupported(t)


def frame_items(tag, items):
    n = 0 if items is None else len(items)
    out = bytes([tag]) + u64(n)
    for j in range(n):
        c = encode_cell(items, j)
        out += u64(len(c)) + c
    return out


# --- type display text -------------------------------------------------------

UNIT = {"s": "s", "ms": "ms", "us": "\u00b5s", "ns": "ns"}
SIMPLE = [
    (pt.is_boolean, "Boolean"), (pt.is_int8, "Int8"), (pt.is_int16, "Int16"), (pt.is_int32, "Int32"),
    (pt.is_int64, "Int64"), (pt.is_uint8, "UInt8"), (pt.is_uint16, "UInt16"), (pt.is_uint32, "UInt32"),
    (pt.is_uint64, "UInt64"), (pt.is_float32, "Float32"), (pt.is_float64, "Float64"),
    (pt.is_date32, "Date32"), (pt.is_date64, "Date64"), (pt.is_string, "Utf8"),
    (pt.is_large_string, "LargeUtf8"), (pt.is_string_view, "Utf8View"), (pt.is_binary, "Binary"),
    (pt.is_large_binary, "LargeBinary"), (pt.is_binary_view, "BinaryView"),
]


# Characters written as \u{h}: the general categories control, format,
# surrogate, private use, unassigned and separator (the space excepted), and
# the grapheme-extending characters, which are the non-spacing and enclosing
# marks plus Other_Grapheme_Extend (PropList.txt; unicodedata lacks it).
ESCAPED_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Cn", "Zs", "Zl", "Zp", "Mn", "Me"}
OTHER_GRAPHEME_EXTEND = {
    0x09BE, 0x09D7, 0x0B3E, 0x0B57, 0x0BBE, 0x0BD7, 0x0CC2, 0x0CD5, 0x0CD6, 0x0D3E, 0x0D57, 0x0DCF,
    0x0DDF, 0x1B35, 0x200C, 0x302E, 0x302F, 0xFF9E, 0xFF9F, 0x1133E, 0x11357, 0x114B0, 0x114BD,
    0x115AF, 0x11930, 0x1D165, *range(0x1D16E, 0x1D173), *range(0xE0020, 0xE0080),
}


def quote(s):
    out = '"'
    for ch in s:
        simple = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}.get(ch)
        if simple:
            out += simple
        elif ch != " " and (unicodedata.category(ch) in ESCAPED_CATEGORIES or ord(ch) in OTHER_GRAPHEME_EXTEND):
            out += "\\u{%x}" % ord(ch)
        else:
            out += ch
    return out + '"'


def metadata_text(field):
    md = field.metadata
    if not md:
        return ""
    items = sorted(md.items())
    return ", metadata: {" + ", ".join(quote(k.decode()) + ": " + quote(v.decode()) for k, v in items) + "}"


def member(field):
    return quote(field.name) + ": " + ("" if field.nullable else "non-null ") + display(field.type) + metadata_text(field)


def list_item(field):
    out = ("" if field.nullable else "non-null ") + display(field.type)
    if field.name != "item":
        out += ", field: '" + field.name + "'"
    return out + metadata_text(field)


def display(t):
    for pred, name in SIMPLE:
        if pred(t):
            return name
    if pt.is_timestamp(t):
        return "Timestamp(" + UNIT[t.unit] + (", " + quote(t.tz) if t.tz else "") + ")"
    if pt.is_decimal128(t):
        return "Decimal128(%d, %d)" % (t.precision, t.scale)
    if pt.is_map(t):
        return "Map(" + member(entries_field(t)) + (", sorted)" if t.keys_sorted else ", unsorted)")
    if pt.is_list(t):
        return "List(" + list_item(t.value_field) + ")"
    if pt.is_large_list(t):
        return "LargeList(" + list_item(t.value_field) + ")"
    if pt.is_fixed_size_list(t):
        return "FixedSizeList(%d x " % t.list_size + list_item(t.value_field) + ")"
    if pt.is_struct(t):
        return "Struct(" + ", ".join(member(t.field(k)) for k in range(t.num_fields)) + ")"
    raise Unsupported(t)


def entries_field(t):
    entries = pa.struct([t.key_field, t.item_field])
    return pa.field("entries", entries, nullable=False)


# --- fingerprints -------------------------------------------------------------

def batches_of(table):
    return table.to_batches()


def fingerprint_v1(table):
    h = blake3.blake3()
    h.update(tag0("cw-fp-v1"))
    for f in table.schema:
        d = display(f.type).encode()
        h.update(tag0("cw-schema-field-v1") + u64(len(f.name.encode())) + f.name.encode() + u64(len(d)) + d
                 + (b"\x01" if f.nullable else b"\x00"))
    h.update(tag0("cw-fp-body-v1"))
    for batch in batches_of(table):
        for i in range(batch.num_rows):
            for j in range(batch.num_columns):
                c = encode_cell(batch.column(j), i)
                h.update(tag0("cw-cell-v1") + u64(j) + u64(len(c)) + c)
    return "cw-fp-v1:" + h.hexdigest()


TYPE_CODE = [
    (pt.is_int8, 1), (pt.is_int16, 2), (pt.is_int32, 3), (pt.is_int64, 4), (pt.is_uint8, 5),
    (pt.is_uint16, 6), (pt.is_uint32, 7), (pt.is_uint64, 8), (pt.is_float32, 9), (pt.is_float64, 10),
    (pt.is_date32, 11), (pt.is_date64, 12), (pt.is_boolean, 0x12), (pt.is_string, 0x13),
    (pt.is_large_string, 0x14), (pt.is_string_view, 0x1C), (pt.is_binary, 0x15),
    (pt.is_large_binary, 0x16), (pt.is_binary_view, 0x1D),
]


def type_code(t):
    for pred, code in TYPE_CODE:
        if pred(t):
            return bytes([code])
    if pt.is_timestamp(t):
        unit = {"s": 1, "ms": 2, "us": 3, "ns": 4}[t.unit]
        tz = t.tz.encode() if t.tz else None
        return b"\x0d" + bytes([unit]) + (b"\x01" + u64(len(tz)) + tz if tz else b"\x00")
    if pt.is_decimal128(t):
        return b"\x11" + struct.pack("<Bb", t.precision, t.scale)
    if pt.is_map(t):
        return b"\x1b" + (b"\x01" if t.keys_sorted else b"\x00") + field_v2(0, entries_field(t))
    if pt.is_list(t):
        return b"\x17" + field_v2(0, t.value_field)
    if pt.is_large_list(t):
        return b"\x18" + field_v2(0, t.value_field)
    if pt.is_fixed_size_list(t):
        return b"\x19" + struct.pack("<i", t.list_size) + field_v2(0, t.value_field)
    if pt.is_struct(t):
        return b"\x1a" + u64(t.num_fields) + b"".join(field_v2(k, t.field(k)) for k in range(t.num_fields))
    raise Unsupported(t)


def field_v2(pos, f):
    name = f.name.encode()
    return (tag0("cw-field-v2") + u64(pos) + u64(len(name)) + name + (b"\x01" if f.nullable else b"\x00")
            + u64(0) + type_code(f.type))


def schema_digest_v2(schema):
    body = tag0("cw-schema-v2") + u64(0) + u64(len(schema))
    body += b"".join(field_v2(k, f) for k, f in enumerate(schema))
    return blake3.blake3(body).digest()


def v2_cell(arr, i):
    t = arr.type
    if not arr[i].is_valid:
        return b"\0"
    info = fixed_info(t)
    if info:
        return b"\x01" + raw_value(arr, i, info[1])
    if pt.is_boolean(t):
        return b"\x01" + (b"\x01" if arr[i].as_py() else b"\x00")
    if bytes_tag(t):
        v = arr[i].as_py()
        if isinstance(v, str):
            v = v.encode()
        return b"\x01" + u64(len(v)) + v
    c = encode_cell(arr, i)
    return b"\x01" + u64(len(c)) + c


def fingerprint_v2(table):
    ncols = table.num_columns
    cols = [blake3.blake3(tag0("cw-fp-v2-column") + u64(j)) for j in range(ncols)]
    rows = 0
    for batch in batches_of(table):
        rows += batch.num_rows
        for j in range(ncols):
            col = batch.column(j)
            cols[j].update(b"".join(v2_cell(col, i) for i in range(len(col))))
    h = blake3.blake3(tag0("cw-fp-v2") + schema_digest_v2(table.schema) + u64(rows) + u64(ncols))
    for j, c in enumerate(cols):
        h.update(u64(j) + c.digest())
    return "cw-fp-v2:" + h.hexdigest()
