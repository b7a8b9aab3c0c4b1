"""The runtime's JSON descriptions, parsed with Python's json: compact, key
order kept, non-finite numbers and absent values as null. The texts come from
tests/core/engine/runtime_description_probe."""

import json
import math
import os
import subprocess
from pathlib import Path

import pytest

_BUILD_DIR = os.environ.get("CORVESTA_BUILD_DIR")
PROBE = Path(_BUILD_DIR) / "tests" / "core" / "engine" / "runtime_description_probe" if _BUILD_DIR else None

pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="runtime_description_probe is not built")

METADATA_KEYS = [
    "abi_version", "schema_version", "execution_mode", "prepared_backend",
    "eager_effective_point_tile_size", "eager_workspace_bytes",
    "on_the_fly_requested_query_construction_threads", "on_the_fly_effective_query_construction_threads",
    "compiled_direct_minimum_effective_tile_capacity",
    "compiled_direct_maximum_physical_scalar_values_per_point",
    "compiled_direct_maximum_hot_scalar_values_per_point",
    "compiled_direct_maximum_source_scalar_values_per_point",
    "compiled_direct_maximum_reduction_scalar_values_per_point",
    "process", "process_key", "representative_process", "representative_process_key",
    "external_permutation", "permutation_alias_of", "final_state_permutation_alias_of",
    "color_accuracy", "external_pdg_order", "external_count", "current_count", "source_count",
    "interaction_count", "stage_count", "amplitude_output_count",
]
PHYSICS_KEYS = [
    "schema_version", "kind", "process_id", "process", "color_accuracy", "coverage", "external_particles",
    "helicities", "color_components", "reduction", "model_parameters", "selectors", "extensions",
]


def _refuse_constant(name):
    raise ValueError(f"non-JSON constant {name}")


@pytest.fixture(scope="module")
def texts():
    out = subprocess.run([str(PROBE)], check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        runtime, what, text = line.split(" ", 2)
        result[(runtime, what)] = text
    return result


def parse(text):
    pairs = json.loads(text, object_pairs_hook=lambda p: p, parse_constant=_refuse_constant)
    # Compact: re-encoding the parsed value with compact separators gives the text back.
    assert json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False) == text
    return pairs


def test_metadata_keys_in_record_order(texts):
    for runtime in ["compiled", "eager", "recurrence", "on-the-fly"]:
        pairs = parse(texts[(runtime, "metadata")])
        assert [k for k, _ in pairs] == METADATA_KEYS
        values = dict(pairs)
        assert values["abi_version"] == 1 and values["schema_version"] == 3
        assert values["execution_mode"] == runtime
        assert values["external_pdg_order"] == [-11, 11]
        assert values["permutation_alias_of"] == "ee_mumu"
        assert values["final_state_permutation_alias_of"] is None


def test_metadata_lane_fields(texts):
    compiled = dict(parse(texts[("compiled", "metadata")]))
    assert all(compiled[k] is None for k in METADATA_KEYS[3:13])
    eager = dict(parse(texts[("eager", "metadata")]))
    assert eager["prepared_backend"] == 'native "cpp"'
    assert eager["eager_effective_point_tile_size"] == 64 and eager["eager_workspace_bytes"] == 4096
    assert [eager[k] for k in METADATA_KEYS[8:13]] == [8, 1, 2, 3, 4]
    recurrence = dict(parse(texts[("recurrence", "metadata")]))
    assert recurrence["eager_effective_point_tile_size"] == 64
    assert recurrence["eager_workspace_bytes"] is None
    assert all(recurrence[k] is None for k in METADATA_KEYS[8:13])
    otf = dict(parse(texts[("on-the-fly", "metadata")]))
    assert otf["prepared_backend"] is None and otf["eager_effective_point_tile_size"] is None
    assert otf["on_the_fly_requested_query_construction_threads"] == 0
    assert otf["on_the_fly_effective_query_construction_threads"] == 4


def test_physics_members_in_order(texts):
    pairs = parse(texts[("compiled", "physics")])
    assert [k for k, _ in pairs] == PHYSICS_KEYS
    particles = json.loads(texts[("compiled", "physics")])["external_particles"]
    assert [p["role"] for p in particles] == ["initial", "final"]
    assert list(particles[0]) == ["index", "label", "particle", "pdg", "role", "momentum_slot", "momentum_components"]


def test_exact_state_sorted_with_null_for_non_finite(texts):
    pairs = parse(texts[("compiled", "exact")])
    assert [k for k, _ in pairs] == sorted(k for k, _ in pairs) == [
        "external_permutation", "model_parameter_values", "normalization_factor",
        "representative_process_id", "representative_process_key",
    ]
    values = dict(pairs)
    assert values["model_parameter_values"] == [0.5, None, -1.25]
    assert values["normalization_factor"] == 0.25 and not math.isnan(values["normalization_factor"])
    assert values["external_permutation"] == [1, 0]
