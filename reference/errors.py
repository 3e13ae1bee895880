# The exception family through which every failure of the service or the
# transport reaches callers. The package's module has no docstring.

from __future__ import annotations

import copyreg

from .checks import as_int, check_exact


class VeltraneError(Exception):
    """Base exception for all Veltrane SDK errors."""


class VeltraneAPIError(VeltraneError):
    """Raised when the API returns a non-success status code."""

    def __init__(self, status_code: int, message: str, payload: dict = None):  # type: ignore[type-arg, assignment]  # the SDK's texts
        status_code = as_int(status_code, "status_code")
        check_exact(message, str, "message")
        check_exact(payload, dict, "payload", optional=True)
        self.status_code = status_code
        self.message = message
        # An empty payload is never the caller's object: each error has its own.
        self.payload = payload if payload else {}
        super().__init__(f"[{status_code}] {message}")

    def __reduce__(self):  # type: ignore[no-untyped-def]  # unannotated, as the package's is
        # Rebuilt without calling __init__, so that a subclass whose
        # initialiser takes other arguments copies and pickles too; `args`
        # goes with the instance dict, so the text stays the one composed at
        # construction even when the attributes changed since.
        state = dict(self.__dict__)
        state["args"] = self.args
        return (copyreg.__newobj__, (type(self),), state)  # type: ignore[attr-defined]  # not in typeshed


# The texts of the three leaves are set rather than written as docstrings:
# from 3.13 the compiler strips the indentation of a docstring, and these
# keep theirs.


class VeltraneAuthError(VeltraneAPIError):
    __doc__ = (
        "Raised on 401/403 -- the API key is missing (for an endpoint that\n"
        "    requires one), invalid, or has been revoked."
    )


class VeltraneRateLimitError(VeltraneAPIError):
    __doc__ = (
        "Raised on 429 -- this key has exceeded its rate limit (currently\n"
        "    200 requests/24h on the free tier, a sliding window). Wait and retry,\n"
        "    or create a separate key for a different workload."
    )


class VeltraneNotComputedError(VeltraneAPIError):
    __doc__ = (
        "Raised on 404 \u2014 the requested (country, year, quarter) hasn't been\n"
        "    ingested/computed yet. Data is refreshed on a monthly/quarterly batch\n"
        "    cadence, not on demand; this is expected for very recent or\n"
        "    not-yet-supported periods, not a bug."
    )
