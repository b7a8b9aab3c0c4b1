"""Every path argument of the module goes through one conversion: a path that
holds a NUL byte is refused with a ValueError naming the argument, before
anything on disk is read or written. The system calls would otherwise take
the path cut at its NUL, another file than the one named: each case below
cuts to a file or directory that exists or can be created, so the old
conversion wrote, read or loaded it and reported success."""

import os
from pathlib import Path

import pytest

from tests.python.test_eager_derived_parameters import derived_artifact
from tests.support.artifact_builder import qed_eager_runtime_artifact
from tests.support.eager_input import ee_to_mumu
from tests.support.recurrence import direct_templates as dt
from tests.support.recurrence import lowering
from tests.support.recurrence import processes
from tests.support.recurrence import template_input as ti

c = pytest.importorskip("pyvorantel._corvesta")

CUT = "\0.other"


@pytest.fixture(scope="module")
def qed(tmp_path_factory):
    return qed_eager_runtime_artifact(tmp_path_factory.mktemp("qed") / "art").write()


@pytest.fixture(scope="module")
def pack(tmp_path_factory):
    root = derived_artifact(tmp_path_factory.mktemp("preflight") / "art")
    return str(root / "model" / "eager-kernel-pack.json"), str(root / "model" / "eager-kernels")


def lower_recurrence(destination, **options):
    process = processes.gluons(4)
    templates = ti.template_rows("qcd").build()
    return c._lower_recurrence_direct_v2(
        process.builder_rows().build(), templates, dt.canonical(dt.model_catalog("qcd")),
        templates.prepared_kernel_pack_digest, lowering.SCHEDULE, destination, **{**lowering.OPTIONS, **options})


# (name, argument, call): the call is given the artifact, the pack, the
# scratch directory and the path with its NUL. An argument of None marks an
# artifact root, refused by artifact discovery.
CASES = [
    ("eager destination", "destination",
     lambda art, pack, tmp, cut: c._lower_eager_runtime_v1(ee_to_mumu().build(), str(tmp / "e.qelbin") + cut)),
    ("recurrence destination", "destination",
     lambda art, pack, tmp, cut: lower_recurrence(str(tmp / "r.qelbin") + cut)),
    ("recurrence dispatch destination", "helicity_dispatch_destination",
     lambda art, pack, tmp, cut: lower_recurrence(str(tmp / "r.qelbin"),
                                                  helicity_dispatch_destination=str(tmp / "d.qelbin") + cut)),
    ("preflight manifest", "manifest_path",
     lambda art, pack, tmp, cut: c._preflight_eager_kernel_pack(pack[0] + cut, pack[1])),
    ("preflight payload root", "payload_root",
     lambda art, pack, tmp, cut: c._preflight_eager_kernel_pack(pack[0], pack[1] + cut)),
    ("runtime artifact", None, lambda art, pack, tmp, cut: c.Runtime(str(art) + cut)),
    ("runtime artifact path-like", None, lambda art, pack, tmp, cut: c.Runtime(Path(str(art) + cut))),
    ("save", "path", lambda art, pack, tmp, cut: c.Runtime(art).save(str(tmp / "cache") + cut)),
    ("load_cache", "path", lambda art, pack, tmp, cut: c.Runtime(art).load_cache(str(tmp / "cache") + cut)),
    ("reduction groups", None,
     lambda art, pack, tmp, cut: c._load_eager_reduction_groups_v1(str(art) + cut, "ee_mumu")),
    ("exact sections bytes root", None,
     lambda art, pack, tmp, cut: c._load_eager_exact_sections_v1(os.fsencode(str(art) + cut), "ee_mumu")),
    ("recurrence exact sections", None,
     lambda art, pack, tmp, cut: c._load_recurrence_exact_sections_v1(str(art) + cut, "ee_mumu")),
]


@pytest.mark.parametrize("label,argument,call", CASES, ids=[case[0] for case in CASES])
def test_a_nul_byte_in_a_path_argument_is_refused_before_the_file_system(label, argument, call, qed, pack,
                                                                          tmp_path):
    if argument is None:
        with pytest.raises(c.ArtifactError) as raised:
            call(qed, pack, tmp_path, CUT)
        assert str(raised.value).startswith("could not inspect artifact path ")
        assert str(raised.value).endswith(": file name contained an unexpected NUL byte")
    else:
        with pytest.raises(ValueError) as raised:
            call(qed, pack, tmp_path, CUT)
        assert str(raised.value) == f"{argument} contains a NUL byte"
    assert list(tmp_path.iterdir()) == []


def test_the_path_cut_at_the_nul_is_a_working_argument(qed, pack, tmp_path):
    # The cut paths above name what works, so only the NUL is refused.
    assert c._preflight_eager_kernel_pack(*pack) > 0
    c._lower_eager_runtime_v1(ee_to_mumu().build(), str(tmp_path / "e.qelbin"))
    lower_recurrence(str(tmp_path / "r.qelbin"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["e.qelbin", "r.qelbin"]
    assert c._load_eager_reduction_groups_v1(str(qed), "ee_mumu")
