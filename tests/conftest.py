import json
import os

import pytest

from helpers import SOAK_FIGURES, FakeTime


@pytest.fixture(scope="session", autouse=True)
def soak_figures():
    """With VELTRANE_SOAK_STATS naming a file, the figures the reliability
    tests counted are appended to it as one JSON line, for the soak summary."""
    yield SOAK_FIGURES
    path = os.environ.get("VELTRANE_SOAK_STATS")
    if path and SOAK_FIGURES:
        with open(path, "a") as f:
            f.write(json.dumps(dict(SOAK_FIGURES)) + "\n")


@pytest.fixture
def fake_time(monkeypatch):
    """The client's back-off pauses recorded instead of slept."""
    import veltrane._client

    fake = FakeTime()
    monkeypatch.setattr(veltrane._client, "time", fake)
    return fake
