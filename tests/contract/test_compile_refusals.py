"""Compile refusals as a caller sees them: class, code, message and path."""

import pyarrow as pa
import pytest

import _corbelwick as cw
from contract_texts import v1, v2


def compare(left, op, right):
    return {"row_rules": [{"name": "r", "compare": {"left": left, "op": op, "right": right}}]}


TABLE = pa.table(
    {
        "amount": pa.array([1, 2], pa.int32()),
        "unit price": pa.array([1, 2], pa.decimal128(5, 2)),
        "code": pa.array([1, 2], pa.uint8()),
        "flag": pa.array([True, False]),
        "name": pa.array(["a", "b"]),
        "at": pa.array([0, 1], pa.timestamp("ms", "UTC")),
    }
)


@pytest.mark.parametrize(
    "contract,cls,code,message,path",
    [
        (
            v1({"gone": {"required": True}}),
            cw.SchemaError,
            "CW_MISSING_COLUMN",
            "Required contract column `gone` is absent from the Arrow schema",
            "$.columns.gone",
        ),
        (
            v2(columns={"gone": {"required": True}}),
            cw.SchemaError,
            "CW_MISSING_COLUMN",
            "Contract column `gone` is absent from the Arrow schema",
            "$.columns.gone",
        ),
        (
            v2(status="draft", columns={"gone": {"required": True}}),
            cw.ContractError,
            "CW_DRAFT_CONTRACT",
            "Draft contracts cannot be executed; review the suggested rules and set `status` to `active`",
            "$.status",
        ),
        (
            v2(columns={"amount": {"type": "int64"}}),
            cw.ContractError,
            "CW_CONTRACT_TYPE_MISMATCH",
            "Column `amount` requires `Primitive(Int64)`, found `Int32`",
            "$.columns.amount.type",
        ),
        (
            v1({"flag": {"min": 0}}),
            cw.ContractError,
            "CW_CONTRACT_TYPE_MISMATCH",
            "Rule `min` on column `flag` requires numeric, decimal, date, or timestamp values, found `Boolean`",
            "$.columns.flag.min",
        ),
        (
            v1({"unit price": {"max": "1.234"}}),
            cw.ContractError,
            "CW_CONTRACT_INVALID_BOUND",
            'Invalid decimal bound `1.234` at $.columns["unit price"].max: fractional digits exceed the Arrow scale',
            '$.columns["unit price"].max',
        ),
        (
            v1({"at": {"min": "1970-01-01T00:00:00.0001Z"}}),
            cw.ContractError,
            "CW_CONTRACT_INVALID_BOUND",
            "Invalid timestamp bound `1970-01-01T00:00:00.0001Z` at $.columns.at.min: "
            "fractional precision exceeds the Arrow timestamp unit; rounding is not allowed",
            "$.columns.at.min",
        ),
        (
            v1({"amount": {"min": 10, "max": 9}}),
            cw.ContractError,
            "CW_CONTRACT_INVALID_BOUND",
            "Contract minimum exceeds maximum for column `amount`",
            "$.columns.amount",
        ),
        (
            v2(columns={"name": {"min_length": 5, "max_length": 3}}),
            cw.ContractError,
            "CW_CONTRACT_INVALID_BOUND",
            "`min_length` exceeds `max_length` for column `name`",
            "$.columns.name.min_length",
        ),
        (
            v2(**compare({"column": "code"}, "eq", {"literal": 300})),
            cw.ContractError,
            "CW_CONTRACT_TYPE_MISMATCH",
            "Literal is not representable as Arrow type `UInt8`",
            "$.row_rules[0].compare.right.literal",
        ),
        (
            v2(**compare({"literal": 1}, "eq", {"literal": 1})),
            cw.ContractError,
            "CW_CONTRACT_INVALID_JSON",
            "At least one relational operand must name an Arrow column",
            "$.row_rules[0].compare",
        ),
        (
            v2(**compare({"column": "flag"}, "lt", {"literal": True})),
            cw.ContractError,
            "CW_CONTRACT_TYPE_MISMATCH",
            "Boolean relational rules support only `eq` and `ne`",
            "$.row_rules[0].compare.op",
        ),
        (
            v2(**compare({"column": "amount"}, "eq", {"column": "missing"})),
            cw.SchemaError,
            "CW_MISSING_COLUMN",
            "Relational column `missing` is absent",
            "$.row_rules[0].compare.right.column",
        ),
        (
            v2(
                row_rules=[
                    {
                        "name": "c",
                        "when": {"left": {"column": "flag"}, "op": "eq", "right": {"literal": True}},
                        "assert": {"column": "amount", "pattern": "^1"},
                    }
                ]
            ),
            cw.ContractError,
            "CW_CONTRACT_TYPE_MISMATCH",
            "Rule `pattern` on column `amount` requires UTF-8 values, found `Int32`",
            "$.columns.amount.pattern",
        ),
    ],
)
def test_compile_refusal(contract, cls, code, message, path):
    with pytest.raises(cls) as info:
        cw.validate_arrow(TABLE, contract)
    assert info.value.code == code
    assert str(info.value) == message
    assert info.value.path == path


@pytest.mark.parametrize(
    "arrow_type,name",
    [
        (pa.int8(), "Int8"),
        (pa.int16(), "Int16"),
        (pa.int32(), "Int32"),
        (pa.int64(), "Int64"),
        (pa.uint8(), "UInt8"),
        (pa.uint16(), "UInt16"),
        (pa.uint32(), "UInt32"),
        (pa.uint64(), "UInt64"),
    ],
)
def test_integer_bound_outside_the_column_type_names_the_type(arrow_type, name):
    table = pa.table({"n": pa.array([1], arrow_type)})
    with pytest.raises(cw.ContractError) as info:
        cw.validate_arrow(table, v1({"n": {"max": "18446744073709551616"}}))
    assert str(info.value) == (
        f"Invalid bound `18446744073709551616` at $.columns.n.max: expected an integer in the {name} domain"
    )
    assert info.value.path == "$.columns.n.max"
