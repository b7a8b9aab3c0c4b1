"""pyvorantel: scattering amplitudes evaluated by the native corvesta engine."""

import pkgutil

# Let a built tree elsewhere on sys.path supply the native module: a source
# checkout that shadows the build directory then still finds _corvesta.
__path__ = pkgutil.extend_path(__path__, __name__)

from . import _corvesta  # noqa: E402

__all__ = ["_corvesta"]
__version__ = _corvesta.package_version()
