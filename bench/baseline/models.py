"""Result records built from the service's JSON bodies."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

from .errors import _check_exact

_VECTOR_FIELDS = ("growth", "inflation", "liquidity", "labor", "risk", "external")


@dataclass
class MacroVector:
    growth: Optional[float]
    inflation: Optional[float]
    liquidity: Optional[float]
    labor: Optional[float]
    risk: Optional[float]
    external: Optional[float]

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> MacroVector:
        _check_exact(d, dict, "d")
        # Dimensions the service could not compute are absent; keep them as None.
        return cls(**{name: d.get(name) for name in _VECTOR_FIELDS})


@dataclass
class RegimeAnalysis:
    quadrant: str
    description: str
    scores: Dict[str, float] = field(default_factory=dict)

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> RegimeAnalysis:
        _check_exact(d, dict, "d")
        # Older responses name the quadrant "top_regime".
        quadrant = d.get("quadrant") or d.get("top_regime", "")
        description = d.get("description", "")
        scores = d.get("scores", {})
        return cls(quadrant=quadrant, description=description, scores=scores)


@dataclass
class PeriodAnalysis:
    period_id: str
    vector: MacroVector
    regime: RegimeAnalysis


@dataclass
class AnalyticsResult:
    periods: Dict[str, PeriodAnalysis]
    not_computed: List[str]
    deltas: Dict[str, Dict[str, Optional[float]]]
    stability: Optional[float]
    alerts: List[Dict[str, str]]
    raw: Dict[str, Any]

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> AnalyticsResult:
        _check_exact(d, dict, "d")
        periods = {}
        for key, vec in d.get("vectors", {}).items():
            regime = d.get("regimes", {}).get(key, {})
            periods[key] = PeriodAnalysis(
                period_id=key,
                vector=MacroVector.from_dict(vec),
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
