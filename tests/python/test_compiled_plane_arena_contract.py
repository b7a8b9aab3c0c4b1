"""The compiled-plane-arena-v1 contract of compiled manifests: the plane-arena
forms of both golden manifests of tests/support/compiled_manifest.py satisfy
it, the plain goldens are told to regenerate, and single changes to the
contract are refused with exactly the kind and text of the first check that
they break (the table lives in tests/support/compiled_manifest.py, shared
with the C++ test that runs it under the sanitizers)."""

import json
import os
from pathlib import Path

import pytest

from tests.support import compiled_manifest as cm
from tests.support.probe_io import session

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(BUILD, "tests", "core", "engine", "validation", "compiled_manifest_probe") if BUILD else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="compiled_manifest_probe not built")


def arena(tmp_path, manifest, command="arena"):
    path = tmp_path / "execution.json"
    path.write_text(json.dumps(manifest))
    out = session(PROBE).run([command, path], timeout=120, check=True).stdout
    report = json.loads(out)
    report.pop("manifest", None)
    return report


@pytest.mark.parametrize("make", [cm.ee_mumu_execution, cm.gg_gg_execution], ids=["ee_mumu", "gg_gg"])
def test_plane_arena_goldens_satisfy_the_contract(tmp_path, make):
    assert arena(tmp_path, cm.plane_arena_execution(make())) == {"ok": True, "arena": True}


def test_goldens_without_the_contract_must_be_regenerated(tmp_path):
    assert arena(tmp_path, cm.ee_mumu_execution()) == {
        "ok": False, "stage": "arena", "kind": "Compatibility",
        "message": "this compiled f64 artifact predates compiled-plane-arena-v1; regenerate it with `pyvorantel "
                   "generate` using the current pyVoranTel build"}


REFUSALS = [pytest.param(jit, mutate, kind, message, validates, id=case)
            for case, jit, mutate, kind, message, validates in cm.plane_arena_contract_refusals()]


@pytest.mark.parametrize("jit_roots,mutate,kind,message,validates", REFUSALS)
def test_contract_refusals(tmp_path, jit_roots, mutate, kind, message, validates):
    """A row that validates reaches the contract after the validation; one
    that does not is refused by the validation and, on its own, by the
    contract."""
    m = cm.plane_arena_contract_refusal_manifest(jit_roots, mutate)
    want = {"ok": False, "stage": "arena", "kind": kind, "message": message}
    if validates:
        assert arena(tmp_path, m) == want
    else:
        assert arena(tmp_path, m)["stage"] == "validate"
        assert arena(tmp_path, m, "contract") == want
