"""JSON values to Python objects. Numbers are given to the hook as their
decimal text (bytes), as the engine holds them."""
import math

import pytest

import _corbelwick as cw
import _corbelwick_testing as testing


def convert(value):
    return testing.hook("json", value)


@pytest.mark.parametrize(
    "text,expected",
    [
        (b"0", 0),
        (b"-0", 0),
        (b"42", 42),
        (b"9223372036854775807", 9223372036854775807),
        (b"-9223372036854775808", -9223372036854775808),
        (b"9223372036854775808", 9223372036854775808),
        (b"18446744073709551615", 18446744073709551615),
        (b"18446744073709551616", 1.8446744073709552e19),
        (b"-9223372036854775809", -9.223372036854776e18),
        (b"1.0", 1.0),
        (b"1e2", 100.0),
        (b"-2.5E-3", -0.0025),
        (b"1e-400", 0.0),
        (b"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         b"000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         b"000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         b"00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001", 0.0),
        (b"1.7976931348623157e308", 1.7976931348623157e308),
    ],
)
def test_numbers(text, expected):
    got = convert(text)
    assert type(got) is type(expected)
    assert got == expected


def test_negative_underflow_is_zero():
    got = convert(b"-1e-400")
    assert got == 0.0 and math.copysign(1.0, got) == -1.0


@pytest.mark.parametrize("text", [b"1e400", b"-1e400", b"1" + b"0" * 400, b"1.8e308"])
def test_numbers_beyond_the_float_range_fail(text):
    with pytest.raises(cw.ContractError) as info:
        convert([1, {"a": text}])
    assert str(info.value) == "serialized result contains an unsupported JSON number"
    assert info.value.code == "CW_CONTRACT_INVALID_JSON"
    assert not hasattr(info.value, "path")


def test_structure_and_member_order():
    value = {"zeta": [None, True, False, "text", []], "alpha": {}, "Beta": {"y": b"1", "x": b"2.5"}, "é": "ü"}
    got = convert(value)
    assert got == {"Beta": {"x": 2.5, "y": 1}, "alpha": {}, "zeta": [None, True, False, "text", []], "é": "ü"}
    # Members come out in byte order of their names.
    assert list(got) == ["Beta", "alpha", "zeta", "é"]
    assert list(got["Beta"]) == ["x", "y"]
    assert convert([]) == [] and convert({}) == {}


def test_deep_nesting():
    value = b"7"
    for i in range(200):
        value = [value] if i % 2 else {"k": value}
    got = convert(value)
    for i in reversed(range(200)):
        got = got[0] if i % 2 else got["k"]
    assert got == 7


def test_report_gets_the_contract_source_digest():
    report = {"valid": True, "rows": b"3", "violation_count": b"0", "findings": []}
    got = testing.hook("report", (report, "cw-contract-v2:" + "0" * 64))
    assert got["contract_source_digest"] == "cw-contract-v2:" + "0" * 64
    assert list(got) == ["contract_source_digest", "findings", "rows", "valid", "violation_count"]
    # A member of that name is replaced.
    got = testing.hook("report", ({"contract_source_digest": "old"}, "new"))
    assert got == {"contract_source_digest": "new"}


def test_report_that_is_not_an_object_is_an_internal_fault():
    with pytest.raises(cw.PanicException) as info:
        testing.hook("report", ([1], "d"))
    assert str(info.value) == "serialized validation reports are JSON objects"
