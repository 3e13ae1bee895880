"""The package's behaviour stated once, in plain Python.

A careful pure-Python SDK of the same shape as ``veltrane``: the same
docstrings and annotation texts, argument checks and messages, defaults,
reading rules of the records and request pipeline. The tests and the fuzz
targets use it as their oracle, and the benchmarks as their baseline
contender, so that the ratios measure the cost of the language and nothing
else. ``binding`` states how the compiled functions bind their arguments,
where their rules differ from the interpreter's own.
"""

from .client import DEFAULT_BASE_URL, DEFAULT_TIMEOUT, Period, VeltraneClient
from .errors import (
    VeltraneAPIError,
    VeltraneAuthError,
    VeltraneError,
    VeltraneNotComputedError,
    VeltraneRateLimitError,
)
from .models import AnalyticsResult, MacroVector, PeriodAnalysis, RegimeAnalysis

__all__ = [
    "DEFAULT_BASE_URL",
    "DEFAULT_TIMEOUT",
    "Period",
    "VeltraneClient",
    "VeltraneError",
    "VeltraneAPIError",
    "VeltraneAuthError",
    "VeltraneRateLimitError",
    "VeltraneNotComputedError",
    "MacroVector",
    "RegimeAnalysis",
    "PeriodAnalysis",
    "AnalyticsResult",
]
