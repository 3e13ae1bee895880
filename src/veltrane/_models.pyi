from dataclasses import dataclass as dataclass, field as field
from typing import Any as Any, Dict as Dict, List as List, Optional as Optional

@dataclass
class MacroVector:
    growth: Optional[float]
    inflation: Optional[float]
    liquidity: Optional[float]
    labor: Optional[float]
    risk: Optional[float]
    external: Optional[float]
    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> MacroVector: ...

@dataclass
class RegimeAnalysis:
    quadrant: str
    description: str
    scores: Dict[str, float] = ...
    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> RegimeAnalysis: ...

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
    def from_dict(cls, d: Dict[str, Any]) -> AnalyticsResult: ...
