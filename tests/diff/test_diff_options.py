"""diff_arrow's options: spill policy and output format texts, keys, the
choice between memory and spilling, and the order in which bad options are
reported."""

import os
import subprocess
import sys

import pyarrow as pa
import pytest

import _corbelwick as cw

T = pa.table({"k": [1, 2], "v": ["a", "b"]})


def partitions(**kwargs):
    return cw.diff_arrow(T, T, ["k"], **kwargs)["metrics"]["partitions"]


@pytest.mark.parametrize("spill", ["AUTO", "Never", "", " auto", "spill"])
def test_spill_policy_is_matched_byte_for_byte(spill):
    with pytest.raises(cw.ContractError, match=f"^Unsupported spill policy `{spill}`; expected `auto` or `never`$") as e:
        cw.diff_arrow(T, T, ["k"], spill=spill)
    assert e.value.code == "CW_CONTRACT_INVALID_JSON"


def test_output_format_is_looked_at_only_with_an_output_path(tmp_path):
    assert cw.diff_arrow(T, T, ["k"], output_format="parquet")["changed_count"] == 0
    with pytest.raises(cw.ContractError, match="^Unsupported diff output format `parquet`; expected jsonl or arrow$"):
        cw.diff_arrow(T, T, ["k"], output_path=str(tmp_path / "o"), output_format="parquet")
    assert list(tmp_path.iterdir()) == []
    # The spill policy is checked first.
    with pytest.raises(cw.ContractError, match="spill policy"):
        cw.diff_arrow(T, T, ["k"], output_path=str(tmp_path / "o"), output_format="parquet", spill="x")
    # A format that is not a str fails in the conversion, path or not.
    with pytest.raises(TypeError):
        cw.diff_arrow(T, T, ["k"], output_format=1)


def test_keys():
    with pytest.raises(cw.CorbelWickError, match="^At least one key column is required$") as e:
        cw.diff_arrow(T, T, [])
    assert e.value.code == "CW_NO_KEY_COLUMNS"
    with pytest.raises(TypeError):
        cw.diff_arrow(T, T, "k")


def test_parameters_by_position():
    assert cw.diff_arrow.__text_signature__.endswith(
        'output_path=None, output_format="jsonl", before_row_count_hint=None, after_row_count_hint=None, '
        'input_bytes_hint=None, spill="auto")')
    r = cw.diff_arrow(T, T, ["k"], 1 << 30, 1 << 30, 10, 5, None, "jsonl", 2, 2, 100, "auto")
    assert r["metrics"]["partitions"] == 0


def test_mode_choice():
    hints = dict(before_row_count_hint=2, after_row_count_hint=2, input_bytes_hint=100)
    assert partitions(spill="never") == 0
    assert partitions(**hints) == 0
    for missing in hints:
        assert partitions(**{k: v for k, v in hints.items() if k != missing}) == 64
    assert partitions() == 64


@pytest.mark.parametrize("input_bytes,refused", [(87, ("diff partition memory", 1000)), (88, ("memory", 0))])
def test_estimate_boundary(input_bytes, refused):
    # One column per side, one row each: 2 * input + 2 * (32 + 256) against
    # 1000 * 3 / 4. Either mode then runs out of so small a limit, and its
    # first refusal tells which one ran: the in-memory before side, its row
    # charged, cannot also charge what its kept batch holds (some kilobytes
    # of Arrow objects); the spilled before side asks for its 64 write
    # buffers at once.
    one = pa.table({"k": [1]})
    with pytest.raises(cw.ResourceLimitError) as e:
        cw.diff_arrow(one, one, ["k"], max_memory_bytes=1000, before_row_count_hint=1, after_row_count_hint=1,
                      input_bytes_hint=input_bytes)
    assert (e.value.resource, e.value.used_bytes) == refused
    if refused[0] == "memory":
        assert e.value.requested_bytes == 64 * 9216
    else:
        assert e.value.requested_bytes > 1000


def test_estimate_saturates():
    big = 2**64 - 1
    assert partitions(before_row_count_hint=big, after_row_count_hint=1, input_bytes_hint=0,
                      max_memory_bytes=big) == 64
    # The budget of the largest limit is 4611686018427387903.
    assert partitions(before_row_count_hint=0, after_row_count_hint=0, input_bytes_hint=4611686018427387903 // 2,
                      max_memory_bytes=big) == 0
    assert partitions(before_row_count_hint=0, after_row_count_hint=0, input_bytes_hint=4611686018427387903 // 2 + 1,
                      max_memory_bytes=big) == 64


# The hints choose the mode and size nothing. Run in a child process whose
# address space is capped a little above what it uses, so that a key map
# sized from the hints (gigabytes of slots) could not even be mapped.
HINT_CHILD = """
import resource, sys
import pyarrow as pa, _corbelwick as cw
B = pa.table({"id": [1, 2], "v": ["a", "b"]})
plain = cw.diff_arrow(B, B, ["id"], spill="never")
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for hint in (10**9, 3 * 10**8, 2**64 - 1):
    r = cw.diff_arrow(B, B, ["id"], spill="never", before_row_count_hint=hint, after_row_count_hint=1,
                      input_bytes_hint=1)
    assert r == plain, (hint, r, plain)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
assert grown < 64 * 1024, grown
print(plain["metrics"]["peak_memory_bytes"])
"""


def test_row_count_hints_size_nothing():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", HINT_CHILD], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    # Two rows a side: one 1 MiB chunk of row memory per side, the key map
    # within the before side's.
    assert int(done.stdout) == 2 << 20
