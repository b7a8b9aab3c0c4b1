"""The seed source projection of an on-the-fly process, written on the test
side: the JSON document (`OnTheFlyProcessSeedProjectionV1`) that the engine's
seed builder turns into a compact process seed.

    catalogs = contract_catalogs("qed-flavours")      # catalogues with crossing contracts
    projection = process_projection(process, catalogs)  # a dict, keys in declaration order
    text = projection_bytes(projection)                 # its JSON bytes

`contract_catalogs(model)` is `on_the_fly_artifact.model_catalogs(model)`
with every source template's crossing string replaced by the crossing
contract a seed builder reads (`SourceCrossingProjection` as JSON text: no
momentum transform, helicity and chirality kept, a fermion's spin state
negated as the hand-assembled seed counts it on an initial leg, phase 1),
both catalogues sealed again. On such catalogues the builder's seed of
`process_projection(process, catalogs)` is, byte for byte, the seed that
`on_the_fly_artifact.process_seed(process, catalogs)` assembles by hand.

`process_projection` derives every value from the process and the
catalogue alone: one anchor per leg (slot i, label i + 1), one state per
helicity, the identity permutation, one hierarchy of weight 1 per model
order and no limit, the artifact's parameter projection, no fermion
pairing, the raw-amplitude normalisation of weight one.
"""

from __future__ import annotations

import hashlib
import json
from typing import Any, Dict, List

from tests.support import on_the_fly_artifact as ota
from tests.support.canonical_json import canonical_dumps
from tests.support.recurrence import direct_templates as dt
from tests.support.recurrence import semantic_catalog as sc
from tests.support.recurrence.template_input import source_name

ONE = {"real_numerator": "1", "real_denominator": "1", "imag_numerator": "0", "imag_denominator": "1"}


def crossing_contract(fermion: bool, **changes) -> str:
    """The contract text; `changes` replaces members (momentum_transform,
    helicity_factor, chirality_factor, spin_state_factor, phase)."""
    contract = {"momentum_transform": "identity", "helicity_factor": 1, "chirality_factor": 1,
                "spin_state_factor": -1 if fermion else 1, "phase": ONE}
    contract.update(changes)
    return json.dumps(contract, separators=(",", ":"))


def reseal(catalogs: ota.Catalogs) -> ota.Catalogs:
    """Both catalogues sealed again after an edit of the template catalogue."""
    sc.seal(catalogs.catalog)
    direct = catalogs.direct_catalog
    direct["recurrence_template_catalog_digest"] = catalogs.catalog["header"]["catalog_digest"]
    dt.seal(direct)
    return catalogs


def contract_catalogs(model: str, contract=None) -> ota.Catalogs:
    """`contract(source record, fermion)` gives a source template's crossing
    text (crossing_contract(fermion) by default)."""
    catalogs = ota.model_catalogs(model)
    catalog = catalogs.catalog
    states = {r["template_id"]: r for r in catalog["current_states"]}
    for source in catalog["sources"]:
        fermion = states[source["state_template_id"]]["statistics"] == "fermion"
        source["crossing"] = contract(source, fermion) if contract else crossing_contract(fermion)
    return reseal(catalogs)


def _sha256_hex(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


def parameter_projection(catalogs: ota.Catalogs) -> List[Dict[str, Any]]:
    """The artifact's projection: every catalogue parameter in byte order of
    its public name, its component 0 onto its prepared parameter."""
    params = sorted(catalogs.catalog["parameters"], key=lambda r: r["name"].encode())
    ids = {r["template_id"]: i for i, r in enumerate(catalogs.catalog["parameters"])}
    return [{"parameter_template_id": ids[r["template_id"]], "prepared_parameter_id": r["prepared_parameter_id"],
             "component": 0} for r in params]


def process_projection(process, catalogs: ota.Catalogs) -> Dict[str, Any]:
    cat = catalogs.catalog
    sources = []
    for slot, leg in enumerate(process.legs):
        c_id = catalogs.index("current_states", leg.current_state)
        states = []
        for k, h in enumerate(leg.helicities):
            s_id = catalogs.index("sources", source_name(leg.current_state, leg.initial, h))
            states.append({"state_index": k, "public_helicity": h, "source_helicity": cat["sources"][s_id]["helicity"],
                           "source_template_id": s_id, "current_state_template_id": c_id, "momentum_sign": 1,
                           "crossing_phase": dict(ONE), "spin_state": leg.spin_state(h),
                           "chirality": cat["current_states"][c_id]["chirality"]})
        sources.append({"source_slot": slot, "public_label": slot + 1, "is_initial": leg.initial, "states": states})
    return {
        "schema_version": 1,
        "process_digest": _sha256_hex(f"process:{process.process_id}"),
        "external_permutation": list(range(len(process.legs))),
        "external_sources": sources,
        "parameter_projection": parameter_projection(catalogs),
        "coupling_order_policy": "minimal",
        "coupling_hierarchies": [{"name": name, "hierarchy": 1} for name in catalogs.model_orders()],
        "coupling_limits": [],
        "fermion_pairing": None,
        "normalization": {"factor": dict(ONE), "convention": ota.NORMALIZATION_CONVENTION,
                          "semantic_digest": _sha256_hex(f"normalization:{process.process_id}")},
    }


def projection_bytes(projection: Dict[str, Any]) -> bytes:
    return json.dumps(projection, separators=(",", ":")).encode()


def catalog_bytes(catalogs: ota.Catalogs):
    """(template catalogue JSON, direct-template catalogue as canonical JSON, pack digest)."""
    return (json.dumps(catalogs.catalog).encode(), canonical_dumps(catalogs.direct_catalog).encode(),
            catalogs.catalog["header"]["prepared_kernel_pack_digest"])
