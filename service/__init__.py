"""Local stand-in of the macro-economic analytics service.

Test, benchmark and demo infrastructure only (stdlib, loopback, ephemeral
port by default)::

    with StandInService(api_keys=("demo-key",), rate_limit=200) as svc:
        requests.get(svc.base_url + "/api/health")

Behaviour worth knowing when writing tests against it:

* Country and quarter are matched case-insensitively; year may be an int or
  a digit string in JSON bodies.
* An unknown ``X-API-Key`` is refused with 401 on every path, before the
  rate limit is consulted. Every other request counts against its key's
  sliding window (anonymous callers share one bucket), including 404/405s
  and calls to /api/account/usage itself.
* /api/account/usage lists ``recent_calls`` newest first.
* /api/analytics reports ``stability`` only when at least 3 of the requested
  periods are computed: the share of computed periods (the reference
  included) whose quadrant equals the reference's. Otherwise it is null.
* ``svc.received`` returns a snapshot list of ``Received`` records.
  ``Received.headers`` is the request's ``email.message.Message``: header
  names are kept as sent and lookup is case-insensitive
  (``rec.headers["x-api-key"]``). ``query`` is the raw query string.
  ``StandInService(record=False)`` turns recording off.
* ``svc.inject(*faults, path=None)`` queues ``Fault`` objects (see
  ``service.faults``); each request takes the first queued fault matching its
  path, and service is normal once the queue is empty. ``clear()`` empties
  both the record and the fault queue.
* ``stop()`` closes live connections too, so a pooled keep-alive connection
  or a request stuck in a delay fault fails fast instead of lingering.
"""

from .faults import Fault
from .server import Received, StandInService

__all__ = ["Fault", "Received", "StandInService"]
