"""Fault descriptions for ``StandInService.inject``.

A ``Fault`` is plain data, built by one of its static methods; the request
handler acts it out. Faults that
wrap the normal answer (``delay`` without ``then``, ``reset_mid_body``,
``slow_body``) still run the normal request processing, so key checks and
the rate limit apply to them; the others replace the answer entirely and do
not touch the rate limit.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from http import HTTPStatus

from . import _numbers as numbers

KINDS = frozenset(("status", "body", "delay", "drop", "reset_mid_body", "slow_body", "big_body"))


def _phrase(code: int) -> str:
    try:
        return HTTPStatus(code).phrase
    except (ValueError, TypeError):
        return "Injected fault"  # a code that is no status is refused after


@dataclass(frozen=True)
class Fault:
    """One misbehaviour of the stand-in, acted out on one request."""

    kind: str
    code: int = 200
    detail: str | None = None
    raw: bytes | None = None
    content_type: str = "application/json"
    headers: tuple[tuple[str, str], ...] = ()
    seconds: float = 0.0
    then: Fault | None = None
    n_bytes: int = 0
    pieces: int | None = None
    rst: bool = False

    def __post_init__(self) -> None:
        # Checked here, whichever way the fault is made: a value the handler
        # cannot act out would fail there, out of the caller's sight.
        if self.kind not in KINDS:
            raise ValueError(f"not a kind of fault: {self.kind!r} (one of {', '.join(sorted(KINDS))})")
        numbers.status("code", self.code)
        numbers.seconds("seconds", self.seconds)
        numbers.whole("n_bytes", self.n_bytes, 0)
        if self.pieces is not None:
            numbers.whole("pieces", self.pieces, 1)
        if self.then is not None and not isinstance(self.then, Fault):
            raise TypeError(f"then must be a Fault or None, not {type(self.then).__name__}")

    @staticmethod
    def status(code: int, detail: str | None = None, headers: Mapping[str, str] | None = None) -> Fault:
        """Answer ``code`` with ``{"detail": detail}``; extra headers (e.g. Retry-After) optional."""
        return Fault(
            "status",
            code=code,
            detail=_phrase(code) if detail is None else detail,
            headers=tuple((headers or {}).items()),
        )

    @staticmethod
    def body(
        code: int,
        raw: bytes,
        content_type: str = "application/json",
        headers: Mapping[str, str] | None = None,
    ) -> Fault:
        """Answer ``code`` with exactly ``raw`` as the body."""
        return Fault(
            "body",
            code=code,
            raw=bytes(raw),
            content_type=content_type,
            headers=tuple((headers or {}).items()),
        )

    @staticmethod
    def delay(seconds: float, then: Fault | None = None) -> Fault:
        """Wait ``seconds`` before answering normally, or before acting out ``then``."""
        return Fault("delay", seconds=numbers.seconds("seconds", seconds), then=then)

    @staticmethod
    def drop() -> Fault:
        """Close the connection without sending a byte."""
        return Fault("drop")

    @staticmethod
    def reset_mid_body(code: int = 200, rst: bool = False) -> Fault:
        """Send the headers of the normal answer with status ``code``, half its
        body, then close: with a FIN by default, with a RST when ``rst``."""
        return Fault("reset_mid_body", code=code, rst=rst)

    @staticmethod
    def slow_body(
        seconds: float, code: int = 200, pieces: int | None = None, raw: bytes | None = None
    ) -> Fault:
        """Send the headers at once, then the body (the normal answer, or
        ``raw``) in ``pieces`` parts (default up to 20) spread over ``seconds``."""
        return Fault("slow_body", code=code, seconds=numbers.seconds("seconds", seconds), pieces=pieces, raw=raw)

    @staticmethod
    def big_body(n_bytes: int, code: int = 200) -> Fault:
        """Stream a valid JSON object ``{"status":"healthy","pad":"xxx…"}`` of
        ``n_bytes`` bytes (a little more if ``n_bytes`` is tiny)."""
        return Fault("big_body", code=code, n_bytes=numbers.whole("n_bytes", n_bytes, 0))
