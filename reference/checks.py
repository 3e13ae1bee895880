"""The argument and result checks that every exported function makes.

Parameters declared `int` take anything with the number protocol and
convert it with int(); parameters declared `str`, `dict` or `list` take
exactly that type (None only where the declaration allows it), and refuse
a subclass with a note saying why; results declared `str`, `dict` or `list`
are that type or None.
"""

from typing import Any, TypeVar, cast

SUBCLASS_NOTE = (
    "This argument check is stricter than the typing rules of PEP 484: it "
    "rejects subclasses of built-in types. Accepting subclasses requires "
    "switching off the use of annotations for typing."
)

T = TypeVar("T")

_HEAP_TYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE


def type_name(value: object) -> str:
    """The name of the value's type as the interpreter's own messages give
    it: a type written in C outside the builtins carries its module
    (collections.OrderedDict), a class written in Python does not."""
    kind = type(value)
    if kind.__flags__ & _HEAP_TYPE or kind.__module__ == "builtins":
        return kind.__name__
    return f"{kind.__module__}.{kind.__qualname__}"


def argument_error(name: str, expected: str, value: object) -> TypeError:
    error = TypeError(f"Argument '{name}' has incorrect type (expected {expected}, got {type_name(value)})")
    exact: type | None = {"str": str, "dict": dict, "list": list}.get(expected)
    if exact is not None and isinstance(value, exact):
        error.add_note(SUBCLASS_NOTE)
    return error


def supports_number(value: object) -> bool:
    kind = type(value)
    return any(hasattr(kind, slot) for slot in ("__int__", "__index__", "__float__")) or isinstance(value, complex)


def as_int(value: object, name: str) -> int:
    """`value` as an int: bool, float, Decimal, numpy integers... are
    truncated by int(), whose own error propagates."""
    if type(value) is int:
        return value
    if supports_number(value):
        return int(cast(Any, value))  # any number, as int() takes it
    raise TypeError(f"Argument '{name}' has incorrect type (expected int, got {type_name(value)})")


def check_exact(value: object, kind: type, name: str, optional: bool = False) -> None:
    if type(value) is kind or (optional and value is None):
        return
    raise argument_error(name, kind.__name__, value)


def check_result(kind: type[T], value: object) -> T:
    # None passes too (a JSON null); the endpoints' declared result types,
    # texts of the SDK's own, leave it out.
    if value is None or type(value) is kind:
        return cast(T, value)
    raise TypeError(f"Expected {kind.__name__}, got {type_name(value)}")
