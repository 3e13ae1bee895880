"""The examples run end to end against the local stand-in of the service."""

import importlib.util
import os
from pathlib import Path

import pytest

from veltrane.testing import StandInService

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def load(name):
    spec = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def service():
    with StandInService(api_keys=("demo-key",), record=False) as svc:
        yield svc


def test_quickstart_reports_every_section(service, capsys):
    assert load("quickstart").main(["--base-url", service.base_url, "--api-key", "demo-key"]) == 0
    out = capsys.readouterr().out
    for text in ("healthy", "TR-2024-Q2", "growth", "quadrant stability", "TR 2022 Q4", "Market snapshot",
                 "used ", "has not been computed yet"):
        assert text in out


def test_quickstart_without_a_key_explains_the_usage_record(service, capsys):
    assert load("quickstart").main(["--base-url", service.base_url]) == 0
    assert "needs an API key: API key required" in capsys.readouterr().out


def test_quickstart_reports_an_unreachable_service(capsys, monkeypatch):
    import veltrane._client

    pauses = []
    monkeypatch.setattr(veltrane._client, "time", type("FakeTime", (), {"sleep": staticmethod(pauses.append)}))
    with StandInService() as gone:
        url = gone.base_url
    assert load("quickstart").main(["--base-url", url]) == 1
    assert "[0] Network error: " in capsys.readouterr().out
    assert pauses == [1.5, 3.0]


@pytest.mark.skipif("VELTRANE_SANITIZED" in os.environ, reason="numpy is not built for the sanitizer runtime")
def test_spider_chart_draws_a_png(service, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    out = tmp_path / "spider.png"
    assert load("spider_chart").main(["--base-url", service.base_url, "--out", str(out)]) == 0
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert f"wrote {out}" in capsys.readouterr().out
