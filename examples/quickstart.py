"""A short tour of the client: one country's analytics, as a readable report.

    python examples/quickstart.py [--base-url URL] [--api-key KEY] [--country TR]

Without --base-url it talks to the public service; `./tools/demo` runs it
against the local stand-in instead.
"""

from __future__ import annotations

import argparse
from typing import Any, Optional

from veltrane import (
    DEFAULT_BASE_URL,
    MacroVector,
    VeltraneAuthError,
    VeltraneClient,
    VeltraneError,
    VeltraneNotComputedError,
)

AXES = ("growth", "inflation", "liquidity", "labor", "risk", "external")


def axis_text(value: Optional[float]) -> str:
    # None means the axis had no data coverage: show it as missing, not as zero.
    return "   n/a" if value is None else f"{value:+.3f}"


def vector_lines(vector: MacroVector) -> list[str]:
    return [f"    {axis:<10} {axis_text(getattr(vector, axis))}" for axis in AXES]


def heading(text: str) -> None:
    print(f"\n== {text} ==")


def report(client: VeltraneClient, country: str) -> None:
    heading("Service")
    print("  healthy" if client.health() else "  the service reports a problem")

    heading(f"{country} 2024 Q2")
    period = client.vector(country, 2024, "Q2")
    print(f"  {period.period_id}: {period.regime.quadrant} - {period.regime.description}")
    print("\n".join(vector_lines(period.vector)))

    heading(f"{country}: 2024 Q2 against 2018 Q3")
    labels = {"A": "2024 Q2", "B": "2018 Q3"}
    result = client.compare(country, "2024", "Q2", "2018", "Q3")
    for key, analysis in result.periods.items():
        print(f"  {key} ({labels.get(key, key)}): {analysis.regime.quadrant}")
    for key, deltas in result.deltas.items():
        moved = ", ".join(f"{axis} {axis_text(value)}" for axis, value in deltas.items())
        print(f"  change {key} vs reference: {moved}")
    stability = "not enough history" if result.stability is None else f"{result.stability:.2f}"
    print(f"  quadrant stability: {stability}")
    for alert in result.alerts:
        print(f"  [{alert.get('level', 'info')}] {alert.get('message', '')}")
    if result.not_computed:
        print(f"  not computed yet: {', '.join(result.not_computed)}")

    heading("A batch of vectors")
    selectors = [{"country": country, "year": str(year), "quarter": "Q4"} for year in (2021, 2022, 2023)]
    for item in client.vectors(selectors) or []:
        quadrant = (item.get("regime") or {}).get("quadrant", item.get("error", "?"))
        print(f"  {item.get('country')} {item.get('year')} {item.get('quarter')}: {quadrant}")

    heading("Market snapshot")
    market: dict[str, Any] = client.market() or {}
    for ticker in market.get("tickers", []):
        print(f"  {ticker.get('symbol', '?'):<8} {ticker.get('last')}  ({ticker.get('change_pct')}%)")

    heading("Usage of this key")
    try:
        usage = client.usage() or {}
    except VeltraneAuthError as exc:
        print(f"  needs an API key: {exc.message}")
    else:
        print(f"  used {usage.get('used')} of {usage.get('limit')}, {usage.get('remaining')} left")

    heading("A period that is not computed yet")
    try:
        client.vector(country, 2031, "Q1")
    except VeltraneNotComputedError as exc:
        print(f"  {exc.message} (data arrives in monthly/quarterly batches)")


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", default=DEFAULT_BASE_URL)
    parser.add_argument("--api-key", default=None)
    parser.add_argument("--country", default="TR")
    args = parser.parse_args(argv)
    client = VeltraneClient(api_key=args.api_key, base_url=args.base_url)
    try:
        report(client, args.country)
    except VeltraneError as exc:
        print(f"\nthe service call failed: {exc}")
        return 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
