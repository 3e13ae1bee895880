"""HTTP side of the stand-in: the server, its request handler, and the
faults acted out on the wire.

Responses are written in a single ``sendall`` (status line, headers and
body together) so keep-alive round trips over loopback stay in the tens of
microseconds; the sample payloads are pre-encoded in ``_data``.

A request body, sent with ``Content-Length`` or chunked, may be at most
``MAX_BODY`` bytes (1 MiB; the client's largest, a batch of 100 periods,
is a few kilobytes). A longer one is answered with 413 as soon as its
length or a chunk size shows it, framing that cannot be parsed with 400,
and the connection is closed after either; what the client still sends is
discarded, never stored.
"""

from __future__ import annotations

import errno
import json
import math
import selectors
import socket
import socketserver
import struct
import sys
import threading
import time
from email.message import Message
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import TYPE_CHECKING, Any, NamedTuple
from urllib.parse import parse_qsl

from . import _data as data
from ._faults import Fault

if TYPE_CHECKING:
    from ._server import StandInService

JSON = "application/json"
_REASONS = {s.value: s.phrase for s in HTTPStatus}
_PAD = b"x" * (1 << 20)

MAX_BODY = 1 << 20
"""The longest request body accepted, in bytes."""
_LINE = 65537  # the longest chunk-size or trailer line, as for the request line
_LINGER = 1.0  # how long a refused body is drained before the close, in seconds

# accept() errors that leave the connection queued until the process has a
# descriptor or memory to spare: retrying at once would only fail again.
_STARVED = frozenset((errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM))
_FIRST_PAUSE, _LAST_PAUSE = 0.005, 0.2

Headers = tuple[tuple[str, str], ...]
Answer = tuple[int, bytes, str, Headers]
"""(status, body, content type, extra headers)."""


class Received(NamedTuple):
    """One request as it arrived.

    ``query`` is the raw query string and ``body`` the raw body; ``params``
    and ``json()`` decode them. ``headers`` is the parsed
    ``email.message.Message``: names kept as sent, lookup case-insensitive,
    ``None`` for a header that was not sent (``rec.headers["x-api-key"]``).
    """

    method: str
    path: str
    query: str
    headers: Message
    body: bytes

    @property
    def params(self) -> dict[str, str]:
        """The decoded query parameters (the last one wins when a name repeats)."""
        return dict(parse_qsl(self.query, keep_blank_values=True))

    def json(self) -> Any:
        """The body decoded as JSON; ``ValueError`` when it is not JSON."""
        return decode_json(self.body)


def decode_json(body: bytes) -> Any:
    """`body` decoded as JSON; ``ValueError`` for any body that does not
    decode: bad syntax or encoding, an integer too long to convert, and
    nesting too deep for the decoder (a ``RecursionError`` of its own)."""
    try:
        return json.loads(body)
    except RecursionError:
        raise ValueError("JSON nested too deeply") from None


class _Epoch:
    """What a request belongs to: a reset or a stop ends the current epoch,
    which cuts its pending waits short and keeps its late requests out of
    the record and the rate limit of the next one."""

    def __init__(self) -> None:
        self.over = threading.Event()


def _error(code: int, detail: str, headers: Headers = ()) -> Answer:
    return code, data.dumps({"detail": detail}), JSON, headers


def _shut(conn: socket.socket) -> None:
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


class _Refused(Exception):
    """A request body refused unread: answered with `code` and `detail`, and
    the connection closed."""

    def __init__(self, code: int, detail: str):
        super().__init__(detail)
        self.code = code
        self.detail = detail


_MALFORMED = "Malformed request body framing"
_TOO_LARGE = f"Request body too large: at most {MAX_BODY} bytes"
_HEX = frozenset(b"0123456789abcdefABCDEF")


def _length(text: bytes, base: int) -> int:
    """A body or chunk length as sent: bare digits only (``int()`` would also
    take a sign, underscores and inner spaces). Leading zeros aside, more
    than 8 digits are over the limit in either base and are not converted
    at all (past 4300 decimal digits ``int()`` refuses)."""
    digits = text.strip(b" \t")
    if not digits or not (digits.isdigit() if base == 10 else _HEX.issuperset(digits)):
        raise _Refused(400, _MALFORMED)
    digits = digits.lstrip(b"0") or b"0"
    if len(digits) > 8:
        raise _Refused(413, _TOO_LARGE)
    return int(digits, base)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, address: tuple[str, int], svc: StandInService):
        self.svc = svc
        self.abortive: set[socket.socket] = set()
        super().__init__(address, _Handler)

    def serve_until_woken(self, wake_reader: socket.socket) -> None:
        """Serve until a byte arrives on `wake_reader`. A loop of its own
        rather than serve_forever(), so that a stop wakes it at once instead
        of after a polling interval.

        Out of descriptors (or memory) for a new connection, it leaves the
        connection queued and waits, longer each time up to a cap, rather
        than spin on a listening socket that stays readable. The selectors
        are made up front: at that point there is no descriptor for one."""
        with wake_reader, selectors.DefaultSelector() as selector, selectors.DefaultSelector() as stop:
            selector.register(self.socket, selectors.EVENT_READ)
            selector.register(wake_reader, selectors.EVENT_READ)
            stop.register(wake_reader, selectors.EVENT_READ)
            pause = 0.0
            while True:
                if pause and stop.select(pause):
                    return
                if any(key.fileobj is wake_reader for key, _ in selector.select()):
                    return
                pause = self._accept_one(pause)

    def _accept_one(self, pause: float) -> float:
        """Accept a connection and start serving it, as handle_request() does
        (which also opens a selector per call); returns the pause to make
        before the next accept."""
        try:
            request, client_address = self.get_request()
        except OSError as e:
            # Other failures are one connection's own, and take it off the queue.
            return min(_LAST_PAUSE, max(_FIRST_PAUSE, 2 * pause)) if e.errno in _STARVED else 0.0
        try:
            self.process_request(request, client_address)
        except Exception:
            self.handle_error(request, client_address)
            self.shutdown_request(request)
        except BaseException:
            self.shutdown_request(request)
            raise
        return 0.0

    def server_bind(self) -> None:
        # HTTPServer.server_bind does a reverse DNS lookup we do not need.
        socketserver.TCPServer.server_bind(self)
        host, port = self.server_address[:2]
        self.server_name, self.server_port = str(host), int(port)

    def shutdown_request(self, request: Any) -> None:
        if request in self.abortive:
            # Skip the FIN of shutdown(SHUT_WR): with SO_LINGER 0, close() sends a RST.
            self.abortive.discard(request)
            self.close_request(request)
        else:
            super().shutdown_request(request)

    def handle_error(self, request: Any, client_address: Any) -> None:
        # Clients vanishing mid-answer are expected (timeouts, faults, stop()).
        exc = sys.exc_info()[1]
        if isinstance(exc, (OSError, ValueError)) or self.svc._stopping.is_set():
            return
        super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    server_version = "veltrane-standin/1.0"
    server: _Server

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def setup(self) -> None:
        super().setup()
        self.server.svc._track(self.connection, True)

    def finish(self) -> None:
        try:
            super().finish()
        finally:
            self.server.svc._track(self.connection, False)

    def _handle(self) -> None:
        svc = self.server.svc
        path, _, query = self.path.partition("?")
        body = self._read_body()
        if body is None:
            return
        epoch, fault = svc._arrive(Received(self.command, path, query, self.headers, body))
        if fault is None:
            self._answer(epoch, path, query, body)
        else:
            self._act(fault, epoch, path, query, body)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle

    def _answer(self, epoch: _Epoch, path: str, query: str, body: bytes) -> None:
        answer = self.server.svc._answer(epoch, self.command, path, query, self.headers, body)
        if answer is None:
            self.close_connection = True
        else:
            self._respond(*answer)

    # -- request body ---------------------------------------------------------

    def _read_body(self) -> bytes | None:
        """The request body; None once a body refused has been answered."""
        try:
            te = self.headers.get("Transfer-Encoding")
            if te is not None and te.strip().lower() == "chunked":
                return self._read_chunked()
            lengths = self.headers.get_all("Content-Length")
            if lengths is None:
                return b""
            if len(set(lengths)) > 1:
                raise _Refused(400, _MALFORMED)
            n = _length(lengths[0].encode("latin-1"), 10)
            if n > MAX_BODY:
                raise _Refused(413, _TOO_LARGE)
            return self._read_exactly(n)
        except _Refused as r:
            self.close_connection = True
            self._respond(*_error(r.code, r.detail))
            self._drain()
            return None

    def _read_exactly(self, n: int) -> bytes:
        body = self.rfile.read(n) if n else b""
        if len(body) < n:
            raise _Refused(400, _MALFORMED)  # the client stopped short
        return body

    def _line(self) -> bytes:
        """One chunk-size or trailer line, without its line end."""
        line = self.rfile.readline(_LINE)
        if not line.endswith(b"\n"):
            raise _Refused(400, _MALFORMED)  # too long, or cut off
        return line.rstrip(b"\r\n")

    def _read_chunked(self) -> bytes:
        # Every size is checked against what is left of the limit before
        # anything is read for it; trailers, discarded, count as well.
        parts: list[bytes] = []
        left = MAX_BODY
        while size := _length(self._line().split(b";", 1)[0], 16):
            if size > left:
                raise _Refused(413, _TOO_LARGE)
            parts.append(self._read_exactly(size))
            if self._line():
                raise _Refused(400, _MALFORMED)
            left -= size
        while trailer := self._line():
            left -= len(trailer)
            if left < 0:
                raise _Refused(413, _TOO_LARGE)
        return b"".join(parts)

    def _drain(self) -> None:
        """Close after a refused body without a reset: closing a socket with
        unread input sends a RST, and the client may then lose the answer
        while it is still sending. So the write side is shut first and what
        still arrives is discarded, until the client closes or for _LINGER
        seconds at most."""
        conn = self.connection
        try:
            conn.shutdown(socket.SHUT_WR)
            end = time.monotonic() + _LINGER
            while (left := end - time.monotonic()) > 0:
                conn.settimeout(left)
                if not conn.recv(65536):
                    break
        except OSError:
            pass  # timed out, or the client is gone: the close follows either way

    # -- writing --------------------------------------------------------------

    def _head(self, code: int, ctype: str | None, length: int | None, headers: Headers = ()) -> bytes:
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

    def _respond(self, code: int, body: bytes, ctype: str = JSON, headers: Headers = ()) -> None:
        if code in (204, 304):
            self.wfile.write(self._head(code, None, None, headers))
        elif self.command == "HEAD":
            self.wfile.write(self._head(code, ctype, len(body), headers))
        else:
            self.wfile.write(self._head(code, ctype, len(body), headers) + body)

    # -- faults ---------------------------------------------------------------

    def _normal(self, epoch: _Epoch, path: str, query: str, body: bytes) -> Answer | None:
        return self.server.svc._answer(epoch, self.command, path, query, self.headers, body)

    def _act(self, fault: Fault, epoch: _Epoch, path: str, query: str, body: bytes) -> None:
        kind = fault.kind
        if kind == "status":
            self._respond(fault.code, data.dumps({"detail": fault.detail}), JSON, fault.headers)
        elif kind == "body":
            self._respond(fault.code, fault.raw or b"", fault.content_type, fault.headers)
        elif kind == "delay":
            if epoch.over.wait(fault.seconds):
                self.close_connection = True
            elif fault.then is None:
                self._answer(epoch, path, query, body)
            else:
                self._act(fault.then, epoch, path, query, body)
        elif kind == "drop":
            self.close_connection = True
        elif kind == "reset_mid_body":
            answer = self._normal(epoch, path, query, body)
            if answer is None:
                self.close_connection = True
                return
            _, payload, ctype, headers = answer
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
                answer = self._normal(epoch, path, query, body)
                if answer is None:
                    self.close_connection = True
                    return
                _, payload, ctype, headers = answer
            else:
                payload, ctype, headers = fault.raw, JSON, ()
            pieces = max(1, min(fault.pieces or 20, len(payload)))
            size = math.ceil(len(payload) / pieces) if payload else 1
            step = fault.seconds / pieces
            self.wfile.write(self._head(fault.code, ctype, len(payload), headers))
            for off in range(0, len(payload), size):
                if epoch.over.wait(step):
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
                if epoch.over.is_set():
                    self.close_connection = True
                    return
                n = min(remaining, len(pad))
                self.wfile.write(pad[:n])
                remaining -= n
            self.wfile.write(suffix)
        else:
            raise ValueError(f"unknown fault kind {kind!r}")
