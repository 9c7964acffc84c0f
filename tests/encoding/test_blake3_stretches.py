"""Stretches of a stream hashed apart (into the chaining values of their
aligned subtrees) and merged into the hasher in order give the digests of
PyPI blake3 over the same bytes: whatever the lengths (around the chunk
and subtree sizes), where stretches and runs are cut, what the hasher was
fed before and after, and the key."""
import random

import blake3
import pytest

import _corbelwick_testing as testing

KiB = 1024


def data(n, seed):
    return random.Random(seed).randbytes(n)


def cut(b, points):
    """b split at the given offsets (clamped, sorted); empty pieces kept."""
    points = sorted(min(max(p, 0), len(b)) for p in points)
    bounds = [0] + points + [len(b)]
    return [b[bounds[i]:bounds[i + 1]] for i in range(len(bounds) - 1)]


def expected(key, pieces):
    h = blake3.blake3(key=key) if key else blake3.blake3()
    for p in pieces:
        h.update(p)
    return h.digest()


SIZES = [0, 1, 1023, KiB, KiB + 1, 2 * KiB, 3 * KiB, 64 * KiB - 1, 64 * KiB, 64 * KiB + 1, 100 * KiB + 3,
         129 * KiB, 3 * 2**20 + 5]
PREFIXES = [0, 1, 1023, KiB, KiB + 1, 5000, 64 * KiB, 96 * KiB + 17]


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("prefix", PREFIXES)
def test_one_stretch_after_any_prefix(size, prefix):
    before = data(prefix, 1)
    body = data(size, size)
    for runs in ([body], cut(body, [1, size // 3, size // 3, size - 1]), cut(body, range(0, size, 777))):
        got = testing.hook("blake3_stretches", [(None, [before, [runs]])])
        assert got == [expected(None, [before, body])]


@pytest.mark.parametrize("size", [KiB, 5 * KiB + 1, 65 * KiB, 2**20 + 7, 8 * 2**20])
@pytest.mark.parametrize("prefix", [0, 24, KiB])
def test_stretches_cut_anywhere(size, prefix):
    # Many stretches of one step, cut at chunk boundaries, just off them and
    # at random, as tasks of differing lengths would leave them.
    rng = random.Random(size + prefix)
    before = data(prefix, 2)
    body = data(size, 3)
    for points in ([size // 2], list(range(KiB, size, KiB)), [k * KiB + 1 for k in range(1, size // KiB, 7)],
                   sorted(rng.randrange(size + 1) for _ in range(20))):
        stretches = [[p] for p in cut(body, points)]
        got = testing.hook("blake3_stretches", [(None, [before, stretches, b"tail"])])
        assert got == [expected(None, [before, body, b"tail"])]


def test_steps_in_turn_and_keyed_hashers():
    key = bytes(range(32))
    rng = random.Random(7)
    hashers, wanted = [], []
    for j in range(6):
        steps, pieces = [], []
        for k in range(10):
            b = data(rng.choice([1, 700, 5000, 40 * KiB, 300 * KiB + rng.randrange(KiB)]), 10 * j + k)
            pieces.append(b)
            if k % 3 == 2:
                steps.append(b)
            else:
                parts = cut(b, [rng.randrange(len(b) + 1) for _ in range(rng.randrange(4))])
                steps.append([cut(p, [rng.randrange(len(p) + 1)]) for p in parts])
        k = key if j % 2 else None
        hashers.append((k, steps))
        wanted.append(expected(k, pieces))
    assert testing.hook("blake3_stretches", hashers) == wanted


def test_oracle_on_the_published_vectors():
    # The BLAKE3 test vectors' input (bytes 0..250 repeated): the oracle
    # itself is the reference implementation.
    assert blake3.blake3(b"").hexdigest() == "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"
    b = bytes(i % 251 for i in range(1025))
    assert blake3.blake3(b).hexdigest().startswith("d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444")
    for n in (1025, 102400):
        b = bytes(i % 251 for i in range(n))
        assert testing.hook("blake3_stretches", [(None, [[[b]]])]) == [blake3.blake3(b).digest()]
