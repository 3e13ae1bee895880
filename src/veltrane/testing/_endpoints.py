"""The service's endpoints, declared once.

One row per endpoint method of the client, in the client's class order:
the method's name, the HTTP method and path it sends, the keyword of
``_request`` that carries its arguments, an example call, and the
stand-in's answer. The stand-in serves its routes from this table, and
the tests read it too. The reference client of the repository states its
routes itself: the tests compare what the package sends with both.
"""

from __future__ import annotations

from typing import Any, NamedTuple

TR_2024_Q2 = {"country": "TR", "year": "2024", "quarter": "Q2"}
TR_2018_Q3 = {"country": "TR", "year": "2018", "quarter": "Q3"}
# A period the stand-in has not computed.
TR_2031_Q1 = {"country": "TR", "year": "2031", "quarter": "Q1"}


class Endpoint(NamedTuple):
    name: str
    method: str
    path: str
    # The keyword of `_request` that carries the arguments: "params" (the
    # query string), "json" (the request body) or None (nothing is sent).
    sends: str | None
    # The arguments of an example call that the stand-in answers normally.
    example: tuple[Any, ...]
    # The stand-in's answer: the name of its method that answers, or the
    # JSON object it always answers with.
    answer: str | dict[str, Any]

    @property
    def route(self) -> tuple[str, str]:
        return self.method, self.path


TABLE = (
    Endpoint("health", "GET", "/api/health", None, (), "_health"),
    Endpoint("vector", "GET", "/api/vector", "params", ("tr", 2024, "q2"), "_vector"),
    Endpoint("vectors", "POST", "/api/vectors", "json", ([TR_2024_Q2, TR_2031_Q1],), "_vectors"),
    Endpoint("briefing", "GET", "/api/briefing", "params", ("TR", 2024.9, "Q2"), "_briefing"),
    Endpoint("usage", "GET", "/api/account/usage", None, (), "_usage"),
    Endpoint(
        "analytics", "POST", "/api/analytics", "json", ({"now": TR_2024_Q2, "never": TR_2031_Q1, "then": TR_2018_Q3},),
        "_analytics",
    ),
    Endpoint("compare", "POST", "/api/analytics", "json", ("TR", "2024", "Q2", "2018", "Q3"), "_analytics"),
    Endpoint("market", "GET", "/api/market", None, (), "_market"),
)

BY_NAME = {endpoint.name: endpoint for endpoint in TABLE}

# The service's paths, each once, in the order of the table.
PATHS = tuple(dict.fromkeys(endpoint.path for endpoint in TABLE))
