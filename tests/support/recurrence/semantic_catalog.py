"""The semantic recurrence-template catalogue as the generator writes it: a
header and thirteen tables of template rows, each row carrying its semantic
digest and the header the catalogue digest, both SHA-256 (hashlib) over the
test side's canonical dump (tests/support/canonical_json.py):

    row digest        the row without "semantic_digest"
    catalogue digest  the whole catalogue without the header's "catalog_digest"
"""

from __future__ import annotations

import copy
from typing import Any, Dict, List

from tests.support.canonical_json import canonical_sha256_hex

TEMPLATE_ABI = "pyvorantel-recurrence-template-v1"
CANONICAL_JSON_ABI = "pyvorantel-canonical-json-v1"
EXACT_SCALAR_ABI = "pyvorantel-exact-complex-rational-v1"

# (table member, record kind, identity key), in the catalogue's order.
TABLES = [
    ("parameters", "parameter", "template_id"),
    ("current_states", "current-state", "template_id"),
    ("sources", "source", "template_id"),
    ("quantum_flows", "quantum-flow", "template_id"),
    ("contact_orbit_certificates", "contact-orbit-certificate", "template_id"),
    ("contact_orbit_steps", "contact-orbit-step", "template_id"),
    ("transitions", "transition", "template_id"),
    ("propagators", "propagator", "template_id"),
    ("closures", "closure", "template_id"),
    ("color_contractions", "color-contraction", "template_id"),
    ("symmetry_proofs", "symmetry-proof", "template_id"),
    ("runtime_helicity_contracts", "runtime-helicity-contract", "template_id"),
    ("evaluator_bindings", "evaluator-binding", "resolver_key"),
]


def empty_catalog(compiled_model_digest: str, prepared_kernel_pack_digest: str) -> Dict[str, Any]:
    catalog: Dict[str, Any] = {"header": {
        "abi": TEMPLATE_ABI, "canonicalization_abi": CANONICAL_JSON_ABI, "exact_scalar_abi": EXACT_SCALAR_ABI,
        "compiled_model_digest": compiled_model_digest, "prepared_kernel_pack_digest": prepared_kernel_pack_digest,
        "catalog_digest": "0" * 64}}
    for member, _, _ in TABLES:
        catalog[member] = []
    return catalog


def row_digest(row: Dict[str, Any]) -> str:
    return canonical_sha256_hex({k: v for k, v in row.items() if k != "semantic_digest"})


def catalog_digest(catalog: Dict[str, Any]) -> str:
    unsealed = dict(catalog)
    unsealed["header"] = {k: v for k, v in catalog["header"].items() if k != "catalog_digest"}
    return canonical_sha256_hex(unsealed)


def sort_rows(catalog: Dict[str, Any]) -> None:
    """Every table in strict byte order of its identities."""
    for member, _, key in TABLES:
        catalog[member].sort(key=lambda row: row[key].encode("utf-8"))


def seal(catalog: Dict[str, Any], rows: bool = True) -> Dict[str, Any]:
    """Recomputes the row digests (unless told not to) and the catalogue digest, in place."""
    if rows:
        for member, _, _ in TABLES:
            for row in catalog[member]:
                row["semantic_digest"] = row_digest(row)
    catalog["header"]["catalog_digest"] = catalog_digest(catalog)
    return catalog


def sealed_copy(catalog: Dict[str, Any]) -> Dict[str, Any]:
    return seal(copy.deepcopy(catalog))


def rows_of(catalog: Dict[str, Any], member: str) -> List[Dict[str, Any]]:
    return catalog[member]
