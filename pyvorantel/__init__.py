"""pyvorantel: scattering amplitudes evaluated by the native corvesta engine."""

from . import _corvesta

__all__ = ["_corvesta"]
__version__ = _corvesta.package_version()
