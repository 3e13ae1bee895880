"""pytest fixtures for testing code that uses the client against the stand-in.

Installing the package registers this plugin with pytest, so the fixtures
are there in every test without a conftest.py:

``veltrane_service``
    A ``StandInService``, reset before and after each test: accepted keys
    ``DEMO_KEY`` only, an empty rate limit of 200 requests per 24 hours, the
    sample data, no faults, nothing received. One server serves the whole
    session, so the fixture costs next to nothing per test; a test that
    needs other settings builds a ``StandInService`` of its own, or
    overrides this fixture.
``veltrane_client``
    A ``VeltraneClient`` bound to ``veltrane_service``, with
    ``max_retries=0``, so that a failed request raises at once. Raise
    ``max_retries`` on it to test retries: its pauses are faked. Its key is
    the first of the service's ``api_keys`` (``DEMO_KEY`` for the plugin's
    own service, ``"k1"`` for a ``StandInService(api_keys=["k1", "k2"])``
    of one's own); it has none when the service was made with no keys
    (``api_keys=[]``), which serves only requests without one.
``veltrane_pauses``
    The list of the back-off pauses that clients made during the test, in
    seconds; they are recorded instead of slept. The fixture replaces the
    ``time`` of ``veltrane._client`` for the test, for every client.

The plugin imports nothing beyond pytest until a test asks for one of them;
``-p no:veltrane`` turns it off.
"""

from __future__ import annotations

from collections.abc import Iterator
from types import ModuleType
from typing import TYPE_CHECKING

import pytest

if TYPE_CHECKING:
    from veltrane import VeltraneClient

    from ._server import StandInService


class _RecordedPauses:
    """The `time` module as the client sees it, with `sleep` recording its
    argument instead of sleeping."""

    def __init__(self, real: ModuleType, pauses: list[float]):
        self._real = real
        self._pauses = pauses

    def sleep(self, seconds: float) -> None:
        self._pauses.append(seconds)

    def __getattr__(self, name: str) -> object:
        return getattr(self._real, name)


@pytest.fixture(scope="session")
def _veltrane_stand_in() -> Iterator[StandInService]:
    from ._server import StandInService

    with StandInService() as service:
        yield service


@pytest.fixture
def veltrane_service(_veltrane_stand_in: StandInService) -> Iterator[StandInService]:
    """The stand-in service, as configured by default and untouched by other tests."""
    _veltrane_stand_in.reset()
    yield _veltrane_stand_in
    # Also cuts short answers a test left pending (a slow body it gave up on).
    _veltrane_stand_in.reset()


@pytest.fixture
def veltrane_pauses(monkeypatch: pytest.MonkeyPatch) -> list[float]:
    """The clients' back-off pauses of this test, recorded instead of slept."""
    import veltrane._client as client_module

    pauses: list[float] = []
    monkeypatch.setattr(client_module, "time", _RecordedPauses(client_module.time, pauses))
    return pauses


@pytest.fixture
def veltrane_client(veltrane_service: StandInService, veltrane_pauses: list[float]) -> Iterator[VeltraneClient]:
    """A client of the stand-in, with the service's first key and no retries."""
    import requests

    from veltrane import VeltraneClient

    key = next(iter(veltrane_service.api_keys), None)
    with requests.Session() as session:
        yield VeltraneClient(api_key=key, base_url=veltrane_service.url, max_retries=0, session=session)
