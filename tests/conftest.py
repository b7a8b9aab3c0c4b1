"""Puts the package tree of the test build first on the import path."""

import os
import sys

_build_path = os.environ.get("CORVESTA_PYTHON_PATH")
if _build_path:
    sys.path.insert(0, _build_path)
