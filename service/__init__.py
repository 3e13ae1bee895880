"""The stand-in of the service now ships in the package as
``veltrane.testing``; this package only forwards to it, for the scripts
that still import it from here."""

from veltrane.testing import Fault, Received, StandInService
from veltrane.testing import _data as data

__all__ = ["Fault", "Received", "StandInService", "data"]
