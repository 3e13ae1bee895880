"""How the package's functions bind their arguments.

Every exported function binds its arguments as a Python function with the
same parameters does (all of them positional-or-keyword, `self` and `cls`
counted), with the package's own texts for the errors, and with one rule of
its own: a keyword given as a str subclass whose equality holds for several
names is asked about the parameters still unfilled first, so that it
repeats an argument only when no unfilled one accepts it. `call` binds by
these rules and then calls the reference's function with the values, so
that the reference states what a call of the package does from its very
first step. The keywords are (name, value) pairs: through the interpreter's
C interface a name need not be a str and may come twice.
"""

import inspect
from collections.abc import Callable, Iterable, Sequence
from typing import Any

MISSING = object()


def count_error(name: str, qualifier: str, number: int, given: int) -> TypeError:
    plural = "" if number == 1 else "s"
    return TypeError(f"{name}() takes {qualifier} {number} positional argument{plural} ({given} given)")


def parameter_named(names: Sequence[str], values: Sequence[object], keyword: str) -> int | None:
    """The index of the parameter that `keyword` names, or None. A str is
    compared by its text; a str subclass by its equality, unfilled
    parameters first."""
    if type(keyword) is str:
        return next((i for i, name in enumerate(names) if name == keyword), None)
    for filled in (False, True):
        for i, name in enumerate(names):
            if (values[i] is not MISSING) == filled and keyword == name:
                return i
    return None


def bind(
    function: Callable[..., Any], args: Sequence[object], keywords: Iterable[tuple[object, object]]
) -> tuple[list[object], dict[str, object]]:
    """The parameter values and the extra keywords of a call, or the
    binding error. The defaults are read at the call, as the package reads
    them."""
    code = function.__code__
    name = function.__name__
    names = code.co_varnames[: code.co_argcount]
    collects = bool(code.co_flags & inspect.CO_VARKEYWORDS)
    defaults = function.__defaults__ or ()
    n = len(names)
    required = max(0, n - len(defaults))
    if len(args) > n:
        raise count_error(name, "exactly" if required == n else "at most", n, len(args))
    values = list(args) + [MISSING] * (n - len(args))
    extra: dict[str, object] = {}
    for keyword, value in keywords:
        if not isinstance(keyword, str):
            raise TypeError(f"{name}() keywords must be strings")
        index = parameter_named(names, values, keyword)
        if index is not None:
            if values[index] is not MISSING:
                raise TypeError(f"{name}() got multiple values for keyword argument '{keyword}'")
            values[index] = value
        elif collects:
            # A name given twice keeps its last value.
            extra[keyword] = value
        else:
            raise TypeError(f"{name}() got an unexpected keyword argument '{keyword}'")
    for i in range(len(args), required):
        if values[i] is MISSING:
            raise count_error(name, "exactly" if required == n else "at least", required, i)
    for i in range(required, n):
        if values[i] is MISSING:
            values[i] = defaults[len(defaults) - n + i]
    return values, extra


def call(function: Callable[..., Any], args: Iterable[object], keywords: Iterable[tuple[object, object]] = ()) -> Any:
    """function(*args, **keywords) as the package binds it."""
    values, extra = bind(function, list(args), list(keywords))
    return function(*values, **extra)
