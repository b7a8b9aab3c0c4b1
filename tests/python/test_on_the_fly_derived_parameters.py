"""A derived model parameter of an on-the-fly runtime: the pack's
model-parameter kernel, a JIT row application read through the artifact's
inventory, derives the QED charge "ee" of e+ e- -> mu+ mu- from "aEW"
(ee = 0.31 aEW) at load and after every update, so the totals are the
textbook e^4 (1 + cos^2 theta) at the derived charge. A kernel image that
no longer matches what the artifact declares, or that is not a row
application, is refused at load with the exact message, before any code is
built from it."""

import hashlib
import os
import shutil
from pathlib import Path

import numpy as np
import pytest

from tests.python.test_on_the_fly_load import PROBE, load
from tests.support import on_the_fly_artifact as oa
from tests.support.artifact_builder import SymbolicaListing
from tests.support.recurrence import berends_giele as bg

c = pytest.importorskip("pyvorantel._corvesta")

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
ROW_IMAGES = Path(BUILD, "tests", "jit", "jit_row_image_probe") if BUILD else None
pytestmark = pytest.mark.skipif(not all(p is not None and p.exists() for p in (ROW_IMAGES, PROBE)),
                                reason="jit_row_image_probe or runtime_load_probe is not built")

SCALE = 0.31  # ee = SCALE * aEW


def derivation():
    s = SymbolicaListing()
    s.out(0, s.mul(s.const(SCALE), s.param(0)))
    return ["aEW"], "ee", f"{SCALE!r}*aEW", s.text()


def derived_artifact(root):
    return oa.ee_mumu_artifact(root, derivation=derivation(), row_image_probe=ROW_IMAGES)


@pytest.fixture(scope="module")
def derived(tmp_path_factory):
    built = derived_artifact(tmp_path_factory.mktemp("derived") / "art")
    return built, built.write()


def cos_theta(p):
    """Between the incoming electron (slot 1) and the outgoing muon (slot 3)."""
    return np.sum(p[:, 1, 1:] * p[:, 3, 1:], axis=1) / (p[:, 1, 0] * p[:, 3, 0])


def test_the_charge_follows_the_parameter_it_is_derived_from(derived):
    _, root = derived
    p = bg.physical_points(np.random.default_rng(61), 500.0, 2, 200)
    runtime = c.Runtime(str(root))
    for alpha in (1.0, 2.0, 0.25):
        if alpha != 1.0:
            runtime.set_model_parameter("aEW", alpha)
        values = np.asarray(runtime.evaluate(p))
        expected = bg.ee_mumu_averaged(cos_theta(p), SCALE * alpha)
        assert np.max(np.abs(values / expected - 1)) < 1e-12, alpha
    fresh = c.Runtime(str(root), model_parameters={"aEW": 0.25})
    assert np.array_equal(np.asarray(fresh.evaluate(p)), values)


def _changed_byte(root, path):
    data = bytearray((root / path).read_bytes())
    data[len(data) // 2] ^= 0x01
    (root / path).write_bytes(bytes(data))


def _appended_byte(root, path):
    (root / path).write_bytes((root / path).read_bytes() + b"\0")


# Edits of a copy of the written artifact: the inventory still declares the
# image as it was generated.
ON_DISK = [
    ("one-byte-changed", _changed_byte, "Integrity",
     lambda path, declared, found: f'payload "{path}" sha256 mismatch: expected {declared}, found {found}'),
    ("one-byte-appended", _appended_byte, "Integrity",
     lambda path, declared, found: f'payload "{path}" has size {found}, expected {declared}'),
]


@pytest.mark.parametrize("edit, kind, message", [r[1:] for r in ON_DISK], ids=[r[0] for r in ON_DISK])
def test_a_kernel_image_changed_after_it_was_declared_is_refused(derived, tmp_path, edit, kind, message):
    built, root = derived
    path = built.paths["derivation"]
    copy = tmp_path / "copy"
    shutil.copytree(root, copy)
    edit(copy, path)
    data = (copy / path).read_bytes()
    declared = built.builder.payload(path)
    if edit is _changed_byte:
        expected = message(path, declared["sha256"], hashlib.sha256(data).hexdigest())
    else:
        expected = message(path, declared["size_bytes"], len(data))
    assert load(copy) == (kind, expected)


def _undeclared(built):
    path = built.paths["derivation"]
    built.builder.payloads = [p for p in built.builder.payloads if p["path"] != path]
    return (f"evaluator payload {path} is not declared by the verified artifact",)


def _plane_image(built):
    # The kernel's listing compiled for the plane arena, declared in the
    # row application's place with its own digest.
    plane = c._compile_tarnex_plane_application_v2(derivation()[3], 1, 1, 2, False)
    built.builder.replace_payload(built.paths["derivation"], bytes(plane))
    return ("TarnEx application {} is compiled for the plane arena and cannot run as a row evaluator",)


# Edits of the generated artifact before it is written.
DECLARED = [
    ("undeclared", _undeclared, "Security"),
    ("plane-image-in-its-place", _plane_image, "Compatibility"),
]


@pytest.mark.parametrize("edit, kind", [r[1:] for r in DECLARED], ids=[r[0] for r in DECLARED])
def test_a_kernel_image_that_is_not_the_declared_row_application_is_refused(tmp_path, edit, kind):
    built = derived_artifact(tmp_path / "art")
    (message,) = edit(built)
    root = built.write()
    assert load(root) == (kind, message.format(root / built.paths["derivation"]))
