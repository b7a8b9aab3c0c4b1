"""The engine's authentication of semantic template catalogues against the
generator's digests: catalogues written by tests/support/recurrence/
semantic_catalog.py, their row and catalogue digests taken with hashlib over
the test side's canonical dump, read by the engine's probe (parse,
authenticate, read), which must accept them and report the same catalogue
digest; stale digests and undefined members are refused with their texts.
"""

import json
import os
import random
import struct
import subprocess
from pathlib import Path

import pytest

from tests.support.recurrence import semantic_catalog as sc

SEED = 54
ALPHABET = "aZ09 _-/.:\\\"\t\n\x00\x1f\x7f\u00e9\u00ff\u2028\ufffd\U0001f600\U0010ffff"


def probe_path():
    build = os.environ.get("CORVESTA_BUILD_DIR")
    if not build:
        pytest.skip("CORVESTA_BUILD_DIR is not set")
    path = Path(build) / "tests" / "core" / "recurrence" / "template_json" / "semantic_catalog_probe"
    assert path.exists(), f"semantic catalogue probe not built: {path}"
    return path


def run_probe(catalogs, tmp_path):
    data = bytearray()
    for c in catalogs:
        doc = c if isinstance(c, bytes) else json.dumps(c, ensure_ascii=False).encode("utf-8")
        data += struct.pack("<I", len(doc)) + doc
    src = tmp_path / "catalogs.bin"
    src.write_bytes(bytes(data))
    out = subprocess.run([str(probe_path()), str(src)], check=True, capture_output=True).stdout
    lines = out.decode("utf-8").split("\n")
    assert lines[-1] == ""
    assert len(lines) - 1 == len(catalogs)
    return lines[:-1]


def text(rng, at_least=0):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(at_least, 8)))


def factor(rng):
    return {"real_numerator": text(rng), "real_denominator": "1", "imag_numerator": "0", "imag_denominator": "1"}


def digest_text(rng):
    return "%064x" % rng.getrandbits(256) if rng.random() < 0.9 else "f" * 64


def identities(rng, n):
    ids = set()
    while len(ids) < n:
        ids.add(text(rng, 1))
    return sorted(ids, key=lambda s: s.encode("utf-8"))


def random_catalog(rng):
    catalog = sc.empty_catalog(digest_text(rng), digest_text(rng))
    for template_id in identities(rng, rng.randint(0, 4)):
        catalog["parameters"].append({
            "record_kind": "parameter", "semantic_digest": "", "template_id": template_id, "name": text(rng),
            "parameter_kind": rng.choice(["external", "derived", "constant", text(rng)]), "value_type": "real",
            "mutable": rng.random() < 0.5, "default_value": factor(rng) if rng.random() < 0.5 else None,
            "exact_expression_digest": digest_text(rng) if rng.random() < 0.5 else None,
            "dependency_parameter_ids": [text(rng) for _ in range(rng.randint(0, 3))],
            "prepared_parameter_id": rng.choice([None, 0, 4294967295, rng.randint(0, 99)])})
    for template_id in identities(rng, rng.randint(0, 3)):
        catalog["current_states"].append({
            "record_kind": "current-state", "semantic_digest": "", "template_id": template_id,
            "particle_id": rng.choice([-2147483648, 2147483647, -11, 21]), "anti_particle_id": 0,
            "species_id": text(rng), "orientation": "particle", "statistics": "fermion",
            "color_representation": rng.choice([1, 3, -3, 8]), "basis": text(rng),
            "tensor_ordering": [text(rng) for _ in range(rng.randint(0, 4))], "dimension": rng.randint(0, 6),
            "chirality": rng.choice([-1, 0, 1]), "lc_color_shape_kind": text(rng),
            "auxiliary_kind": rng.choice([None, text(rng)]), "mass_parameter_id": rng.choice([None, text(rng)])})
    for key in identities(rng, rng.randint(0, 3)):
        catalog["evaluator_bindings"].append({
            "record_kind": "evaluator-binding", "semantic_digest": "", "resolver_key": key,
            "prepared_kernel_id": rng.choice([None, 7]), "contract_kind": "vertex",
            "callable_signature": digest_text(rng), "input_state_template_ids": [text(rng)],
            "output_state_template_id": None, "input_layout": [text(rng)], "output_layout": [],
            "exact_expression_digests": [digest_text(rng)], "semantic_template_ids": [text(rng)],
            "callable_kind": "prepared-kernel"})
    return sc.seal(catalog)


def test_generated_catalogs_authenticate_with_the_generators_digests(tmp_path):
    rng = random.Random(SEED)
    catalogs = [random_catalog(rng) for _ in range(300)]
    lines = run_probe(catalogs, tmp_path)
    for catalog, line in zip(catalogs, lines):
        assert line == "ok " + catalog["header"]["catalog_digest"], json.dumps(catalog)[:400]


def test_empty_catalog_digest():
    # Thirteen empty tables: the digest of the header without its digest and the tables.
    catalog = sc.seal(sc.empty_catalog("1" * 64, "2" * 64))
    import hashlib
    expected_bytes = ('{"closures":[],"color_contractions":[],"contact_orbit_certificates":[],'
                      '"contact_orbit_steps":[],"current_states":[],"evaluator_bindings":[],'
                      '"header":{"abi":"pyvorantel-recurrence-template-v1",'
                      '"canonicalization_abi":"pyvorantel-canonical-json-v1",'
                      '"compiled_model_digest":"' + "1" * 64 + '",'
                      '"exact_scalar_abi":"pyvorantel-exact-complex-rational-v1",'
                      '"prepared_kernel_pack_digest":"' + "2" * 64 + '"},'
                      '"parameters":[],"propagators":[],"quantum_flows":[],"runtime_helicity_contracts":[],'
                      '"sources":[],"symmetry_proofs":[],"transitions":[]}').encode()
    assert catalog["header"]["catalog_digest"] == hashlib.sha256(expected_bytes).hexdigest()


def _with_parameters(rng):
    while True:
        catalog = random_catalog(rng)
        if len(catalog["parameters"]) >= 2:
            return catalog


@pytest.mark.parametrize("edit, message", [
    ("row", "err stale recurrence-template semantic digest in parameters row 1"),
    ("row and its digest", "err stale recurrence-template catalog digest"),
    ("undefined member, both digests", "err invalid recurrence-template semantic JSON shape: unknown field `note`, "
     "expected one of `record_kind`, `semantic_digest`, `template_id`, `name`, `parameter_kind`, `value_type`, "
     "`mutable`, `default_value`, `exact_expression_digest`, `dependency_parameter_ids`, `prepared_parameter_id`"),
    ("binary64 name, both digests", "err invalid recurrence-template semantic JSON shape: invalid type: "
     "floating point `1e+20`, expected a string"),
    ("reordered and re-indented", None),
])
def test_edits_of_a_sealed_catalog(tmp_path, edit, message):
    catalog = _with_parameters(random.Random(SEED + 1))
    row = catalog["parameters"][1]
    if edit == "row":
        row["name"] += "x"
        doc = catalog
    elif edit == "row and its digest":
        row["name"] += "x"
        row["semantic_digest"] = sc.row_digest(row)
        doc = catalog
    elif edit == "binary64 name, both digests":
        # A binary64 where a text belongs: the refusal writes its exponent sign.
        row["name"] = 1e20
        sc.seal(catalog)
        doc = catalog
    elif edit == "undefined member, both digests":
        row["note"] = "\u00e9"
        sc.seal(catalog)
        doc = catalog
    else:
        reordered = {k: catalog[k] for k in reversed(list(catalog))}
        reordered["parameters"] = [{k: r[k] for k in reversed(list(r))} for r in catalog["parameters"]]
        doc = json.dumps(reordered, indent=3, ensure_ascii=True).encode()
        message = "ok " + catalog["header"]["catalog_digest"]
    (line,) = run_probe([doc], tmp_path)
    assert line == message


@pytest.mark.parametrize("model", ["qed", "qcd"])
def test_model_catalogs_authenticate_with_the_generators_digests(model, tmp_path):
    # The generator's model catalogues (the templates it writes as template
    # input, tests/core/recurrence/template_json/model_catalog_test.cpp
    # compares the two), sent once as written and once re-indented with
    # their members in reverse order.
    catalog = sc.model_catalog(model).catalog
    reordered = {k: catalog[k] for k in reversed(list(catalog))}
    lines = run_probe([catalog, json.dumps(reordered, indent=2, ensure_ascii=True).encode()], tmp_path)
    assert lines == ["ok " + catalog["header"]["catalog_digest"]] * 2
    # Every table sealed: each row digest is hashlib's over the row without it.
    import hashlib
    from tests.support.canonical_json import canonical_dumps
    for member, _, _ in sc.TABLES:
        for row in catalog[member]:
            unsealed = {k: v for k, v in row.items() if k != "semantic_digest"}
            assert row["semantic_digest"] == hashlib.sha256(canonical_dumps(unsealed).encode()).hexdigest()
