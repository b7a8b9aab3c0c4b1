"""Refusals of the eager kernel pack read by `Runtime(artifact)`: a declared
pack whose text is not a pack document is refused with the reader's message
behind the pack's path, before any kernel library is loaded."""

import pytest

from tests.support.artifact_builder import (EAGER_KERNEL_PACK_PATH, qed_eager_runtime_artifact)

c = pytest.importorskip("pyvorantel._corvesta")


def test_an_unparsable_pack_names_its_path_and_runs_no_kernel_code(tmp_path):
    marker = tmp_path / "loaded.marker"
    builder = qed_eager_runtime_artifact(tmp_path / "art", marker=marker)
    builder.payloads = [p for p in builder.payloads if p["path"] != EAGER_KERNEL_PACK_PATH]
    builder.add_payload(EAGER_KERNEL_PACK_PATH, b'{"schema_version": ', role="evaluator-manifest")
    root = builder.write()
    with pytest.raises(c.ArtifactError) as caught:
        c.Runtime(str(root))
    # The path as it is, then the reader's own message.
    assert str(caught.value).startswith(f"could not parse prepared kernel pack {EAGER_KERNEL_PACK_PATH}: "), \
        str(caught.value)
    assert not marker.exists()
