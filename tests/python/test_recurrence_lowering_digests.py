"""The lowered plans of a few processes in every layout (topology replay,
contracted colour, all-flow union with its helicity dispatch) and the eager
lowering of leading-colour gluon scattering are pinned by the SHA-256 of
their bytes, recorded before the construction and the eager lowering were
made faster: a change of speed must not move a single byte of a plan."""

import hashlib
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

import pyvorantel._corvesta as c  # noqa: E402
from tests.support.eager_input import gluons_lc, uu_to_gg  # noqa: E402
from tests.support.recurrence import artifact, direct_templates, processes  # noqa: E402

PROCESSES = {"gg-ggg": (lambda: processes.gluons(5), "qcd"), "gg-gggg": (lambda: processes.gluons(6), "qcd"),
             "gg-ttbarg": (lambda: processes.gg_ttbar(1), "qcd-top")}

# (process, layout): (SHA-256 of the container, of the helicity dispatch or None)
RECURRENCE = {
    ("gg-ggg", "replay"): ("1eff8448e939be2a2ad593ea66b54b1653296c13a2017e8c592bd3b405acea50", None),
    ("gg-ggg", "full"): ("38f11ff9679cfc32ab8e54bee7274a67272e4da9558840bb02fb5c3a2134cdbe", None),
    ("gg-ggg", "union"): ("f883b16f5212a8f5cab27c2e0a2310351ae3263f30c016bc5614519a324206d6",
                          "8b2e57966c232a52a4bc87b8b4740f121eb108b9ca8e34bf3d40e6f1a0fa375f"),
    ("gg-gggg", "replay"): ("fa0077c71f05bacdf287ac0fc22d0063506e3a41385a0eda700866f47d9465d1", None),
    ("gg-gggg", "full"): ("1a526dbc31bc7958a788a2521fdd9e925094fe37318d378e65f989f44aa48041", None),
    ("gg-gggg", "union"): ("d32385a4cf6af5fbfaa7a517a7b9f605379a1f0bfc3a19bc38848695e206912d",
                           "1b02a41ea196c247e4a46c3ed4722294c71bedebe34d663b5224b530a5e32a81"),
    ("gg-ttbarg", "replay"): ("3cea66a170c90f88024a2a9dfb305c1557390b896386122ba6057b5643230464", None),
    ("gg-ttbarg", "full"): ("2ac192e2486665246a23f7b82dd68cd28251a1eeeb3c5f5aec6ecbc70679407c", None),
    ("gg-ttbarg", "union"): ("546bb162362e728cb57dcdd366cfe5a0815a2927f877b483427e3ef657bb2617",
                             "13ef043db1e742b508c6aac2358095f6a9a4941261e4be4c5c5e7d1c04d04faf"),
}

WORK = "pyvorantel-eager-selector-work-v1"
# name: (SHA-256 of the container, the selector-work census in its order)
EAGER = {
    "gg-gg": ("6979ad09a92065f5480bbac5bf5bf709a9f6ce84aeb16b7a883017d4256e55bf",
              (WORK, 6, 32, 48, 48, 16, 32, 42, 42, 128, 264, 264)),
    "gg-ggg": ("a2a6da995d23c6fc0353a5e6dcdab663c7a06a9ff7c974eee8ce7caddd5525e0",
               (WORK, 24, 82, 232, 232, 32, 138, 416, 416, 1098, 4544, 4544)),
    "gg-gggg": ("3f4d4332b1c16e44c4dde2b48f5bd4ca7d9da09aca772bbffd50537a5de92cdb",
                (WORK, 120, 188, 816, 816, 64, 702, 3530, 3530, 11092, 71240, 71240)),
    "uubar-gg": ("bffbddb0229ad11914650fd26e8a174e6cfd037f164ed130feca30409b884c91",
                 (WORK, 2, 32, 40, 40, 16, 14, 8, 8, 56, 80, 80)),
}


def lowered_digests(process: str, layout: str):
    make, model = PROCESSES[process]
    options = {**artifact.OPTIONS, "color_accuracy": "full" if layout == "full" else "lc"}
    with tempfile.TemporaryDirectory() as directory:
        *_, result, container = artifact.lower_to_file(make(), model, options, direct_templates.model_catalog(model),
                                                       directory, layout=layout)
        dispatch = result["helicity_dispatch_bytes"]
        return (artifact.file_sha256(container),
                hashlib.sha256(dispatch).hexdigest() if dispatch is not None else None)


@pytest.mark.parametrize("process,layout", sorted(RECURRENCE))
def test_lowered_recurrence_plan_bytes_are_pinned(process, layout):
    assert lowered_digests(process, layout) == RECURRENCE[process, layout]


EAGER_INPUTS = {"gg-gg": lambda: gluons_lc(2), "gg-ggg": lambda: gluons_lc(3), "gg-gggg": lambda: gluons_lc(4),
                "uubar-gg": uu_to_gg}


def eager_digest(name: str, directory: Path):
    destination = directory / f"{name}.qelbin"
    result = c._lower_eager_runtime_v1(EAGER_INPUTS[name]().build(), destination)
    work = result["inspection_summary"]["selector_work"]
    return hashlib.sha256(destination.read_bytes()).hexdigest(), tuple(work.values())


@pytest.mark.parametrize("name", sorted(EAGER))
def test_eager_plan_bytes_and_selector_census_are_pinned(tmp_path, name):
    assert eager_digest(name, tmp_path) == EAGER[name]


if __name__ == "__main__":  # prints the tables above from the code as it is
    print("RECURRENCE = {")
    for process in PROCESSES:
        for layout in ("replay", "full", "union"):
            print(f"    ({process!r}, {layout!r}): {lowered_digests(process, layout)!r},")
    print("}")
    with tempfile.TemporaryDirectory() as directory:
        print("EAGER = {")
        for name in EAGER_INPUTS:
            print(f"    {name!r}: {eager_digest(name, Path(directory))!r},")
        print("}")
