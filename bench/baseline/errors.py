"""Exception hierarchy, plus the argument checks shared by the other modules."""

from __future__ import annotations

_NUMBER_SLOTS = ("__int__", "__index__", "__float__")


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(
        f"Argument '{name}' has incorrect type "
        f"(expected {expected}, got {type(value).__name__})"
    )


def _check_exact(value: object, tp: type, name: str) -> None:
    # Exact type, not isinstance: the compiled package rejects subclasses too.
    if type(value) is not tp:
        raise _type_error(name, tp.__name__, value)


def _as_int(value: object, name: str) -> int:
    """Accept any number (bool, float, numpy scalars...) and truncate it to int."""
    if type(value) is int:
        return value
    tp = type(value)
    if isinstance(value, complex) or any(hasattr(tp, slot) for slot in _NUMBER_SLOTS):
        return int(value)
    raise _type_error(name, "int", value)


class VeltraneError(Exception):
    """Base exception for all Veltrane SDK errors."""


class VeltraneAPIError(VeltraneError):
    """Raised when the API returns a non-success status code."""

    def __init__(self, status_code: int, message: str, payload: dict = None):
        status_code = _as_int(status_code, "status_code")
        _check_exact(message, str, "message")
        if payload is not None:
            _check_exact(payload, dict, "payload")
        self.status_code = status_code
        self.message = message
        self.payload = payload if payload else {}
        super().__init__(f"[{status_code}] {message}")

    def __reduce__(self):
        # Exception's default reduce replays self.args (the formatted text),
        # which does not fit this __init__ signature.
        return (type(self), (self.status_code, self.message, self.payload), self.__dict__)


class VeltraneAuthError(VeltraneAPIError):
    """Raised on 401/403: the API key is missing, invalid or lacks access."""


class VeltraneRateLimitError(VeltraneAPIError):
    """Raised on 429: the account's request quota is exhausted."""


class VeltraneNotComputedError(VeltraneAPIError):
    """Raised on 404: the requested period has not been computed."""
