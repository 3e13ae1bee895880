"""The advice of the user guide's page "Testing with responses", proven: the
code below is the page's, copied verbatim, and the last test checks that the
page still shows exactly this code."""

from pathlib import Path

import pytest
import responses
from responses import matchers

from veltrane import DEFAULT_BASE_URL, VeltraneAPIError, VeltraneClient, VeltraneNotComputedError


@pytest.fixture
def service():
    # Fails the test if a registered answer is never asked for.
    with responses.RequestsMock() as mock:
        yield mock


@pytest.fixture
def client():
    return VeltraneClient(api_key="test-key", max_retries=0)


def test_reads_one_period(service, client):
    service.get(
        f"{DEFAULT_BASE_URL}/api/vector",
        match=[
            matchers.query_param_matcher({"country": "TR", "year": "2024", "quarter": "Q2"}),
            matchers.header_matcher({"X-API-Key": "test-key"}),
        ],
        json={
            "vector": {"growth": 0.42, "inflation": -0.1, "liquidity": None,
                       "labor": 0.3, "risk": -0.2, "external": 0.05},
            "regime": {"quadrant": "Recovery", "description": "Growth up, inflation down."},
        },
    )
    period = client.vector("TR", 2024, "Q2")
    assert period.period_id == "TR-2024-Q2"
    assert period.regime.quadrant == "Recovery"
    assert period.vector.liquidity is None


def test_a_period_that_is_not_computed_yet(service, client):
    service.get(f"{DEFAULT_BASE_URL}/api/vector", status=404, json={"detail": "TR-2031-Q1 is not computed yet"})
    with pytest.raises(VeltraneNotComputedError) as caught:
        client.vector("TR", 2031, "Q1")
    assert caught.value.status_code == 404
    assert caught.value.message == "TR-2031-Q1 is not computed yet"


def test_retries_without_waiting(service, monkeypatch):
    pauses = []
    monkeypatch.setattr("time.sleep", pauses.append)  # the client pauses through time.sleep
    service.get(f"{DEFAULT_BASE_URL}/api/health", status=503, body="maintenance")
    service.get(f"{DEFAULT_BASE_URL}/api/health", json={"status": "healthy"})
    assert VeltraneClient(max_retries=2).health() is True
    assert pauses == [1.5]


def test_a_server_error_once_the_retries_are_used_up(service, client):
    service.get(f"{DEFAULT_BASE_URL}/api/market", status=502, body="bad gateway")
    with pytest.raises(VeltraneAPIError) as caught:
        client.market()
    assert (caught.value.status_code, caught.value.message) == (502, "bad gateway")


def test_the_guide_shows_exactly_this_code():
    page = Path(__file__).resolve().parent.parent / "docs" / "guide" / "testing-with-responses.md"
    shown = page.read_text(encoding="utf-8").split("```python\n", 1)[1].split("\n```", 1)[0]
    assert shown in Path(__file__).read_text(encoding="utf-8")
