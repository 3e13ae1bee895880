"""The stand-in service: keys, rate limit, recording, scenario controls
and the endpoints' answers; ``_http`` carries them over the wire."""

from __future__ import annotations

import json
import math
import socket
import threading
import time
from collections import deque
from collections.abc import Callable, Iterable, Mapping
from datetime import datetime, UTC
from email.message import Message
from types import TracebackType
from typing import Any
from urllib.parse import unquote_plus

from ._data import DEMO_KEY
from . import _data as data
from . import _numbers as numbers
from ._endpoints import PATHS, TABLE
from ._faults import Fault
from ._http import JSON, Answer, Epoch, Received, Server, decode_json, error

MAX_BATCH = 100
RECENT_CALLS = 10
ENDPOINTS = PATHS
_QUARTERS = frozenset(("Q1", "Q2", "Q3", "Q4"))

class _Reject(Exception):
    def __init__(self, code: int, detail: str):
        super().__init__(detail)
        self.code = code
        self.detail = detail


class _Window:
    """One key's sliding window: (moment, calls) pairs, oldest first, and
    their sum, so that using up a limit of a billion costs one entry."""

    def __init__(self) -> None:
        self.entries: deque[tuple[float, int]] = deque()
        self.used = 0

    def prune(self, cutoff: float) -> None:
        while self.entries and self.entries[0][0] <= cutoff:
            self.used -= self.entries.popleft()[1]

    def add(self, moment: float, calls: int = 1) -> None:
        self.entries.append((moment, calls))
        self.used += calls


def _window_text(seconds: float) -> str:
    s = float(seconds)
    if s >= 3600 and s % 3600 == 0:
        return f"{int(s // 3600)}h"
    if s >= 60 and s % 60 == 0:
        return f"{int(s // 60)}m"
    return f"{s:g}s"


def _mask(key: str) -> str:
    # Never reveal a whole key, however short.
    return key[: min(4, len(key) // 2)] + "…"


def _parse_query(query: str) -> dict[str, str]:
    out = {}
    if query:
        for part in query.split("&"):
            if not part:
                continue
            k, _, v = part.partition("=")
            if "%" in k or "+" in k:
                k = unquote_plus(k)
            if "%" in v or "+" in v:
                v = unquote_plus(v)
            out[k] = v
    return out


# Each normaliser returns the canonical value or raises ValueError(reason).
def _norm_country(v: object) -> str:
    if isinstance(v, str) and v.strip():
        return v.strip().upper()
    raise ValueError("expected a non-empty country code")


def _norm_year(v: object) -> int:
    if isinstance(v, int) and not isinstance(v, bool):
        return v
    if isinstance(v, str):
        s = v.strip()
        if s.isascii() and s.isdigit():
            return int(s)
    raise ValueError("expected an integer year")


def _norm_quarter(v: object) -> str:
    if isinstance(v, str):
        s = v.strip().upper()
        if s in _QUARTERS:
            return s
    raise ValueError("expected one of Q1, Q2, Q3, Q4")


_FIELDS: tuple[tuple[str, Callable[[object], Any]], ...] = (
    ("country", _norm_country),
    ("year", _norm_year),
    ("quarter", _norm_quarter),
)


def _period_from(values: Mapping[str, object], code: int, missing: str, invalid: str) -> data.Period:
    """The (country, year, quarter) of a query or a selector object; `missing`
    and `invalid` are message templates for a field absent or malformed."""
    out = []
    for name, norm in _FIELDS:
        if name not in values:
            raise _Reject(code, missing.format(name=name))
        try:
            out.append(norm(values[name]))
        except ValueError as e:
            raise _Reject(code, invalid.format(name=name, value=values[name], error=e)) from None
    country, year, quarter = out
    return country, year, quarter


def _period_from_query(query: str) -> data.Period:
    return _period_from(_parse_query(query), 400, "Missing query parameter: {name}",
                        "Invalid query parameter {name}={value!r}: {error}")


def _period_from_selector(sel: object, where: str) -> data.Period:
    if not isinstance(sel, dict):
        raise _Reject(422, f"{where} must be an object with country, year and quarter")
    where = where.replace("{", "{{").replace("}", "}}")  # a label may hold braces
    return _period_from(sel, 422, where + ": missing field {name}", where + ": invalid {name} {value!r}: {error}")


def _period_argument(country: str, year: int, quarter: str) -> data.Period:
    """A period named by a test, checked as the service checks a query."""
    try:
        return _norm_country(country), _norm_year(year), _norm_quarter(quarter)
    except ValueError as e:
        raise ValueError(f"not a period: {country!r}, {year!r}, {quarter!r} ({e})") from None


def _json_body(body: bytes) -> Any:
    try:
        return decode_json(body)
    except ValueError:
        raise _Reject(422, "Request body is not valid JSON") from None


def _not_computed(key: data.Period) -> str:
    return f"Period {data.period_label(*key)} has not been computed yet"


class StandInService:
    """A local stand-in of the analytics service, for tests and demos.

    It listens on ``host`` (loopback) at ``port`` (0 picks a free one) once
    started, with ``start()`` or a ``with`` block, and serves every endpoint
    of the service from deterministic sample data: six countries (TR, US,
    DE, JP, BR, ZA), each computed up to 2025 Q3.

    ``api_keys`` are the keys it accepts; an unknown key is refused with 401
    and a revoked one with 403. Every request counts against its key's
    sliding window of ``rate_limit`` requests per ``rate_window`` seconds
    (requests without a key share one window); past the limit the answer is
    429. ``clock`` is the monotonic clock of that window. With ``record``
    every request is kept in ``received``.

    A request body may be at most 1 MiB (``Content-Length`` or chunked); a
    longer one is refused with 413 unread, and a body whose length or chunks
    cannot be parsed with 400, before keys and rate limit are looked at and
    without being recorded.

    The scenario controls (``mark_not_computed``, ``fail_next``,
    ``exhaust_rate_limit``, ``revoke_key`` ...) may be called at any time,
    also between two requests of a test, and hold until ``reset()``.
    """

    def __init__(
        self,
        api_keys: Iterable[str] = (DEMO_KEY,),
        rate_limit: int = 200,
        rate_window: float = 86400.0,
        *,
        host: str = "127.0.0.1",
        port: int = 0,
        record: bool = True,
        clock: Callable[[], float] = time.monotonic,
    ):
        if isinstance(api_keys, str):
            # A lone key would otherwise become the set of its characters.
            raise TypeError(f"api_keys takes a list of keys, not a str: [{api_keys!r}]?")
        # In the order given, for the client fixture's pick of a key.
        self._api_keys = tuple(dict.fromkeys(api_keys))
        self._configured_keys = frozenset(self._api_keys)
        self._limit = numbers.whole("rate_limit", rate_limit, 0)
        self._window = numbers.seconds("rate_window", rate_window, zero=False)
        self._limit_detail = (
            f"Rate limit exceeded: {self._limit} requests per {_window_text(self._window)}"
        )
        self._host = host
        # bind() would refuse a port past 65535 with OverflowError, at start().
        self._port = numbers.whole("port", port, 0, 65535)
        self._record = record
        self._clock = clock

        # One lock guards all scenario state, so that reset() is atomic
        # against requests in flight.
        self._lock = threading.Lock()
        self._epoch = Epoch()
        self._received: list[Received] = []
        self._faults: list[tuple[str | None, Fault]] = []
        self._keys = set(self._configured_keys)
        self._revoked: set[str] = set()
        self._windows: dict[str | None, _Window] = {}
        self._recent: dict[str, deque[tuple[str, float]]] = {}
        self._withheld: set[data.Period] = set()
        self._added: dict[data.Period, dict[str, Any]] = {}
        self._added_bodies: dict[data.Period, bytes] = {}

        self._server: Server | None = None
        self._thread: threading.Thread | None = None
        self._wake: socket.socket | None = None
        self._base_url: str | None = None

        self._routes: dict[str, tuple[str, Callable[[str | None, str, bytes], Answer]]] = {
            endpoint.path: (endpoint.method, self._answerer(endpoint.answer)) for endpoint in TABLE
        }

    # -- lifecycle ------------------------------------------------------------

    def start(self) -> StandInService:
        """Start serving in a background thread; returns the service itself."""
        if self._server is not None:
            raise RuntimeError("stand-in already running")
        with self._lock:
            self._epoch = Epoch()
        server = Server((self._host, self._port), self._arrive, self._answer)
        wake_reader, self._wake = socket.socketpair()
        self._server = server
        host, port = server.server_address[:2]
        self._base_url = f"http://{host!s}:{port}"
        self._thread = threading.Thread(
            target=server.serve_until_woken, args=(wake_reader,), name=f"standin-{port}", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stop serving and close every connection, idle or busy. The service
        can be started again afterwards, on a new port unless one was given."""
        server, thread, wake = self._server, self._thread, self._wake
        if server is None or thread is None or wake is None:
            return
        with self._lock:
            self._epoch.over.set()
        wake.send(b"x")
        thread.join()
        wake.close()
        # Idle keep-alive and faulted connections would otherwise outlive
        # stop(), and so would their threads.
        server.close()
        self._server = self._thread = self._wake = None

    def __enter__(self) -> StandInService:
        return self.start()

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.stop()

    @property
    def url(self) -> str:
        """The base URL to give the client, such as ``http://127.0.0.1:40123``."""
        if self._base_url is None:
            raise RuntimeError("stand-in not started")
        return self._base_url

    @property
    def base_url(self) -> str:
        """The same as ``url``, under the client's name for it."""
        return self.url

    @property
    def port(self) -> int:
        return int(self.url.rsplit(":", 1)[1])

    @property
    def api_keys(self) -> tuple[str, ...]:
        """The keys the service was made to accept, in the order given, each
        once; ``()`` when it serves only requests without a key. ``reset()``
        returns to them; ``add_keys`` and ``revoke_key`` change what it
        accepts until then, not this."""
        return self._api_keys

    # -- what arrived ---------------------------------------------------------

    @property
    def received(self) -> list[Received]:
        """A snapshot of the requests received so far, oldest first."""
        with self._lock:
            return list(self._received)

    def _arrive(self, rec: Received) -> tuple[Epoch, Fault | None]:
        """Record a request and take the fault it is to suffer, if any."""
        with self._lock:
            if self._record:
                self._received.append(rec)
            for i, (p, f) in enumerate(self._faults):
                if p is None or p == rec.path:
                    del self._faults[i]
                    return self._epoch, f
            return self._epoch, None

    def clear(self) -> None:
        """Forget received requests and drop faults not yet acted out."""
        with self._lock:
            self._received.clear()
            self._faults.clear()

    def reset(self) -> None:
        """Undo every scenario control and forget what was received: the
        configured keys, an empty rate limit, the sample data, no faults.
        Answers still pending from before the reset are cut off."""
        with self._lock:
            self._epoch.over.set()
            self._epoch = Epoch()
            self._received.clear()
            self._faults.clear()
            self._keys = set(self._configured_keys)
            self._revoked.clear()
            self._windows.clear()
            self._recent.clear()
            self._withheld.clear()
            self._added.clear()
            self._added_bodies.clear()

    # -- faults ---------------------------------------------------------------

    def inject(self, *faults: Fault, path: str | None = None) -> None:
        """Queue faults; each request (to ``path`` only, if given) takes the
        first queued fault that matches it, and service is normal once the
        queue is empty."""
        for f in faults:
            if not isinstance(f, Fault):
                raise TypeError(f"not a Fault: {f!r}")
        with self._lock:
            self._faults.extend((path, f) for f in faults)

    @property
    def pending_faults(self) -> int:
        """How many injected faults have not been acted out yet."""
        with self._lock:
            return len(self._faults)

    def _inject_times(self, path: str, times: int, fault: Fault) -> None:
        if path not in ENDPOINTS:
            raise ValueError(f"not an endpoint of the service: {path!r} (one of {', '.join(ENDPOINTS)})")
        times = numbers.whole("times", times, 0)
        self.inject(*[fault] * times, path=path)

    def fail_next(self, path: str, times: int = 1, status: int = 503, detail: str | None = None) -> None:
        """Answer the next ``times`` requests to ``path`` with ``status`` and
        the body ``{"detail": detail}`` (by default the status's reason,
        such as "Service Unavailable"), instead of the normal answer."""
        self._inject_times(path, times, Fault.status(numbers.status("status", status), detail))

    def drop_next(self, path: str, times: int = 1) -> None:
        """Close the connection of the next ``times`` requests to ``path``
        without answering, as a crashed server or a broken network does."""
        self._inject_times(path, times, Fault.drop())

    def slow_next(self, path: str, seconds: float, times: int = 1) -> None:
        """Send the status and headers of the next ``times`` requests to
        ``path`` at once, and their normal body only after ``seconds``: a
        client whose timeout is shorter gives up with a network error."""
        self._inject_times(path, times, Fault.slow_body(numbers.seconds("seconds", seconds), pieces=1))

    # -- periods --------------------------------------------------------------

    def mark_not_computed(self, country: str, year: int, quarter: str) -> None:
        """Answer for this period as for one that has not been computed yet."""
        period = _period_argument(country, year, quarter)
        with self._lock:
            self._withheld.add(period)
            self._added.pop(period, None)
            self._added_bodies.pop(period, None)

    def mark_computed(
        self,
        country: str,
        year: int,
        quarter: str,
        vector: Mapping[str, float | None] | None = None,
    ) -> None:
        """Serve this period as computed, with the sample values of its
        country (made up the same way for any country and quarter), or with
        the axis values given in ``vector``; the quadrant follows growth and
        inflation."""
        period = _period_argument(country, year, quarter)
        if vector is not None:
            unknown = set(vector) - set(data.AXES)
            if unknown:
                raise ValueError(f"not an axis: {', '.join(sorted(unknown))} (axes: {', '.join(data.AXES)})")
            vector = {axis: numbers.axis_value(f"vector[{axis!r}]", value) for axis, value in vector.items()}
        with self._lock:
            self._withheld.discard(period)
            if vector is None and period in data.ITEMS:
                self._added.pop(period, None)
                self._added_bodies.pop(period, None)
            else:
                item = data.make_item(period, vector)
                self._added[period] = item
                self._added_bodies[period] = data.dumps(item)

    def _item(self, period: data.Period) -> dict[str, Any] | None:
        if period in self._withheld:
            return None
        added = self._added.get(period)
        return data.ITEMS.get(period) if added is None else added

    def _vector_body(self, period: data.Period) -> bytes | None:
        with self._lock:
            if period in self._withheld:
                return None
            added = self._added_bodies.get(period)
        return data.VECTOR_BODIES.get(period) if added is None else added

    def _briefing_body(self, period: data.Period) -> bytes | None:
        code = period[0]
        with self._lock:
            item = self._item(period)
            if item is None:
                return None
            if not any(p[0] == code for p in (*self._withheld, *self._added)):
                return data.BRIEFING_BODIES[period]
            # The history lists the country's computed periods as they are now.
            index = data.index_of(period)
            first = data.first_index(code)
            lowest = min([data.index_of(p) for p in self._added if p[0] == code] + [index if first is None else first])
            history: list[dict[str, Any]] = []
            while index >= lowest and len(history) < data.HISTORY:
                earlier = self._item(data.period_at(code, index))
                if earlier is not None:
                    history.append(data.history_entry(earlier))
                index -= 1
        history.reverse()
        return data.dumps(data.briefing(item, history))

    # -- keys and rate limit --------------------------------------------------

    def add_keys(self, *keys: str) -> None:
        """Accept these keys from now on (a revoked key is accepted again)."""
        with self._lock:
            self._keys.update(keys)
            self._revoked.difference_update(keys)

    def revoke_key(self, key: str) -> None:
        """Refuse this key from now on with 403 "API key revoked"."""
        with self._lock:
            self._keys.discard(key)
            self._revoked.add(key)

    def exhaust_rate_limit(self, key: str | None = DEMO_KEY) -> None:
        """Use up the rate limit of ``key`` (``None``: of the requests without
        a key), so that its next requests are answered with 429 until the
        window slides on or ``reset_rate_limits()``."""
        now = self._clock()
        with self._lock:
            window = self._windows.setdefault(key, _Window())
            window.prune(now - self._window)
            window.add(now, max(0, self._limit - window.used))

    def reset_rate_limits(self) -> None:
        """Empty every key's window."""
        with self._lock:
            self._windows.clear()
            self._recent.clear()

    def _admit(self, epoch: Epoch, key: str | None, path: str) -> float | None:
        """Count the request; None if admitted, else the seconds to wait, or
        -1 when the request belongs to an epoch that is over."""
        now = self._clock()
        with self._lock:
            if epoch.over.is_set():
                return -1.0
            window = self._windows.setdefault(key, _Window())
            window.prune(now - self._window)
            if window.used >= self._limit:
                return max(0.0, window.entries[0][0] + self._window - now) if window.entries else self._window
            window.add(now)
            if key is not None:
                recent = self._recent.get(key)
                if recent is None:
                    recent = self._recent[key] = deque(maxlen=RECENT_CALLS)
                recent.append((path, time.time()))
        return None

    def _answer(
        self, epoch: Epoch, method: str, path: str, query: str, headers: Message, body: bytes
    ) -> Answer | None:
        """The normal answer to a request; None for a request to drop."""
        key = headers.get("X-API-Key")
        with self._lock:
            revoked, known = key in self._revoked, key in self._keys
        if key is not None and revoked:
            return error(403, "API key revoked")
        if key is not None and not known:
            return error(401, "Invalid API key")
        wait = self._admit(epoch, key, path)
        if wait is not None:
            if wait < 0:
                return None
            return error(429, self._limit_detail, (("Retry-After", str(math.ceil(wait))),))
        route = self._routes.get(path)
        if route is None:
            return error(404, "Not Found")
        allowed, fn = route
        if method != allowed:
            return error(405, "Method Not Allowed", (("Allow", allowed),))
        try:
            return fn(key, query, body)
        except _Reject as r:
            return error(r.code, r.detail)

    # -- endpoints ------------------------------------------------------------
    # Each takes (key, raw query, raw body) and returns (status, body,
    # content type, extra headers), with neither keys nor rate limit applied.

    def _answerer(self, answer: str | dict[str, Any]) -> Callable[[str | None, str, bytes], Answer]:
        """The method that the endpoints' table names, or one that always
        answers with the JSON object the table gives."""
        if isinstance(answer, str):
            method: Callable[[str | None, str, bytes], Answer] = getattr(self, answer)
            return method
        body = data.dumps(answer)
        return lambda key, query, raw: (200, body, JSON, ())

    def _health(self, key: str | None, query: str, body: bytes) -> Answer:
        return 200, data.HEALTH_BODY, JSON, ()

    def _market(self, key: str | None, query: str, body: bytes) -> Answer:
        return 200, data.MARKET_BODY, JSON, ()

    def _vector(self, key: str | None, query: str, body: bytes) -> Answer:
        return self._one_period(query, self._vector_body)

    def _briefing(self, key: str | None, query: str, body: bytes) -> Answer:
        return self._one_period(query, self._briefing_body)

    @staticmethod
    def _one_period(query: str, body_of: Callable[[data.Period], bytes | None]) -> Answer:
        period = _period_from_query(query)
        payload = body_of(period)
        if payload is None:
            return error(404, _not_computed(period))
        return 200, payload, JSON, ()

    def _vectors(self, key: str | None, query: str, body: bytes) -> Answer:
        doc = _json_body(body)
        if not isinstance(doc, dict) or not isinstance(doc.get("periods"), list):
            raise _Reject(422, 'Body must be a JSON object with a list "periods"')
        periods = doc["periods"]
        if len(periods) > MAX_BATCH:
            raise _Reject(422, f"At most {MAX_BATCH} periods per request")
        parts: list[bytes] = []
        for i, sel in enumerate(periods):
            period = _period_from_selector(sel, f"periods[{i}]")
            payload = self._vector_body(period)
            if payload is None:
                country, year, quarter = period
                payload = data.dumps(
                    {"country": country, "year": year, "quarter": quarter, "error": "not_computed"}
                )
            parts.append(payload)
        return 200, b'{"items":[' + b",".join(parts) + b"]}", JSON, ()

    def _usage(self, key: str | None, query: str, body: bytes) -> Answer:
        if key is None:
            return error(401, "API key required")
        now = self._clock()
        with self._lock:
            window = self._windows.get(key, _Window())
            window.prune(now - self._window)
            used = window.used
            recent = list(self._recent.get(key, ()))
        seconds = int(self._window) if self._window.is_integer() else self._window
        doc = {
            "key": _mask(key),
            "plan": "free",
            "limit": self._limit,
            "window_seconds": seconds,
            "used": used,
            "remaining": max(0, self._limit - used),
            "recent_calls": [
                {
                    "path": p,
                    "at": datetime.fromtimestamp(t, UTC).isoformat(timespec="milliseconds"),
                }
                for p, t in reversed(recent)
            ],
        }
        return 200, data.dumps(doc), JSON, ()

    def _analytics(self, key: str | None, query: str, body: bytes) -> Answer:
        doc = _json_body(body)
        if not isinstance(doc, dict) or not isinstance(doc.get("periods"), dict):
            raise _Reject(422, 'Body must be a JSON object with an object "periods"')
        computed: list[tuple[str, dict[str, Any]]] = []
        missing: list[str] = []
        for label, sel in doc["periods"].items():
            period = _period_from_selector(sel, f"periods[{json.dumps(label)}]")
            with self._lock:
                item = self._item(period)
            if item is None:
                missing.append(label)
            else:
                computed.append((label, item))
        if not computed:
            return error(404, "None of the requested periods has been computed yet")

        ref_label, ref = computed[0]
        ref_vec, ref_quadrant = ref["vector"], ref["regime"]["quadrant"]
        deltas = {}
        alerts = []
        for label, item in computed[1:]:
            vec = item["vector"]
            deltas[label] = {
                axis: (
                    None
                    if vec[axis] is None or ref_vec[axis] is None
                    else round(vec[axis] - ref_vec[axis], 4) + 0.0
                )
                for axis in data.AXES
            }
            quadrant = item["regime"]["quadrant"]
            if quadrant != ref_quadrant:
                alerts.append(
                    {
                        "level": "warning",
                        "message": (
                            f"Regime changed from {ref_quadrant} ({ref_label}) "
                            f"to {quadrant} ({label})"
                        ),
                    }
                )
        gaps = [
            f"{label} ({', '.join(a for a in data.AXES if item['vector'][a] is None)})"
            for label, item in computed
            if None in item["vector"].values()
        ]
        if gaps:
            alerts.append({"level": "info", "message": "Axes without coverage: " + "; ".join(gaps)})
        if missing:
            alerts.append(
                {"level": "info", "message": "Not computed yet: " + ", ".join(missing)}
            )
        stability = None
        if len(computed) >= 3:
            same = sum(1 for _, item in computed if item["regime"]["quadrant"] == ref_quadrant)
            stability = round(same / len(computed), 4)
        out = {
            "vectors": {label: item["vector"] for label, item in computed},
            "regimes": {label: item["regime"] for label, item in computed},
            "not_computed": missing,
            "deltas": deltas,
            "stability": stability,
            "alerts": alerts,
        }
        return 200, data.dumps(out), JSON, ()
