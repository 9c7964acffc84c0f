"""The fingerprint of a dataset does not depend on which Arrow producer
hands it over: a polars DataFrame and the pyarrow table it converts to (same
Arrow types, its own chunking) give the same digests."""
import pyarrow as pa
import pytest

import _corbelwick as cw

pl = pytest.importorskip("polars")


def frames():
    df = pl.DataFrame({
        "a": [1, 2, None, -4, 5],
        "s": ["x", None, "", "zz", "long text beyond twelve bytes"],
        "f": [1.5, None, -0.0, float("nan"), 2.0],
        "l": [[1], [2, 3], None, [], [None]],
    })
    return df, pl.concat([df.slice(0, 2), df.slice(2, 3)], rechunk=False)


@pytest.mark.parametrize("version", ["v1", "v2"])
def test_polars_and_pyarrow_producers_agree(version):
    df, chunked = frames()
    table = pa.table(df)
    expected = cw.fingerprint_arrow(table, version)
    assert cw.fingerprint_arrow(df, version) == expected
    assert cw.fingerprint_arrow(chunked, version) == expected
    batches = table.combine_chunks().to_batches(max_chunksize=2)
    reader = pa.RecordBatchReader.from_batches(table.schema, batches)
    assert cw.fingerprint_arrow(reader, version) == expected

