"""Pure-Python counterpart of ``veltrane``, used as the benchmark baseline.

Behaviour matches the compiled package; only the implementation language
differs, so benchmark ratios measure the cost of the C++ port and nothing else.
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
