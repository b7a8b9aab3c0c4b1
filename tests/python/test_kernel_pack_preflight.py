"""`_preflight_eager_kernel_pack(manifest_path, payload_root)`: the pack read
and validated as the eager loader does, then its evaluators loaded from the
payload root. When the payload root is the kernel root "model/eager-kernels"
of an artifact, the artifact is opened and verified as a runtime load does,
so that its native library loads only from bytes that match their declared
digest, and the count of loaded evaluators comes back; any other directory
is a bare one, whose native library is refused as unverified code after
validation has passed. The reading, parsing and validation faults come
first."""

import json
import os
import shutil
from pathlib import Path

import pytest

from tests.python.test_eager_derived_parameters import derived_artifact
from tests.support.artifact_builder import qed_eager_runtime_artifact

c = pytest.importorskip("pyvorantel._corvesta")

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
ROW_IMAGES = Path(BUILD, "tests", "jit", "jit_row_image_probe") if BUILD else None


@pytest.fixture(scope="module")
def pack(tmp_path_factory):
    # Two vertex kernels and the model-parameter kernel, with their library.
    root = derived_artifact(tmp_path_factory.mktemp("preflight") / "art")
    return root / "model" / "eager-kernel-pack.json", root / "model" / "eager-kernels"


def test_a_verified_pack_counts_its_kernels_and_its_model_parameter_kernel(pack):
    manifest, payload_root = pack
    kernels = json.loads(manifest.read_text())["kernels"]
    assert [k["contract_kind"] for k in kernels] == ["vertex", "vertex", "model-parameter"]
    for form in (str, Path):
        assert c._preflight_eager_kernel_pack(form(manifest), form(payload_root)) == 3
    assert c._preflight_eager_kernel_pack(str(manifest), str(payload_root) + "/") == 3


def test_a_native_library_outside_a_verified_artifact_is_not_loaded(pack, tmp_path):
    manifest, payload_root = pack
    # The artifact's layout without its artifact.json, and another directory.
    for root in (tmp_path / "model" / "eager-kernels", tmp_path / "elsewhere"):
        shutil.copytree(payload_root, root)
        with pytest.raises(c.ArtifactError) as caught:
            c._preflight_eager_kernel_pack(manifest, root)
        assert str(caught.value) == "evaluator payload qed-kernels.so is not declared by the verified artifact"


def test_a_library_changed_after_it_was_declared_never_runs(tmp_path):
    marker = tmp_path / "loaded"
    root = qed_eager_runtime_artifact(tmp_path / "art", marker=marker).write()
    manifest, payload_root = root / "model" / "eager-kernel-pack.json", root / "model" / "eager-kernels"
    assert c._preflight_eager_kernel_pack(manifest, payload_root) == 2
    assert marker.exists()  # a verified library is loaded: its constructor ran
    marker.unlink()
    library = payload_root / "qed-kernels.so"
    data = bytearray(library.read_bytes())
    data[100] ^= 1  # same size, another digest
    library.write_bytes(bytes(data))
    with pytest.raises(c.ArtifactError) as caught:
        c._preflight_eager_kernel_pack(manifest, payload_root)
    assert str(caught.value).startswith('payload "model/eager-kernels/qed-kernels.so" sha256 mismatch: expected ')
    assert not marker.exists()


def test_the_artifact_beside_the_payload_root_is_verified_first(pack, tmp_path):
    manifest, payload_root = pack
    artifact = tmp_path / "art"
    shutil.copytree(payload_root.parents[1], artifact)
    (artifact / "artifact.json").write_text("{", encoding="utf-8")
    with pytest.raises(c.ArtifactError) as caught:
        c._preflight_eager_kernel_pack(manifest, artifact / "model" / "eager-kernels")
    assert str(caught.value).startswith(f"could not parse artifact manifest {artifact / 'artifact.json'} as JSON: ")


@pytest.mark.skipif(ROW_IMAGES is None or not ROW_IMAGES.exists(), reason="jit_row_image_probe not built")
def test_a_jit_pack_loads_its_row_evaluators(tmp_path):
    """Each JIT kernel's row evaluator is a row application (its plane
    application is the direct table's): both vertex kernels load. An image
    compiled for the plane arena in the row evaluator's place is refused."""
    root = qed_eager_runtime_artifact(tmp_path / "rows", backend="jit", row_image_probe=ROW_IMAGES).write()
    manifest, payload_root = root / "model" / "eager-kernel-pack.json", root / "model" / "eager-kernels"
    assert c._preflight_eager_kernel_pack(manifest, payload_root) == 2
    planes = qed_eager_runtime_artifact(tmp_path / "planes", backend="jit").write()
    with pytest.raises(c.CompatibilityError) as caught:
        c._preflight_eager_kernel_pack(planes / "model" / "eager-kernel-pack.json", planes / "model" / "eager-kernels")
    assert str(caught.value).endswith("is compiled for the plane arena and cannot run as a row evaluator")


def test_reading_parsing_and_validation_faults_come_first(pack, tmp_path):
    manifest, payload_root = pack
    missing = tmp_path / "absent.json"
    with pytest.raises(c.ArtifactError) as caught:
        c._preflight_eager_kernel_pack(missing, payload_root)
    assert str(caught.value) == f"could not read prepared kernel pack {missing}: No such file or directory"
    # A directory opens like a file and fails on its first read: the same
    # error value, never an exception escaping the reader.
    with pytest.raises(c.ArtifactError) as caught:
        c._preflight_eager_kernel_pack(tmp_path, payload_root)
    assert str(caught.value) == f"could not read prepared kernel pack {tmp_path}: Is a directory"

    trailing = tmp_path / "trailing.json"
    trailing.write_text(manifest.read_text() + " x")
    with pytest.raises(c.ArtifactError) as caught:
        c._preflight_eager_kernel_pack(trailing, payload_root)
    assert str(caught.value).startswith(f"could not parse prepared kernel pack {trailing}: trailing characters at line ")

    document = json.loads(manifest.read_text())
    document["kernels"][1]["kernel_id"] = document["kernels"][0]["kernel_id"]
    duplicate = tmp_path / "duplicate.json"
    duplicate.write_text(json.dumps(document))
    with pytest.raises(c.ArtifactError) as caught:
        c._preflight_eager_kernel_pack(duplicate, payload_root)
    assert str(caught.value) == "prepared kernel pack repeats kernel id 0"


@pytest.mark.parametrize("arguments,name", [
    ((b"pack.json", "root"), "manifest_path"),
    (("pack.json", b"root"), "payload_root"),
    ((1, "root"), None),
])
def test_paths_must_be_str_paths(arguments, name):
    with pytest.raises(TypeError) as caught:
        c._preflight_eager_kernel_pack(*arguments)
    if name is not None:
        assert str(caught.value) == f"{name} must be a str path"
