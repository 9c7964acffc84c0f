"""The stable PII key leaves nothing behind: once scan_pii_arrow returns (or
raises), neither the 32 key bytes nor their first 16 are anywhere in the
process's writable memory, stacks included, whatever the keyed hashers of
the scan were fed.

The scan runs in a child that is given only the key's text and stops itself
as soon as the call is over; this process, which knows the key bytes, then
reads the child's writable mappings through /proc."""

import base64
import os
import subprocess
import sys

import numpy as np
import pytest

CHILD = r"""
import os, signal, sys
import pyarrow as pa
import _corbelwick as cw

key_text = sys.stdin.readline().strip()
case = sys.argv[1]
padded = " " * 5000 + "alice@example.com"
cells = {
    "one short cell": ["alice@example.com"],
    "a cell of several chunks": [padded, "bob@example.org"],
    "more findings than kept": ["alice@example.com", "192.168.0.1", "x"] * 400,
}
if case == "a stream that fails after findings":
    schema = pa.schema([("e", pa.string())])

    def batches():
        yield pa.record_batch([pa.array(["alice@example.com", "bob@example.org"])], schema=schema)
        raise ValueError("the producer fails")

    source = pa.RecordBatchReader.from_batches(schema, batches())
else:
    source = pa.table({"e": cells[case]})
try:
    cw.scan_pii_arrow(source, max_findings=50, fingerprint_mode="stable", fingerprint_key=key_text, key_id="k")
except Exception:
    pass
os.kill(os.getpid(), signal.SIGSTOP)
"""

CASES = ["one short cell", "a cell of several chunks", "more findings than kept", "a stream that fails after findings"]


PAGE = os.sysconf("SC_PAGE_SIZE")


def with_data(pagemap, low, high):
    """The runs [begin, end) of pages of [low, high) that hold data (present
    or swapped out): a page never touched holds nothing, and the allocators'
    reservations are mostly such pages."""
    pagemap.seek(low // PAGE * 8)
    entries = np.frombuffer(pagemap.read((high - low) // PAGE * 8), dtype=np.uint64)
    held = np.concatenate(([0], ((entries >> np.uint64(62)) != 0).astype(np.int8), [0]))
    edges = np.flatnonzero(np.diff(held))
    return [(low + int(b) * PAGE, low + int(e) * PAGE) for b, e in zip(edges[::2], edges[1::2])]


def places(pid, needles):
    """(needle name, mapping) of every match in the writable mappings."""
    found = []
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/pagemap", "rb", 0) as pagemap, \
            open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if "w" not in fields[1]:
                continue
            name = fields[5] if len(fields) > 5 else "anonymous"
            for low, high in with_data(pagemap, *(int(x, 16) for x in fields[0].split("-"))):
                try:
                    mem.seek(low)
                    data = mem.read(high - low)
                except OSError:  # [vvar] and the like
                    continue
                found += [(what, name) for what, needle in needles.items() if needle in data]
    return found


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer reserves terabytes of writable mappings")
@pytest.mark.parametrize("case", CASES)
def test_the_stable_key_is_nowhere_in_memory_after_a_scan(case):
    key = os.urandom(32)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", CHILD, case], stdin=subprocess.PIPE, env=env)
    try:
        child.stdin.write(base64.urlsafe_b64encode(key).rstrip(b"=") + b"\n")
        child.stdin.flush()
        _, status = os.waitpid(child.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status), f"the child ended before its scan was over: status {status}"
        try:
            found = places(child.pid, {"the key": key, "its first 16 bytes": key[:16]})
        except PermissionError:
            pytest.skip("this process may not read the child's memory")
    finally:
        child.kill()  # stopped or not, it has done its part
        child.wait()
    assert found == []
