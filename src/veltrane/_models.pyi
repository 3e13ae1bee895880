"""
Typed response wrappers. Deliberately thin — these mirror the API's JSON
shape closely rather than inventing new structure, so a change on the
server is easy to trace back to a change here.
"""

# The compiled module's docstrings, signatures and annotation texts are made
# from this stub when the package is built (src/frame/declarations.py).

from dataclasses import dataclass, field
from typing import Any, Self

# The field types are the ones the records declare. The records store what
# the service sent without checking it, so a field holds another type only
# when the service does.

@dataclass
class MacroVector:
    """The 6-axis normalized vector for one (country, year, quarter).
    Each axis is in [-1, +1]; None means that axis had no data coverage
    for this period from any configured source (not a zero/neutral value —
    genuinely missing, and callers should treat it as such)."""

    growth: float | None
    inflation: float | None
    liquidity: float | None
    labor: float | None
    risk: float | None
    external: float | None
    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> Self: ...

@dataclass
class RegimeAnalysis:
    """Growth × Inflation quadrant classification of one period (the
    "Investment Clock" framework): one of "Recovery", "Overheat",
    "Stagflation", "Reflation". It is a deterministic classification by
    the signs of the growth and inflation axes only, not a distance to an
    invented template; the service's own documentation gives the exact
    definition."""

    quadrant: str
    description: str
    scores: dict[str, float] = field(default_factory=dict)
    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> Self: ...

@dataclass
class PeriodAnalysis:
    """One requested period's full result: its vector and regime."""

    period_id: str
    vector: MacroVector
    regime: RegimeAnalysis

@dataclass
class AnalyticsResult:
    """Full response from analytics(). `not_computed` lists any requested
    period keys that had no ingested data yet (see
    VeltraneNotComputedError for the all-periods-missing case, which
    raises instead of returning an empty result)."""

    periods: dict[str, PeriodAnalysis]
    not_computed: list[str]
    deltas: dict[str, dict[str, float | None]]
    stability: float | None
    alerts: list[dict[str, str]]
    raw: dict[str, Any]
    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> Self: ...

# The doctest hook that every module of the package binds.
__test__: dict[str, Any]
