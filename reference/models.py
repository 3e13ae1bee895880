"""
Typed response wrappers. Deliberately thin \u2014 these mirror the API's JSON
shape closely rather than inventing new structure, so a change on the
server is easy to trace back to a change here.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass, field
from itertools import islice
from typing import Any, Dict, List, Optional

from .checks import check_exact

AXES = ("growth", "inflation", "liquidity", "labor", "risk", "external")

# The multi-line class texts are set rather than written as docstrings: from
# 3.13 the compiler strips the indentation of a docstring, and these keep
# theirs.


@dataclass
class MacroVector:
    __doc__ = (
        "The 6-axis normalized vector for one (country, year, quarter).\n"
        "    Each axis is in [-1, +1]; None means that axis had no data coverage\n"
        "    for this period from any configured source (not a zero/neutral value \u2014\n"
        "    genuinely missing, and callers should treat it as such)."
    )

    growth: Optional[float]
    inflation: Optional[float]
    liquidity: Optional[float]
    labor: Optional[float]
    risk: Optional[float]
    external: Optional[float]

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "MacroVector":
        check_exact(d, dict, "d")
        # An axis without data is absent or null; both give None, and values
        # are taken as sent (an int stays an int).
        return cls(**{name: d.get(name) for name in AXES})


@dataclass
class RegimeAnalysis:
    __doc__ = (
        "Growth \u00d7 Inflation quadrant classification of one period (the\n"
        '    "Investment Clock" framework): one of "Recovery", "Overheat",\n'
        '    "Stagflation", "Reflation". It is a deterministic classification by\n'
        "    the signs of the growth and inflation axes only, not a distance to an\n"
        "    invented template; the service's own documentation gives the exact\n"
        "    definition."
    )

    quadrant: str
    description: str
    scores: Dict[str, float] = field(default_factory=dict)

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "RegimeAnalysis":
        check_exact(d, dict, "d")
        # Older responses name the quadrant "top_regime"; a false "quadrant"
        # gives way to it, taken as it is.
        quadrant = d.get("quadrant")
        if not quadrant:
            quadrant = d.get("top_regime", "")
        description = d.get("description", "")
        scores = d.get("scores", {})
        return cls(quadrant=quadrant, description=description, scores=scores)


@dataclass
class PeriodAnalysis:
    """One requested period's full result: its vector and regime."""

    period_id: str
    vector: MacroVector
    regime: RegimeAnalysis


def _pair(element: Iterable[Any]) -> list[Any]:
    """The key and vector object of one element of a vectors object's
    items(): exactly two values, looked for up to the third."""
    found = list(islice(iter(element), 3))
    if len(found) > 2:
        raise ValueError("too many values to unpack (expected 2)")
    if len(found) < 2:
        raise ValueError(f"need more than {len(found)} value{'' if len(found) == 1 else 's'} to unpack")
    return found


@dataclass
class AnalyticsResult:
    __doc__ = (
        "Full response from analytics(). `not_computed` lists any requested\n"
        "    period keys that had no ingested data yet (see\n"
        "    VeltraneNotComputedError for the all-periods-missing case, which\n"
        "    raises instead of returning an empty result)."
    )

    periods: Dict[str, PeriodAnalysis]
    not_computed: List[str]
    deltas: Dict[str, Dict[str, Optional[float]]]
    stability: Optional[float]
    alerts: List[Dict[str, str]]
    raw: Dict[str, Any]

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "AnalyticsResult":
        check_exact(d, dict, "d")
        vectors = d.get("vectors", {})
        if type(vectors) is dict:
            entries: Iterable[Any] = vectors.items()
        else:
            entries = map(_pair, vectors.items())
        periods = {}
        for key, vector in entries:
            # Looked up afresh for every period; the entries are always built
            # with the module's own records, whatever `cls` is.
            regime = d.get("regimes", {}).get(key, {})
            periods[key] = PeriodAnalysis(
                period_id=key,
                vector=MacroVector.from_dict(vector),
                regime=RegimeAnalysis.from_dict(regime),
            )
        return cls(
            periods=periods,
            not_computed=d.get("not_computed", []),
            deltas=d.get("deltas", {}),
            stability=d.get("stability"),
            alerts=d.get("alerts", []),
            raw=d,
        )
