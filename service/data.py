"""Deterministic sample data for the stand-in, built once at import.

Every axis value is a closed-form mix of sines and cosines of the country
index and the quarter index, so two runs (and two machines) always agree.
Coverage gaps are fixed rules, not random:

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
SOURCES = [
    "Stand-in national accounts",
    "Stand-in central bank statistics",
    "Stand-in labour force survey",
    "Stand-in balance of payments",
]


def dumps(obj) -> bytes:
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def quarter_index(year: int, quarter: int) -> int:
    return (year - BASE_YEAR) * 4 + (quarter - 1)


def period_label(country: str, year: int, quarter: str) -> str:
    return f"{country}-{year}-{quarter}"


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


def regime(growth: float | None, inflation: float | None) -> dict:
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


def _fmt(v: float | None) -> str:
    return "n/a" if v is None else f"{v:+.2f}"


def _build():
    items: dict[tuple[str, int, str], dict] = {}
    vector_bodies: dict[tuple[str, int, str], bytes] = {}
    briefing_bodies: dict[tuple[str, int, str], bytes] = {}
    last_q = quarter_index(LAST_YEAR, LAST_QUARTER)
    for ci, (code, (name, y0, q0)) in enumerate(COUNTRIES.items()):
        history: list[dict] = []
        for q in range(quarter_index(y0, q0), last_q + 1):
            year, quarter = BASE_YEAR + q // 4, q % 4 + 1
            qname = f"Q{quarter}"
            vector = {
                axis: (_axis_value(ci, q, k) if _covered(code, year, quarter, axis) else None)
                for k, axis in enumerate(AXES)
            }
            reg = regime(vector["growth"], vector["inflation"])
            item = {"country": code, "year": year, "quarter": qname, "vector": vector, "regime": reg}
            key = (code, year, qname)
            items[key] = item
            vector_bodies[key] = dumps(item)
            history.append(
                {
                    "period": period_label(code, year, qname),
                    "quadrant": reg["quadrant"],
                    "growth": vector["growth"],
                    "inflation": vector["inflation"],
                }
            )
            briefing = {
                "country": code,
                "name": name,
                "year": year,
                "quarter": qname,
                "headline": (
                    f"{name} {year} {qname}: {reg['quadrant']} "
                    f"(growth {_fmt(vector['growth'])}, inflation {_fmt(vector['inflation'])})"
                ),
                "vector": vector,
                "regime": reg,
                "history": history[-8:],
                "sources": SOURCES,
            }
            briefing_bodies[key] = dumps(briefing)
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

_TICKERS = (
    ("XU100", "BIST 100"),
    ("SPX", "S&P 500"),
    ("DAX", "DAX 40"),
    ("N225", "Nikkei 225"),
    ("IBOV", "Ibovespa"),
    ("J203", "FTSE/JSE All Share"),
    ("USDTRY", "US dollar / Turkish lira"),
    ("EURUSD", "Euro / US dollar"),
)
MARKET_BODY = dumps(
    {
        "as_of": "2025-09-30",
        "tickers": [
            {
                "symbol": sym,
                "name": name,
                "last": round(1000 * (1.5 + math.sin(3.1 * n + 0.4)) * (1 + n % 3), 2),
                "change_pct": round(2.5 * math.sin(1.7 * n + 0.9), 2) + 0.0,
            }
            for n, (sym, name) in enumerate(_TICKERS)
        ],
    }
)
