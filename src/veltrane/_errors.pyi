from typing import Any, SupportsIndex

# The compiled module's docstrings, signatures and annotation texts are made
# from this stub when the package is built (src/frame/declarations.py); a
# `# runtime NAME: TEXT` line gives a text of the module that the stub's own
# annotation does not read as.

# Every member of the family that the client raises carries a status code:
# the HTTP status, or 0 for a transport failure.

class VeltraneError(Exception):
    """Base exception for all Veltrane SDK errors."""

class VeltraneAPIError(VeltraneError):
    """Raised when the API returns a non-success status code."""

    status_code: int
    message: str
    payload: dict[Any, Any]
    # status_code goes through int(), as every int parameter of the package does.
    # runtime payload: "dict"
    def __init__(self, status_code: SupportsIndex, message: str, payload: dict[Any, Any] | None = None) -> None: ...
    # runtime return: None
    def __reduce__(self) -> tuple[type[VeltraneAPIError], tuple[int, str, dict[Any, Any]], dict[str, Any]]: ...

class VeltraneAuthError(VeltraneAPIError):
    """Raised on 401/403 -- the API key is missing (for an endpoint that
    requires one), invalid, or has been revoked."""

class VeltraneRateLimitError(VeltraneAPIError):
    """Raised on 429 -- this key has exceeded its rate limit (currently
    200 requests/24h on the free tier, a sliding window). Wait and retry,
    or create a separate key for a different workload."""

class VeltraneNotComputedError(VeltraneAPIError):
    """Raised on 404 — the requested (country, year, quarter) hasn't been
    ingested/computed yet. Data is refreshed on a monthly/quarterly batch
    cadence, not on demand; this is expected for very recent or
    not-yet-supported periods, not a bug."""

# The doctest hook that every module of the package binds.
__test__: dict[str, Any]
