"""Tests as a user of the package writes them: nothing but the documented
fixtures and controls of veltrane.testing, annotated for strict mypy.

Not collected here (the name does not start with test_): test_testing_kit
runs this file with pytest in a directory of its own, where only the
installed package's plugin provides the fixtures, and checks it with mypy.
"""

import pytest

from veltrane import (
    VeltraneAPIError,
    VeltraneAuthError,
    VeltraneClient,
    VeltraneNotComputedError,
    VeltraneRateLimitError,
)
from veltrane.testing import DEMO_KEY, StandInService


def test_two_503_answers_are_retried_and_the_third_attempt_succeeds(
    veltrane_service: StandInService, veltrane_client: VeltraneClient, veltrane_pauses: list[float]
) -> None:
    veltrane_service.fail_next("/api/vector", times=2, status=503)
    veltrane_client.max_retries = 2
    period = veltrane_client.vector("TR", 2024, "Q2")
    assert period.period_id == "TR-2024-Q2"
    assert veltrane_pauses == [1.5, 3.0]
    assert [r.path for r in veltrane_service.received] == ["/api/vector"] * 3


def test_the_recorded_requests_are_exactly_what_the_code_sent(
    veltrane_service: StandInService, veltrane_client: VeltraneClient
) -> None:
    veltrane_client.vector("tr", 2024, "q2")
    veltrane_client.compare("TR", "2024", "Q2", "2018", "Q3")
    get, post = veltrane_service.received
    assert (get.method, get.path, get.query) == ("GET", "/api/vector", "country=tr&year=2024&quarter=q2")
    assert get.params == {"country": "tr", "year": "2024", "quarter": "q2"} and get.body == b""
    assert (post.method, post.path, post.params) == ("POST", "/api/analytics", {})
    assert post.json() == {
        "periods": {
            "A": {"country": "TR", "year": "2024", "quarter": "Q2"},
            "B": {"country": "TR", "year": "2018", "quarter": "Q3"},
        }
    }
    for request in (get, post):
        assert request.headers["X-API-Key"] == DEMO_KEY
        assert request.headers["Content-Type"] == "application/json"


def test_the_client_fixture_does_not_retry(
    veltrane_service: StandInService, veltrane_client: VeltraneClient, veltrane_pauses: list[float]
) -> None:
    veltrane_service.fail_next("/api/health", status=503)
    with pytest.raises(VeltraneAPIError) as caught:
        veltrane_client.health()
    assert (caught.value.status_code, caught.value.message) == (503, "Service Unavailable")
    assert veltrane_pauses == []
    assert veltrane_client.health() is True


def test_a_dropped_connection_is_a_network_error(
    veltrane_service: StandInService, veltrane_client: VeltraneClient
) -> None:
    veltrane_service.drop_next("/api/market")
    with pytest.raises(VeltraneAPIError) as caught:
        veltrane_client.market()
    assert caught.value.status_code == 0 and caught.value.message.startswith("Network error: ")


def test_a_slow_body_runs_into_the_timeout(veltrane_service: StandInService, veltrane_client: VeltraneClient) -> None:
    veltrane_service.slow_next("/api/briefing", seconds=5)
    veltrane_client.timeout = 0.05  # type: ignore[assignment]  # the stub says int; requests takes any number
    with pytest.raises(VeltraneAPIError) as caught:
        veltrane_client.briefing("TR", 2024, "Q2")
    assert caught.value.status_code == 0


def test_a_period_that_is_not_computed_yet_and_one_that_just_was(
    veltrane_service: StandInService, veltrane_client: VeltraneClient
) -> None:
    veltrane_service.mark_not_computed("TR", 2024, "Q2")
    with pytest.raises(VeltraneNotComputedError):
        veltrane_client.vector("TR", 2024, "Q2")
    veltrane_service.mark_computed("TR", 2026, "Q1", vector={"growth": 0.3, "inflation": 0.6})
    period = veltrane_client.vector("TR", 2026, "Q1")
    assert period.regime.quadrant == "Overheat" and period.vector.growth == 0.3


def test_rate_limit_and_keys(veltrane_service: StandInService, veltrane_client: VeltraneClient) -> None:
    veltrane_service.exhaust_rate_limit(DEMO_KEY)
    with pytest.raises(VeltraneRateLimitError):
        veltrane_client.usage()
    veltrane_service.add_keys("second-key")
    other = VeltraneClient(api_key="second-key", base_url=veltrane_service.url, max_retries=0)
    assert other.health() is True
    veltrane_service.revoke_key("second-key")
    with pytest.raises(VeltraneAuthError) as caught:
        other.health()
    assert caught.value.status_code == 403


def test_each_test_starts_from_the_defaults(veltrane_service: StandInService, veltrane_client: VeltraneClient) -> None:
    # The previous test used up the demo key's limit and revoked a key.
    usage = veltrane_client.usage()
    assert usage is not None and usage["used"] == 1 and usage["remaining"] == 199
    assert [r.path for r in veltrane_service.received] == ["/api/account/usage"]
    with pytest.raises(VeltraneAuthError):
        VeltraneClient(api_key="second-key", base_url=veltrane_service.url, max_retries=0).health()


def test_a_service_of_ones_own() -> None:
    with StandInService(api_keys=["k1"], rate_limit=1) as service:
        client = VeltraneClient(api_key="k1", base_url=service.url, max_retries=0)
        assert client.health() is True
        with pytest.raises(VeltraneRateLimitError):
            client.health()
