"""The checks of the kit's numeric controls, made at the call.

A value the stand-in could not serve (an infinite window, a pause of nan
seconds, a status that is no final answer) would otherwise fail later, in
a handler thread, where the caller sees only a dropped connection or a
body that is not JSON. A value of the wrong type raises ``TypeError``, one
out of range ``ValueError``; each names the argument.
"""

from __future__ import annotations

import math
import operator
from typing import SupportsIndex

LOWEST_STATUS, HIGHEST_STATUS = 200, 599


def whole(name: str, value: object, lowest: int, highest: int | None = None) -> int:
    """`value` as an int within [lowest, highest]; a float is refused even
    when whole, as ``range()`` refuses it."""
    if isinstance(value, bool) or not isinstance(value, SupportsIndex):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    number = operator.index(value)
    if number < lowest or (highest is not None and number > highest):
        bounds = f"at least {lowest}" if highest is None else f"from {lowest} to {highest}"
        raise ValueError(f"{name} must be {bounds}, got {number}")
    return number


def seconds(name: str, value: object, *, zero: bool = True) -> float:
    """`value` as a finite float of seconds, not negative, and above zero
    unless `zero` is allowed."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number) or number < 0 or (number == 0 and not zero):
        bound = "0 or more" if zero else "above 0"
        raise ValueError(f"{name} must be a finite number of seconds, {bound}, got {value!r}")
    return number


def status(name: str, value: object) -> int:
    """`value` as an HTTP status of a final answer, 200 to 599: a 1xx is no
    answer, and a client waits on past it until its timeout."""
    return whole(name, value, LOWEST_STATUS, HIGHEST_STATUS)


def axis_value(name: str, value: object) -> float | None:
    """A value of a vector's axis: None, or a finite number (JSON has no
    form for nan or infinity)."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number or None, not {type(value).__name__}")
    if not math.isfinite(value):
        raise ValueError(f"{name} must be finite or None, got {value!r}")
    return value
