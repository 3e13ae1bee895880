"""HTTP side of the stand-in: routing, keys, rate limit, recording, faults.

Responses are written in a single ``sendall`` (status line, headers and
body together) so keep-alive round trips over loopback stay in the tens of
microseconds; all sample payloads are pre-encoded in ``service.data``.
"""

from __future__ import annotations

import json
import math
import socket
import socketserver
import struct
import sys
import threading
import time
from collections import deque
from datetime import datetime, timezone
from email.message import Message
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import NamedTuple
from urllib.parse import unquote_plus

from . import data
from .faults import Fault

JSON = "application/json"
MAX_BATCH = 100
RECENT_CALLS = 10
_QUARTERS = frozenset(("Q1", "Q2", "Q3", "Q4"))
_REASONS = {s.value: s.phrase for s in HTTPStatus}
_PAD = b"x" * (1 << 20)


class Received(NamedTuple):
    """One request as it arrived. ``headers`` is the parsed
    ``email.message.Message``: names kept as sent, lookup case-insensitive."""

    method: str
    path: str
    query: str
    headers: Message
    body: bytes


class _Reject(Exception):
    def __init__(self, code: int, detail: str):
        super().__init__(detail)
        self.code = code
        self.detail = detail


def _error(code: int, detail: str, headers=()):
    return code, data.dumps({"detail": detail}), JSON, headers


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
def _norm_country(v) -> str:
    if isinstance(v, str) and v.strip():
        return v.strip().upper()
    raise ValueError("expected a non-empty country code")


def _norm_year(v) -> int:
    if isinstance(v, int) and not isinstance(v, bool):
        return v
    if isinstance(v, str):
        s = v.strip()
        if s.isascii() and s.isdigit():
            return int(s)
    raise ValueError("expected an integer year")


def _norm_quarter(v) -> str:
    if isinstance(v, str):
        s = v.strip().upper()
        if s in _QUARTERS:
            return s
    raise ValueError("expected one of Q1, Q2, Q3, Q4")


_FIELDS = (("country", _norm_country), ("year", _norm_year), ("quarter", _norm_quarter))


def _period_from(values, code: int, missing: str, invalid: str) -> tuple[str, int, str]:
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
    return tuple(out)


def _period_from_query(query: str) -> tuple[str, int, str]:
    return _period_from(_parse_query(query), 400, "Missing query parameter: {name}",
                        "Invalid query parameter {name}={value!r}: {error}")


def _period_from_selector(sel, where: str) -> tuple[str, int, str]:
    if not isinstance(sel, dict):
        raise _Reject(422, f"{where} must be an object with country, year and quarter")
    where = where.replace("{", "{{").replace("}", "}}")  # a label may hold braces
    return _period_from(sel, 422, where + ": missing field {name}", where + ": invalid {name} {value!r}: {error}")


def _json_body(body: bytes):
    try:
        return json.loads(body)
    except ValueError:
        raise _Reject(422, "Request body is not valid JSON") from None


def _not_computed(key) -> str:
    return f"Period {data.period_label(*key)} has not been computed yet"


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, address, svc: "StandInService"):
        self.svc = svc
        self.abortive: set = set()
        super().__init__(address, _Handler)

    def server_bind(self):
        # HTTPServer.server_bind does a reverse DNS lookup we do not need.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def shutdown_request(self, request):
        if request in self.abortive:
            # Skip the FIN of shutdown(SHUT_WR): with SO_LINGER 0, close() sends a RST.
            self.abortive.discard(request)
            self.close_request(request)
        else:
            super().shutdown_request(request)

    def handle_error(self, request, client_address):
        # Clients vanishing mid-answer are expected (timeouts, faults, stop()).
        exc = sys.exc_info()[1]
        if isinstance(exc, (OSError, ValueError)) or self.svc._stopping.is_set():
            return
        super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    server_version = "veltrane-standin/1.0"

    def log_message(self, format, *args):
        pass

    def setup(self):
        super().setup()
        self.server.svc._track(self.connection, True)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.svc._track(self.connection, False)

    def _handle(self):
        svc = self.server.svc
        path, _, query = self.path.partition("?")
        body = self._read_body()
        if body is None:
            return
        if svc._record:
            svc._note(Received(self.command, path, query, self.headers, body))
        fault = svc._take_fault(path) if svc._faults else None
        if fault is None:
            self._respond(*svc._answer(self.command, path, query, self.headers, body))
        else:
            self._act(fault, svc, path, query, body)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle

    # -- request body ---------------------------------------------------------

    def _read_body(self) -> bytes | None:
        try:
            te = self.headers.get("Transfer-Encoding")
            if te is not None and te.strip().lower() == "chunked":
                return self._read_chunked()
            cl = self.headers.get("Content-Length")
            if cl is None:
                return b""
            n = int(cl)
            if n < 0:
                raise ValueError(cl)
            return self.rfile.read(n) if n else b""
        except ValueError:
            self.close_connection = True
            self._respond(*_error(400, "Malformed request body framing"))
            return None

    def _read_chunked(self) -> bytes:
        parts = []
        while True:
            line = self.rfile.readline(65537)
            if not line:
                raise ValueError("eof in chunked body")
            size = int(line.split(b";", 1)[0].strip(), 16)
            if size == 0:
                while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(parts)
            parts.append(self.rfile.read(size))
            self.rfile.readline(65537)

    # -- writing --------------------------------------------------------------

    def _head(self, code: int, ctype: str | None, length: int | None, headers=()) -> bytes:
        lines = [f"HTTP/1.1 {code} {_REASONS.get(code, 'Unknown')}\r\n"]
        if ctype is not None:
            lines.append(f"Content-Type: {ctype}\r\n")
        if length is not None:
            lines.append(f"Content-Length: {length}\r\n")
        for k, v in headers:
            lines.append(f"{k}: {v}\r\n")
        if self.close_connection:
            lines.append("Connection: close\r\n")
        lines.append("\r\n")
        return "".join(lines).encode("latin-1")

    def _respond(self, code: int, body: bytes, ctype: str = JSON, headers=()):
        if code in (204, 304):
            self.wfile.write(self._head(code, None, None, headers))
        elif self.command == "HEAD":
            self.wfile.write(self._head(code, ctype, len(body), headers))
        else:
            self.wfile.write(self._head(code, ctype, len(body), headers) + body)

    # -- faults ---------------------------------------------------------------

    def _act(self, fault: Fault, svc: "StandInService", path: str, query: str, body: bytes):
        kind = fault.kind
        if kind == "status":
            self._respond(fault.code, data.dumps({"detail": fault.detail}), JSON, fault.headers)
        elif kind == "body":
            self._respond(fault.code, fault.raw, fault.content_type, fault.headers)
        elif kind == "delay":
            if svc._stopping.wait(fault.seconds):
                self.close_connection = True
            elif fault.then is None:
                self._respond(*svc._answer(self.command, path, query, self.headers, body))
            else:
                self._act(fault.then, svc, path, query, body)
        elif kind == "drop":
            self.close_connection = True
        elif kind == "reset_mid_body":
            _, payload, ctype, headers = svc._answer(self.command, path, query, self.headers, body)
            self.wfile.write(
                self._head(fault.code, ctype, len(payload), headers) + payload[: len(payload) // 2]
            )
            self.close_connection = True
            if fault.rst:
                self.connection.setsockopt(
                    socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0)
                )
                self.server.abortive.add(self.connection)
        elif kind == "slow_body":
            if fault.raw is None:
                _, payload, ctype, headers = svc._answer(
                    self.command, path, query, self.headers, body
                )
            else:
                payload, ctype, headers = fault.raw, JSON, ()
            pieces = max(1, min(fault.pieces or 20, len(payload)))
            size = math.ceil(len(payload) / pieces) if payload else 1
            step = fault.seconds / pieces
            self.wfile.write(self._head(fault.code, ctype, len(payload), headers))
            for off in range(0, len(payload), size):
                if svc._stopping.wait(step):
                    self.close_connection = True
                    return
                self.wfile.write(payload[off : off + size])
        elif kind == "big_body":
            prefix, suffix = b'{"status":"healthy","pad":"', b'"}'
            remaining = max(0, fault.n_bytes - len(prefix) - len(suffix))
            total = len(prefix) + remaining + len(suffix)
            self.wfile.write(self._head(fault.code, JSON, total) + prefix)
            pad = memoryview(_PAD)
            while remaining:
                if svc._stopping.is_set():
                    self.close_connection = True
                    return
                n = min(remaining, len(pad))
                self.wfile.write(pad[:n])
                remaining -= n
            self.wfile.write(suffix)
        else:
            raise ValueError(f"unknown fault kind {kind!r}")


class StandInService:
    """The analytics service stand-in; see the package docstring."""

    def __init__(
        self,
        api_keys=("demo-key",),
        rate_limit: int = 200,
        rate_window: float = 86400.0,
        *,
        host: str = "127.0.0.1",
        port: int = 0,
        record: bool = True,
        clock=time.monotonic,
    ):
        self._keys = frozenset(api_keys)
        self._limit = int(rate_limit)
        self._window = float(rate_window)
        self._limit_detail = (
            f"Rate limit exceeded: {self._limit} requests per {_window_text(self._window)}"
        )
        self._host = host
        self._port = port
        self._record = record
        self._clock = clock

        self._received: list[Received] = []
        self._received_lock = threading.Lock()
        self._faults: list[tuple[str | None, Fault]] = []
        self._faults_lock = threading.Lock()
        self._buckets: dict[str | None, deque] = {}
        self._recent: dict[str, deque] = {}
        self._rate_lock = threading.Lock()
        self._conns: set = set()
        self._conns_lock = threading.Lock()
        self._stopping = threading.Event()

        self._server: _Server | None = None
        self._thread: threading.Thread | None = None
        self._base_url: str | None = None

        self._routes = {
            "/api/health": ("GET", self._health),
            "/api/vector": ("GET", self._vector),
            "/api/vectors": ("POST", self._vectors),
            "/api/briefing": ("GET", self._briefing),
            "/api/account/usage": ("GET", self._usage),
            "/api/analytics": ("POST", self._analytics),
            "/api/market": ("GET", self._market),
        }

    # -- lifecycle ------------------------------------------------------------

    def start(self) -> "StandInService":
        if self._server is not None:
            raise RuntimeError("stand-in already running")
        self._stopping.clear()
        server = _Server((self._host, self._port), self)
        self._server = server
        host, port = server.server_address[:2]
        self._base_url = f"http://{host}:{port}"
        self._thread = threading.Thread(
            target=server.serve_forever,
            kwargs={"poll_interval": 0.05},
            name=f"standin-{port}",
            daemon=True,
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        server = self._server
        if server is None:
            return
        self._stopping.set()
        server.shutdown()
        server.server_close()
        # Idle keep-alive and faulted connections would otherwise outlive stop().
        with self._conns_lock:
            conns = list(self._conns)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(timeout=2.0)
        self._server = None
        self._thread = None

    def __enter__(self) -> "StandInService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def base_url(self) -> str:
        if self._base_url is None:
            raise RuntimeError("stand-in not started")
        return self._base_url

    @property
    def port(self) -> int:
        return int(self.base_url.rsplit(":", 1)[1])

    def _track(self, conn, alive: bool) -> None:
        with self._conns_lock:
            if alive:
                self._conns.add(conn)
            else:
                self._conns.discard(conn)
        if alive and self._stopping.is_set():
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # -- test hooks -----------------------------------------------------------

    @property
    def received(self) -> list[Received]:
        """A snapshot of the requests received so far, oldest first."""
        with self._received_lock:
            return list(self._received)

    def _note(self, rec: Received) -> None:
        with self._received_lock:
            self._received.append(rec)

    def clear(self) -> None:
        """Forget received requests and drop faults not yet acted out."""
        with self._received_lock:
            self._received.clear()
        with self._faults_lock:
            self._faults.clear()

    def reset_rate_limits(self) -> None:
        with self._rate_lock:
            self._buckets.clear()
            self._recent.clear()

    def inject(self, *faults: Fault, path: str | None = None) -> None:
        """Queue faults; each request (to ``path`` only, if given) takes the
        first queued fault that matches it."""
        for f in faults:
            if not isinstance(f, Fault):
                raise TypeError(f"not a Fault: {f!r}")
        with self._faults_lock:
            self._faults.extend((path, f) for f in faults)

    @property
    def pending_faults(self) -> int:
        with self._faults_lock:
            return len(self._faults)

    def _take_fault(self, path: str) -> Fault | None:
        with self._faults_lock:
            for i, (p, f) in enumerate(self._faults):
                if p is None or p == path:
                    del self._faults[i]
                    return f
        return None

    # -- keys and rate limit --------------------------------------------------

    def _prune(self, bucket: deque, now: float) -> None:
        cutoff = now - self._window
        while bucket and bucket[0] <= cutoff:
            bucket.popleft()

    def _admit(self, key: str | None, path: str) -> float | None:
        """Count the request; return None if admitted, else seconds to wait."""
        now = self._clock()
        with self._rate_lock:
            bucket = self._buckets.get(key)
            if bucket is None:
                bucket = self._buckets[key] = deque()
            self._prune(bucket, now)
            if len(bucket) >= self._limit:
                return max(0.0, bucket[0] + self._window - now) if bucket else self._window
            bucket.append(now)
            if key is not None:
                recent = self._recent.get(key)
                if recent is None:
                    recent = self._recent[key] = deque(maxlen=RECENT_CALLS)
                recent.append((path, time.time()))
        return None

    def _answer(self, method: str, path: str, query: str, headers, body: bytes):
        key = headers.get("X-API-Key")
        if key is not None and key not in self._keys:
            return _error(401, "Invalid API key")
        wait = self._admit(key, path)
        if wait is not None:
            return _error(429, self._limit_detail, (("Retry-After", str(math.ceil(wait))),))
        route = self._routes.get(path)
        if route is None:
            return _error(404, "Not Found")
        allowed, fn = route
        if method != allowed:
            return _error(405, "Method Not Allowed", (("Allow", allowed),))
        try:
            return fn(key, query, body)
        except _Reject as r:
            return _error(r.code, r.detail)

    # -- endpoints ------------------------------------------------------------

    def _health(self, key, query, body):
        return 200, data.HEALTH_BODY, JSON, ()

    def _market(self, key, query, body):
        return 200, data.MARKET_BODY, JSON, ()

    def _vector(self, key, query, body):
        period = _period_from_query(query)
        payload = data.VECTOR_BODIES.get(period)
        if payload is None:
            return _error(404, _not_computed(period))
        return 200, payload, JSON, ()

    def _briefing(self, key, query, body):
        period = _period_from_query(query)
        payload = data.BRIEFING_BODIES.get(period)
        if payload is None:
            return _error(404, _not_computed(period))
        return 200, payload, JSON, ()

    def _vectors(self, key, query, body):
        doc = _json_body(body)
        if not isinstance(doc, dict) or not isinstance(doc.get("periods"), list):
            raise _Reject(422, 'Body must be a JSON object with a list "periods"')
        periods = doc["periods"]
        if len(periods) > MAX_BATCH:
            raise _Reject(422, f"At most {MAX_BATCH} periods per request")
        parts = []
        for i, sel in enumerate(periods):
            period = _period_from_selector(sel, f"periods[{i}]")
            payload = data.VECTOR_BODIES.get(period)
            if payload is None:
                country, year, quarter = period
                payload = data.dumps(
                    {"country": country, "year": year, "quarter": quarter, "error": "not_computed"}
                )
            parts.append(payload)
        return 200, b'{"items":[' + b",".join(parts) + b"]}", JSON, ()

    def _usage(self, key, query, body):
        if key is None:
            return _error(401, "API key required")
        now = self._clock()
        with self._rate_lock:
            bucket = self._buckets.get(key, deque())
            self._prune(bucket, now)
            used = len(bucket)
            recent = list(self._recent.get(key, ()))
        window = int(self._window) if self._window.is_integer() else self._window
        doc = {
            "key": _mask(key),
            "plan": "free",
            "limit": self._limit,
            "window_seconds": window,
            "used": used,
            "remaining": max(0, self._limit - used),
            "recent_calls": [
                {
                    "path": p,
                    "at": datetime.fromtimestamp(t, timezone.utc).isoformat(timespec="milliseconds"),
                }
                for p, t in reversed(recent)
            ],
        }
        return 200, data.dumps(doc), JSON, ()

    def _analytics(self, key, query, body):
        doc = _json_body(body)
        if not isinstance(doc, dict) or not isinstance(doc.get("periods"), dict):
            raise _Reject(422, 'Body must be a JSON object with an object "periods"')
        computed: list[tuple[str, dict]] = []
        missing: list[str] = []
        for label, sel in doc["periods"].items():
            period = _period_from_selector(sel, f"periods[{json.dumps(label)}]")
            item = data.ITEMS.get(period)
            if item is None:
                missing.append(label)
            else:
                computed.append((label, item))
        if not computed:
            return _error(404, "None of the requested periods has been computed yet")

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
