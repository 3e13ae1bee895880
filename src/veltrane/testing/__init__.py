"""A stand-in of the analytics service, for testing code that uses the client.

``StandInService`` is a real HTTP server on 127.0.0.1 (standard library
only, a free port by default) that answers like the service: the same
endpoints, statuses and error bodies, keys with a sliding-window rate limit,
and deterministic sample data for six countries (TR, US, DE, JP, BR, ZA),
computed up to 2025 Q3::

    from veltrane import VeltraneClient
    from veltrane.testing import DEMO_KEY, StandInService

    with StandInService() as service:
        client = VeltraneClient(api_key=DEMO_KEY, base_url=service.url)
        service.fail_next("/api/vector", times=1, status=503)
        ...

Scenario controls, callable at any time, also between two requests; they
hold until ``reset()``:

* ``mark_not_computed(country, year, quarter)`` and
  ``mark_computed(country, year, quarter, vector=None)``;
* ``fail_next(path, times=1, status=503, detail=None)``,
  ``drop_next(path, times=1)`` and ``slow_next(path, seconds, times=1)``
  for the next requests to one endpoint; ``inject(*faults, path=None)``
  queues any ``Fault`` for finer cases;
* ``exhaust_rate_limit(key)``, ``revoke_key(key)``, ``add_keys(*keys)``
  (``api_keys`` keeps the keys it was made with);
* ``received``: every request as a ``Received`` (method, path, query,
  headers, body, and the decoded ``params`` and ``json()``); ``clear()``
  forgets them.

``python -m veltrane.testing --port 8000`` runs it on its own and prints its
URL and key.

With pytest the package's plugin (loaded automatically once the package is
installed) offers the fixtures ``veltrane_service`` (the stand-in, reset for
each test), ``veltrane_client`` (a client bound to it with its first key
and ``max_retries=0``) and ``veltrane_pauses`` (the client's back-off pauses,
recorded instead of slept).
"""

from __future__ import annotations

from importlib import import_module as _import_module
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from ._data import DEMO_KEY
    from ._faults import Fault
    from ._http import Received
    from ._server import ENDPOINTS, StandInService

# Resolved on first use: the pytest plugin imports this package in every
# test run, and must not pay for the server there.
_ORIGINS = {
    "DEMO_KEY": "_data",
    "StandInService": "_server",
    "Received": "_http",
    "ENDPOINTS": "_server",
    "Fault": "_faults",
}

__all__ = ["DEMO_KEY", "ENDPOINTS", "Fault", "Received", "StandInService"]


def __getattr__(name: str) -> object:
    origin = _ORIGINS.get(name)
    if origin is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(_import_module(f"{__name__}.{origin}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *_ORIGINS])
