"""Draws the six axes of two quarters of one country as a radar chart (PNG).

    python examples/spider_chart.py [--base-url URL] [--api-key KEY]
        [--country TR] [--a 2024-Q2] [--b 2018-Q3] [--out spider.png]

Needs matplotlib: pip install "veltrane[plot]" (or pip install matplotlib).
"""

from __future__ import annotations

import argparse
import math
from typing import Optional

from veltrane import DEFAULT_BASE_URL, MacroVector, VeltraneClient, VeltraneError

AXES = ("growth", "inflation", "liquidity", "labor", "risk", "external")


def parse_period(text: str) -> tuple[int, str]:
    year, _, quarter = text.partition("-")
    return int(year), quarter


def axis_values(vector: MacroVector) -> list[float]:
    # Missing axes (no data coverage) are drawn at the centre line, 0.
    return [0.0 if getattr(vector, axis) is None else float(getattr(vector, axis)) for axis in AXES]


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", default=DEFAULT_BASE_URL)
    parser.add_argument("--api-key", default=None)
    parser.add_argument("--country", default="TR")
    parser.add_argument("--a", default="2024-Q2")
    parser.add_argument("--b", default="2018-Q3")
    parser.add_argument("--out", default="spider.png")
    args = parser.parse_args(argv)
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.projections.polar import PolarAxes
    except ImportError:
        print('matplotlib is needed for the chart: pip install "veltrane[plot]"')
        return 2

    client = VeltraneClient(api_key=args.api_key, base_url=args.base_url)
    try:
        periods = [client.vector(args.country, *parse_period(text)) for text in (args.a, args.b)]
    except VeltraneError as exc:
        print(f"the service call failed: {exc}")
        return 1

    angles = [2 * math.pi * i / len(AXES) for i in range(len(AXES))]
    figure, axes = plt.subplots(figsize=(6, 6), subplot_kw={"projection": "polar"})
    assert isinstance(axes, PolarAxes)  # the projection makes it one; tells the type checker
    for period in periods:
        values = axis_values(period.vector)
        axes.plot(angles + angles[:1], values + values[:1], label=f"{period.period_id} ({period.regime.quadrant})")
        axes.fill(angles + angles[:1], values + values[:1], alpha=0.15)
    axes.set_xticks(angles)
    axes.set_xticklabels(AXES)
    axes.set_ylim(-1, 1)
    axes.set_yticks([-0.5, 0.0, 0.5])
    axes.set_rlabel_position(90)
    axes.set_title(f"{args.country}: six-axis vector")
    axes.legend(loc="lower right", bbox_to_anchor=(1.15, -0.1))
    figure.savefig(args.out, dpi=120, bbox_inches="tight")
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
