"""Puts the package tree of the test build first on the import path."""

import os
import sys

_build_path = os.environ.get("CORVESTA_PYTHON_PATH")
if _build_path:
    sys.path.insert(0, _build_path)


def pytest_collection_modifyitems(config, items):
    """For pytest-xdist's loadgroup distribution (scripts/test.sh): the tests
    of one file run on one worker, so each module fixture is built once,
    except that each parameter of a parametrized module fixture is a group
    of its own (its instance is built once either way), so a file whose
    cost lies in a few such parameters spreads over the workers."""
    if not config.pluginmanager.hasplugin("xdist"):
        return
    import pytest

    for item in items:
        group = item.nodeid.split("::", 1)[0]
        spec = getattr(item, "callspec", None)
        scopes = getattr(spec, "_arg2scope", {}) if spec is not None else {}
        shared = sorted(name for name, scope in scopes.items()
                        if getattr(scope, "value", scope) in ("module", "package", "session"))
        if shared:
            group += "[" + ",".join(f"{name}={spec.indices[name]}" for name in shared) + "]"
        item.add_marker(pytest.mark.xdist_group(group))
