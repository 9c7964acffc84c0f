"""Long streams fed in runs, with whole subtrees hashed on the worker pool,
give the digests of PyPI blake3 over the same bytes: whatever the lengths
(around the chunk and subtree sizes), where the runs are cut, what the
hasher was fed before, the key, and how many hashers share one step."""
import os
import random

import blake3
import pytest

import _corbelwick_testing as testing

KiB = 1024


def data(n, seed):
    return random.Random(seed).randbytes(n)


def cut(b, points):
    """b split at the given offsets (clamped, sorted), empty runs kept."""
    points = sorted(min(max(p, 0), len(b)) for p in points)
    bounds = [0] + points + [len(b)]
    return [b[bounds[i]:bounds[i + 1]] for i in range(len(bounds) - 1)]


def expected(key, pieces):
    h = blake3.blake3(key=key) if key else blake3.blake3()
    for p in pieces:
        h.update(p)
    return h.digest()


SIZES = [0, 1, 1023, KiB, KiB + 1, 2 * KiB, 4 * KiB - 1, 4 * KiB, 4 * KiB + 1, 31 * KiB, 32 * KiB, 32 * KiB + 1,
         33 * KiB + 7, 100 * KiB + 3, 129 * KiB, 3 * 2**20 + 5, 8 * 2**20]
PREFIXES = [0, 1, 1023, KiB, KiB + 1, 5000, 64 * KiB, 96 * KiB + 17]


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("prefix", PREFIXES)
def test_one_feed_after_any_prefix(size, prefix):
    before = data(prefix, 1)
    body = data(size, size)
    for runs in ([body], cut(body, [1, size // 3, size // 3, size - 1]), cut(body, range(0, size, 777))):
        got = testing.hook("blake3_feeds", [(None, [before, runs])])
        assert got == [expected(None, [before, body])]


def test_feeds_in_turn_and_updates_between_them():
    rng = random.Random(7)
    steps, pieces = [], []
    for k in range(12):
        b = data(rng.choice([1, 700, 5000, 40 * KiB, 300 * KiB + rng.randrange(KiB)]), k)
        pieces.append(b)
        if k % 3 == 2:
            steps.append(b)
        else:
            steps.append(cut(b, [rng.randrange(len(b) + 1) for _ in range(rng.randrange(4))]))
    assert testing.hook("blake3_feeds", [(None, steps)]) == [expected(None, pieces)]


def test_many_hashers_in_one_step_and_keyed_hashers():
    key = bytes(range(32))
    specs, wanted = [], []
    for j in range(9):
        head = data(j * 301, 100 + j)
        body = data([0, 3, 4 * KiB, 50 * KiB, 200 * KiB + 9, 1 * 2**20][j % 6], 200 + j)
        k = key if j % 2 else None
        specs.append((k, [head, cut(body, [j * 1000, j * 5000])]))
        wanted.append(expected(k, [head, body]))
    assert testing.hook("blake3_feeds", specs) == wanted


def test_known_digests():
    # The digests of the BLAKE3 test vectors' input (bytes 0..250 repeated)
    # at lengths past one subtree of the pool: the oracle is checked too.
    for n in (0, 1025, 102400):
        b = bytes(i % 251 for i in range(n))
        assert testing.hook("blake3_feeds", [(None, [[b]])]) == [blake3.blake3(b).digest()]
    assert blake3.blake3(b"").hexdigest() == "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"
    assert blake3.blake3(bytes(i % 251 for i in range(1025))).hexdigest().startswith("d00278ae47eb27b34faecf67b4fe263f")

