"""Python client for the Veltrane macro-economic analytics service.

Importing the package loads none of its compiled modules; the names below
are resolved on first use, so ``import veltrane._errors`` stays as light as
it is meant to be.
"""

__version__ = "0.1.0"

_ORIGINS = {
    "VeltraneClient": "_client",
    "DEFAULT_BASE_URL": "_client",
    "DEFAULT_TIMEOUT": "_client",
    "Period": "_client",
    "VeltraneError": "_errors",
    "VeltraneAPIError": "_errors",
    "VeltraneAuthError": "_errors",
    "VeltraneRateLimitError": "_errors",
    "VeltraneNotComputedError": "_errors",
    "MacroVector": "_models",
    "RegimeAnalysis": "_models",
    "PeriodAnalysis": "_models",
    "AnalyticsResult": "_models",
}

__all__ = [*_ORIGINS, "__version__"]


def _load(origin: str) -> object:
    # Plain import statements, each compiled module beside the modules that
    # it imports as it initialises: a freezer (PyInstaller, Nuitka,
    # cx_Freeze) reads them here and bundles them all, which it cannot read
    # from the compiled modules themselves, and a name built at run time it
    # could not follow at all.
    if origin == "_client":
        import time  # noqa: F401 - loaded by _client as it starts
        import typing

        import requests  # noqa: F401

        from . import _client as module  # which imports _errors and _models
    elif origin == "_models":
        import dataclasses  # noqa: F401 - loaded by _models as it starts
        import typing  # noqa: F401

        from . import _models as module
    else:
        from . import _errors as module
    return module


def __getattr__(name: str) -> object:
    origin = _ORIGINS.get(name)
    if origin is None:
        raise AttributeError(f"module 'veltrane' has no attribute {name!r}")
    value = getattr(_load(origin), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    # A name that has been used sits in both; list it once.
    return sorted({*globals(), *_ORIGINS})
