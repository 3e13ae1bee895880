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
import threading
import time
from collections.abc import Callable
from email.message import Message
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, HTTPServer
from typing import Any, NamedTuple
from urllib.parse import parse_qsl

from . import _data as data
from ._faults import Fault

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


class Epoch:
    """What a request belongs to: a reset or a stop ends the current epoch,
    which cuts its pending waits short and keeps its late requests out of
    the record and the rate limit of the next one."""

    def __init__(self) -> None:
        self.over = threading.Event()


def error(code: int, detail: str, headers: Headers = ()) -> Answer:
    return code, data.dumps({"detail": detail}), JSON, headers


def shut(conn: socket.socket) -> None:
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


Arrive = Callable[[Received], tuple[Epoch, Fault | None]]
"""Records a request and takes the fault it is to suffer, if any."""
Respond = Callable[[Epoch, str, str, str, Message, bytes], Answer | None]
"""The normal answer to (epoch, method, path, query, headers, body); None
for a request to drop."""


class Server(HTTPServer):
    """The listening socket, a thread per connection and every connection
    open, for `close()` to end.

    What the service does with a request is two calls given here, `arrive`
    and `answer`; the server knows nothing else of it.

    Nothing reaches stderr: a client that vanishes mid-request is expected
    (timeouts, faults, `close()`), and its connection is dropped quietly.
    The threads are daemons, so that a service never stopped does not hold
    up the interpreter's exit, and `close()` joins them all."""

    request_queue_size = 128

    def __init__(self, address: tuple[str, int], arrive: Arrive, answer: Respond):
        self.arrive = arrive
        self.answer = answer
        self.abortive: set[socket.socket] = set()
        self._stopping = threading.Event()
        self._lock = threading.Lock()
        self._connections: set[socket.socket] = set()
        self._handlers: set[threading.Thread] = set()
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
            self.shutdown_request(request)  # no thread for it: it is dropped
        except BaseException:
            self.shutdown_request(request)
            raise
        return 0.0

    def process_request(self, request: Any, client_address: Any) -> None:
        thread = threading.Thread(
            target=self._serve_connection,
            args=(request, client_address),
            name=f"standin-{self.server_port}-connection",
            daemon=True,
        )
        with self._lock:
            self._handlers.add(thread)
        try:
            thread.start()
        except BaseException:
            with self._lock:
                self._handlers.discard(thread)
            raise

    def _serve_connection(self, request: Any, client_address: Any) -> None:
        try:
            self.finish_request(request, client_address)
        except Exception:
            pass  # the client is gone, or the handler answered what it could
        finally:
            self.shutdown_request(request)
            with self._lock:
                self._handlers.discard(threading.current_thread())

    def track(self, conn: socket.socket, alive: bool) -> None:
        """A handler's connection opened (`alive`) or closed. One that opens
        while the server closes is shut at once."""
        with self._lock:
            if alive:
                self._connections.add(conn)
            else:
                self._connections.discard(conn)
        if alive and self._stopping.is_set():
            shut(conn)

    def close(self) -> None:
        """Once the accept loop has ended: close the listening socket, shut
        every connection, idle or busy, and wait for their threads to end.
        The requests still in flight must be woken too: their epoch ends
        first, which is the service's part."""
        self._stopping.set()
        self.server_close()
        with self._lock:
            connections = list(self._connections)
        for conn in connections:
            shut(conn)
        # Each thread ends once its connection is shut (a read sees the end,
        # a write fails) or its epoch is over (a wait returns), and starts
        # no other.
        with self._lock:
            handlers = list(self._handlers)
        for thread in handlers:
            thread.join()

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


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    server_version = "veltrane-standin/1.0"
    server: Server
    # Whether a byte of the answer to the current request has been written.
    _sent = False

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def setup(self) -> None:
        super().setup()
        self.server.track(self.connection, True)

    def finish(self) -> None:
        try:
            super().finish()
        finally:
            self.server.track(self.connection, False)

    def parse_request(self) -> bool:
        if not super().parse_request():
            return False
        if self.request_version == "HTTP/0.9":
            # A request line of two words, such as one cut short. From 3.14
            # on no headers are read for it, and they are a dict: refused
            # alike on every version.
            self.close_connection = True
            self._respond(*error(400, "Bad request version ('HTTP/0.9')"))
            return False
        return True

    def _handle(self) -> None:
        self._sent = False
        try:
            self._serve()
        except OSError:
            raise  # the client is gone: the connection is dropped
        except Exception as e:
            # A fault of the stand-in itself: the client sees it as a 500
            # (or a dropped connection, once the answer has begun), and
            # nothing is printed from this thread.
            self.close_connection = True
            if not self._sent:
                self._respond(*error(500, f"Stand-in failure: {e!r}"))

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle

    def _serve(self) -> None:
        path, _, query = self.path.partition("?")
        body = self._read_body()
        if body is None:
            return
        epoch, fault = self.server.arrive(Received(self.command, path, query, self.headers, body))
        if fault is None:
            self._answer(epoch, path, query, body)
        else:
            self._act(fault, epoch, path, query, body)

    def _answer(self, epoch: Epoch, path: str, query: str, body: bytes) -> None:
        answer = self._normal(epoch, path, query, body)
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
            self._respond(*error(r.code, r.detail))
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

    def _send(self, data: bytes | memoryview) -> None:
        self._sent = True
        self.wfile.write(data)

    def _respond(self, code: int, body: bytes, ctype: str = JSON, headers: Headers = ()) -> None:
        if code in (204, 304):
            self._send(self._head(code, None, None, headers))
        elif self.command == "HEAD":
            self._send(self._head(code, ctype, len(body), headers))
        else:
            self._send(self._head(code, ctype, len(body), headers) + body)

    # -- faults ---------------------------------------------------------------

    def _normal(self, epoch: Epoch, path: str, query: str, body: bytes) -> Answer | None:
        return self.server.answer(epoch, self.command, path, query, self.headers, body)

    def _act(self, fault: Fault, epoch: Epoch, path: str, query: str, body: bytes) -> None:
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
            self._send(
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
            self._send(self._head(fault.code, ctype, len(payload), headers))
            for off in range(0, len(payload), size):
                if epoch.over.wait(step):
                    self.close_connection = True
                    return
                self._send(payload[off : off + size])
        elif kind == "big_body":
            prefix, suffix = b'{"status":"healthy","pad":"', b'"}'
            remaining = max(0, fault.n_bytes - len(prefix) - len(suffix))
            total = len(prefix) + remaining + len(suffix)
            self._send(self._head(fault.code, JSON, total) + prefix)
            pad = memoryview(_PAD)
            while remaining:
                if epoch.over.is_set():
                    self.close_connection = True
                    return
                n = min(remaining, len(pad))
                self._send(pad[:n])
                remaining -= n
            self._send(suffix)
        else:
            raise ValueError(f"unknown fault kind {kind!r}")
