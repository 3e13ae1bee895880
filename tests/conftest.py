import pytest

from helpers import FakeTime


@pytest.fixture
def fake_time(monkeypatch):
    """The client's back-off pauses recorded instead of slept."""
    import veltrane._client

    fake = FakeTime()
    monkeypatch.setattr(veltrane._client, "time", fake)
    return fake
