"""Deterministic sample data of the stand-in, built once at import.

Every axis value is a closed-form mix of sines and cosines of the country
index and the quarter index, so two runs (and two machines) always agree,
and a period outside the sample can be made up on demand with the same
formula. Coverage gaps are fixed rules, not random:

* TR has no "external" data before 2010 Q1,
* ZA has no "labor" data before 2012 Q1,
* JP has no "inflation" data in 2000 (classified as if inflation were 0),
* US has no "risk" data in 2008 Q3 and Q4.

Every country is computed from its first ingested quarter up to 2025 Q3;
anything outside that range, or for another country, is "not computed".
"""

from __future__ import annotations

import json
import math
import zlib
from collections.abc import Mapping
from typing import Any

DEMO_KEY = "demo-key"
"""The key that the stand-in accepts unless told otherwise."""

Period = tuple[str, int, str]
"""(upper-case country code, year, "Q1" to "Q4")."""

AXES = ("growth", "inflation", "liquidity", "labor", "risk", "external")
QUADRANTS = ("Recovery", "Overheat", "Stagflation", "Reflation")
DESCRIPTIONS = {
    "Recovery": "Growth is picking up while inflation stays contained.",
    "Overheat": "Growth is strong and inflation is rising above comfort.",
    "Stagflation": "Growth is weak while inflation keeps rising.",
    "Reflation": "Growth is weak and inflation is subdued; policy is leaning on demand.",
}
# (growth sign, inflation sign) that favours each quadrant.
_QUADRANT_SIGNS = {
    "Recovery": (1, -1),
    "Overheat": (1, 1),
    "Stagflation": (-1, 1),
    "Reflation": (-1, -1),
}

# code: (name, first ingested year, first ingested quarter)
COUNTRIES = {
    "TR": ("Türkiye", 2000, 1),
    "US": ("United States", 2000, 1),
    "DE": ("Germany", 2000, 1),
    "JP": ("Japan", 2000, 1),
    "BR": ("Brazil", 2005, 1),
    "ZA": ("South Africa", 2003, 3),
}
BASE_YEAR = 2000
LAST_YEAR, LAST_QUARTER = 2025, 3
HISTORY = 8
SOURCES = [
    "Stand-in national accounts",
    "Stand-in central bank statistics",
    "Stand-in labour force survey",
    "Stand-in balance of payments",
]


def dumps(obj: object) -> bytes:
    text = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        # A lone surrogate (a request's "\ud800" echoed back) has no UTF-8
        # form; escaped, it is still the same JSON.
        return json.dumps(obj, separators=(",", ":")).encode("ascii")


def quarter_index(year: int, quarter: int) -> int:
    return (year - BASE_YEAR) * 4 + (quarter - 1)


def period_at(code: str, index: int) -> Period:
    return code, BASE_YEAR + index // 4, f"Q{index % 4 + 1}"


def index_of(period: Period) -> int:
    return quarter_index(period[1], int(period[2][1]))


def period_label(country: str, year: int, quarter: str) -> str:
    return f"{country}-{year}-{quarter}"


def country_name(code: str) -> str:
    known = COUNTRIES.get(code)
    return code if known is None else known[0]


def _country_index(code: str) -> int:
    for ci, known in enumerate(COUNTRIES):
        if known == code:
            return ci
    # Any other code still gets data of its own, the same on every machine.
    return len(COUNTRIES) + zlib.crc32(code.encode("utf-8")) % 1000


def _r4(x: float) -> float:
    # Adding 0.0 turns a rounded -0.0 into 0.0.
    return round(x, 4) + 0.0


def _axis_value(ci: int, q: int, k: int) -> float:
    v = 0.85 * math.sin(0.29 * q * (1 + 0.07 * k) + 1.7 * ci + 0.9 * k) * math.cos(
        0.05 * q + 0.6 * ci - 0.3 * k
    ) + 0.1 * math.sin(1.3 * q + k + ci)
    return _r4(max(-1.0, min(1.0, v)))


def _covered(country: str, year: int, quarter: int, axis: str) -> bool:
    if country == "TR" and axis == "external":
        return year >= 2010
    if country == "ZA" and axis == "labor":
        return year >= 2012
    if country == "JP" and axis == "inflation":
        return year != 2000
    if country == "US" and axis == "risk":
        return not (year == 2008 and quarter >= 3)
    return True


def regime(growth: float | None, inflation: float | None) -> dict[str, Any]:
    g = growth or 0.0
    i = inflation or 0.0
    if g > 0:
        quadrant = "Overheat" if i > 0 else "Recovery"
    else:
        quadrant = "Stagflation" if i > 0 else "Reflation"
    # (1 ± g)(1 ± i) over the four sign pairs sums to 4, so these add up to 1
    # and the classified quadrant always has the highest score.
    scores = {
        name: _r4((1 + sg * g) * (1 + si * i) / 4)
        for name, (sg, si) in _QUADRANT_SIGNS.items()
    }
    return {"quadrant": quadrant, "description": DESCRIPTIONS[quadrant], "scores": scores}


def make_item(period: Period, vector: Mapping[str, float | None] | None = None) -> dict[str, Any]:
    """The vector answer of `period`, from the sample formula; axes named in
    `vector` take the values given there, and the regime follows them."""
    code, year, quarter = period
    ci, q = _country_index(code), index_of(period)
    values: dict[str, float | None] = {
        axis: (_axis_value(ci, q, k) if _covered(code, year, int(quarter[1]), axis) else None)
        for k, axis in enumerate(AXES)
    }
    if vector:
        values.update(vector)
    return {
        "country": code,
        "year": year,
        "quarter": quarter,
        "vector": values,
        "regime": regime(values["growth"], values["inflation"]),
    }


def _fmt(v: float | None) -> str:
    return "n/a" if v is None else f"{v:+.2f}"


def history_entry(item: Mapping[str, Any]) -> dict[str, Any]:
    vector = item["vector"]
    return {
        "period": period_label(item["country"], item["year"], item["quarter"]),
        "quadrant": item["regime"]["quadrant"],
        "growth": vector["growth"],
        "inflation": vector["inflation"],
    }


def briefing(item: Mapping[str, Any], history: list[dict[str, Any]]) -> dict[str, Any]:
    """The briefing of one computed period; `history` holds the entries of
    the country's latest computed periods up to this one, oldest first."""
    code, year, quarter = item["country"], item["year"], item["quarter"]
    name = country_name(code)
    vector, reg = item["vector"], item["regime"]
    return {
        "country": code,
        "name": name,
        "year": year,
        "quarter": quarter,
        "headline": (
            f"{name} {year} {quarter}: {reg['quadrant']} "
            f"(growth {_fmt(vector['growth'])}, inflation {_fmt(vector['inflation'])})"
        ),
        "vector": vector,
        "regime": reg,
        "history": history[-HISTORY:],
        "sources": SOURCES,
    }


def first_index(code: str) -> int | None:
    known = COUNTRIES.get(code)
    return None if known is None else quarter_index(known[1], known[2])


LAST_INDEX = quarter_index(LAST_YEAR, LAST_QUARTER)


def _build() -> tuple[dict[Period, dict[str, Any]], dict[Period, bytes], dict[Period, bytes]]:
    items: dict[Period, dict[str, Any]] = {}
    vector_bodies: dict[Period, bytes] = {}
    briefing_bodies: dict[Period, bytes] = {}
    for code, (_, y0, q0) in COUNTRIES.items():
        history: list[dict[str, Any]] = []
        for q in range(quarter_index(y0, q0), LAST_INDEX + 1):
            key = period_at(code, q)
            item = items[key] = make_item(key)
            vector_bodies[key] = dumps(item)
            history.append(history_entry(item))
            briefing_bodies[key] = dumps(briefing(item, history))
    return items, vector_bodies, briefing_bodies


ITEMS, VECTOR_BODIES, BRIEFING_BODIES = _build()

HEALTH_BODY = dumps(
    {
        "status": "healthy",
        "version": "standin-1.0",
        "countries": sorted(COUNTRIES),
        "latest_period": f"{LAST_YEAR}-Q{LAST_QUARTER}",
        "periods_computed": len(ITEMS),
    }
)

# Closing levels of one plausible trading day: index points, or the price of
# one unit of the first currency in the second.
_TICKERS = (
    ("XU100", "BIST 100", 8796.41, -0.87),
    ("SPX", "S&P 500", 5705.45, -1.86),
    ("DAX", "DAX 40", 19077.54, -0.35),
    ("N225", "Nikkei 225", 39081.25, -0.50),
    ("IBOV", "Ibovespa", 129713.33, -0.46),
    ("J203", "FTSE/JSE All Share", 85214.60, -0.62),
    ("USDTRY", "US dollar / Turkish lira", 34.2652, 0.04),
    ("EURUSD", "Euro / US dollar", 1.0884, 0.25),
)
MARKET_BODY = dumps(
    {
        "as_of": "2024-10-31",
        "tickers": [
            {"symbol": symbol, "name": name, "last": last, "change_pct": change}
            for symbol, name, last, change in _TICKERS
        ],
    }
)
