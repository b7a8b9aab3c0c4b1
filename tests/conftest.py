"""Puts the checkout (for `tests.support`) and the package tree of the test
build first on the import path, spaces out the cyclic garbage collector's passes and makes each test's
temporary folder without a scan of the folders made before it."""

import gc
import os
import re
import sys

import pytest

_build_path = os.environ.get("CORVESTA_PYTHON_PATH")
if _build_path:
    sys.path.insert(0, _build_path)
# The source package finds the built native module through its extended
# path, so the checkout may come first.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The tests allocate millions of short-lived rows beside the long-lived
# collected items and module fixtures: at the default thresholds the
# collector walks every live object again and again. Rarer passes find the
# same cycles, later (docs/developing.md). Set on import, for every worker.
gc.set_threshold(100_000, 20, 10)


# The next number of each folder name tmp_path gave out in this process.
_TMP_NUMBERS: dict = {}


@pytest.fixture
def tmp_path(request, tmp_path_factory):
    """The test's own new folder, named as pytest's tmp_path names it (the
    test's name, its first 30 characters, then a number) in the process's
    base temporary folder, every folder kept. pytest finds the next number
    by reading the whole base folder, which grows with every test the
    worker ran; each process has a base folder of its own, so counting the
    names it gave out finds the same numbers. A folder there already (made
    by tmp_path_factory) is stepped over."""
    name = re.sub(r"[\W]", "_", request.node.name)[:30]
    base = tmp_path_factory.getbasetemp()
    while True:
        number = _TMP_NUMBERS.get(name, 0)
        _TMP_NUMBERS[name] = number + 1
        path = base / f"{name}{number}"
        try:
            path.mkdir(mode=0o700)
        except FileExistsError:
            continue
        return path


def pytest_configure(config):
    """The folder the run's processes share their costliest lowered
    artifacts through (tests/support/recurrence/artifact.py): beside the
    workers' own folders in the base temporary folder the run was given,
    which pytest empties when the run starts, so that no run reads another's
    (nor an engine it was not built by). Set by the run's first process; its
    workers inherit it. Without --basetemp each process keeps its own."""
    if hasattr(config, "workerinput"):
        return
    basetemp = config.getoption("basetemp", None)
    if basetemp:
        os.environ["CORVESTA_LOWERED_CACHE"] = os.path.join(os.path.abspath(basetemp), "lowered-artifacts")
    else:
        os.environ.pop("CORVESTA_LOWERED_CACHE", None)


def _shared_fixtures(item):
    """The names of the module-, package- and session-scoped fixtures of the
    test tree that `item` uses (autouse ones included; pytest's own, such as
    the factory of temporary folders, have no base id and cost nothing)."""
    info = getattr(item, "_fixtureinfo", None)
    definitions = getattr(info, "name2fixturedefs", {}) if info is not None else {}
    shared = set()
    for name in getattr(item, "fixturenames", ()):
        defs = definitions.get(name)
        if defs and getattr(defs[-1], "baseid", "") and \
                getattr(defs[-1], "scope", "function") in ("module", "package", "session"):
            shared.add(name)
    return shared


def pytest_collection_modifyitems(config, items):
    """For pytest-xdist's loadgroup distribution (scripts/test.sh): the tests
    of one file that use a module fixture run on one worker, so each module
    fixture is built once, except that each parameter of a parametrized
    module fixture is a group of its own (its instance is built once either
    way), so a file whose cost lies in a few such parameters spreads over
    the workers. A test that shares no fixture beyond its own is a group of
    its own: the costly tests of one file (no fixture between them) then
    run side by side instead of one after another on one worker."""
    if not config.pluginmanager.hasplugin("xdist"):
        return

    for item in items:
        names = _shared_fixtures(item)
        if not names:
            continue
        group = item.nodeid.split("::", 1)[0]
        spec = getattr(item, "callspec", None)
        scopes = getattr(spec, "_arg2scope", {}) if spec is not None else {}
        shared = sorted(name for name, scope in scopes.items()
                        if getattr(scope, "value", scope) in ("module", "package", "session"))
        if shared:
            group += "[" + ",".join(f"{name}={spec.indices[name]}" for name in shared) + "]"
        item.add_marker(pytest.mark.xdist_group(group))
