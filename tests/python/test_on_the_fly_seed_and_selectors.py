"""Independent checks of the on-the-fly process seed and public selectors.

The C++ probe (tests/core/recurrence/on_the_fly/on_the_fly_probe) builds
seeds of the test fixture from a role string ('F' quark, 'A' antiquark,
'G' gluon, 'L' colourless lepton, 'S' scalar; labels 1, 2, ... in leg order)
and prints its results.  Python recomputes them from first principles:

  - the seed payload is parsed here with struct from the byte layout, and the
    pairing-class and seed digests are recomputed with hashlib from their
    byte streams; the inspector's identity JSON must agree with the parsed
    fields;
  - the public helicity axis is itertools.product of the slots' helicities;
    the LC colour axis is enumerated with itertools.permutations and weak
    compositions in the order the ordinals define, and its size equals the
    closed forms (n - 1)!, (n - 2)! and w! A! C(A + w - 1, w - 1);
  - each decoded query's structural selector is rebuilt from its colour word,
    and both query digests are recomputed with hashlib.
"""

import hashlib
import itertools
import json
import math
import os
import struct
import subprocess
from pathlib import Path

import pytest


def probe_path():
    build = os.environ.get("CORVESTA_BUILD_DIR")
    if not build:
        pytest.skip("CORVESTA_BUILD_DIR is not set")
    path = Path(build) / "tests" / "core" / "recurrence" / "on_the_fly" / "on_the_fly_probe"
    assert path.exists(), f"on-the-fly probe not built: {path}"
    return path


def run_probe(*args):
    out = subprocess.run([str(probe_path()), *args], check=True, capture_output=True, text=True).stdout
    result = json.loads(out)
    assert result["ok"], result
    return result


# ---------------------------------------------------------------------------
# The seed payload, parsed from its layout


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        assert self.pos + n <= len(self.data), "payload ends early"
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def unpack(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt)))[0]

    def i128(self):
        return int.from_bytes(self.take(16), "little", signed=True)

    def text(self):
        return self.take(self.unpack("Q")).decode("utf-8")

    def optional(self, read):
        presence = self.unpack("B")
        assert presence in (0, 1)
        return read() if presence else None


def parse_seed(payload):
    r = Reader(payload)
    assert r.take(8) == b"QELOTFSD"
    assert r.unpack("I") == 1 and r.unpack("I") == 2
    seed = {"digests": [r.take(32) for _ in range(6)], "convention": r.text(), "anchors": []}
    for _ in range(r.unpack("Q")):
        anchor = {
            "slot": r.unpack("I"), "label": r.unpack("I"), "initial": r.unpack("B"), "role": r.unpack("B"),
            "fermion": r.unpack("B"), "contract": r.optional(lambda: r.take(32)), "states": [],
        }
        for _ in range(r.unpack("Q")):
            state = {
                "index": r.unpack("I"), "public_helicity": r.unpack("i"), "source_helicity": r.unpack("i"),
                "source_template": r.unpack("I"), "current_template": r.unpack("I"),
                "source_digest": r.take(32), "current_digest": r.take(32), "momentum_sign": r.unpack("i"),
                "phase": [r.i128() for _ in range(4)], "spin": r.unpack("i"), "chirality": r.unpack("i"),
            }
            state["flow"] = [r.unpack("i") for _ in range(r.unpack("Q"))]
            state["flow_id"] = r.unpack("I")
            state["proof"] = r.take(32)
            state["family"] = r.unpack("B")
            state["orientation"] = r.unpack("B")
            state["mass"] = r.optional(lambda: r.unpack("I"))
            anchor["states"].append(state)
        seed["anchors"].append(anchor)
    seed["gather"] = [r.unpack("I") for _ in range(r.unpack("Q"))]
    seed["policy"] = r.unpack("B")
    seed["rows"] = [(r.unpack("I"), r.optional(lambda: r.unpack("I"))) for _ in range(r.unpack("Q"))]
    seed["classes"] = []
    for _ in range(r.unpack("Q")):
        species = r.text()
        species_digest = r.take(32)
        lists = []
        for _ in range(2):
            lists.append([(r.unpack("I"), r.take(32)) for _ in range(r.unpack("Q"))])
        seed["classes"].append((species, species_digest, lists))
    assert r.pos == len(payload), "bytes left after the last pairing class"
    return seed


def u8(v):
    return struct.pack("<B", v)


def u32(v):
    return struct.pack("<I", v)


def i32(v):
    return struct.pack("<i", v)


def u64(v):
    return struct.pack("<Q", v)


def text(t):
    b = t.encode("utf-8")
    return u64(len(b)) + b


def optional_bytes(v, encode):
    return b"\x00" if v is None else b"\x01" + encode(v)


def pairing_class_digest(species, species_digest, lists):
    stream = b"pyvorantel-on-the-fly-pairing-class-v1\x00" + text(species) + species_digest
    for endpoints in lists:
        stream += u64(len(endpoints)) + b"".join(u32(slot) + digest for slot, digest in endpoints)
    return hashlib.sha256(stream).digest()


def seed_digest(seed):
    stream = b"pyvorantel-on-the-fly-process-seed-v2\x00" + b"".join(seed["digests"]) + text(seed["convention"])
    stream += u64(len(seed["anchors"]))
    for a in seed["anchors"]:
        # role, fermion flag, initial flag: the digest's own order
        stream += u32(a["slot"]) + u32(a["label"]) + u8(a["role"]) + u8(a["fermion"]) + u8(a["initial"])
        stream += optional_bytes(a["contract"], lambda d: d)
        stream += u64(len(a["states"]))
        for s in a["states"]:
            stream += u32(s["index"]) + i32(s["public_helicity"]) + i32(s["source_helicity"])
            stream += u32(s["source_template"]) + u32(s["current_template"])
            stream += s["source_digest"] + s["current_digest"] + i32(s["momentum_sign"])
            stream += b"".join(v.to_bytes(16, "little", signed=True) for v in s["phase"])
            stream += i32(s["spin"]) + i32(s["chirality"])
            stream += u64(len(s["flow"])) + b"".join(i32(f) for f in s["flow"])
            stream += u32(s["flow_id"]) + s["proof"] + u8(s["family"]) + u8(s["orientation"])
            stream += optional_bytes(s["mass"], u32)
    stream += u64(len(seed["gather"])) + b"".join(u32(p) for p in seed["gather"])
    stream += u8(seed["policy"]) + u64(len(seed["rows"]))
    for hierarchy, limit in seed["rows"]:
        stream += u32(hierarchy) + optional_bytes(limit, u32)
    stream += u64(len(seed["classes"])) + b"".join(pairing_class_digest(*c) for c in seed["classes"])
    return hashlib.sha256(stream).digest()


SEEDS = [
    ("LLLL", None),
    ("GGGG", "2,0,3,1"),
    ("FAFAG", None),
    ("FAFAS", "4,3,2,1,0"),
    ("FAGGGGGG", None),
]


@pytest.mark.parametrize("roles,gather", SEEDS, ids=[r for r, _ in SEEDS])
def test_seed_digests_equal_a_hashlib_recomputation(roles, gather):
    result = run_probe("seed", roles, *([gather] if gather else []))
    payload = bytes.fromhex(result["payload"])
    seed = parse_seed(payload)
    assert [pairing_class_digest(*c).hex() for c in seed["classes"]] == result["class_digests"]
    assert seed_digest(seed).hex() == result["semantic_digest"]
    # Flavour flows are signed: the fixture's first entry of leg 0 is -3.
    assert seed["anchors"][0]["states"][0]["flow"][0] == -3

    identity = json.loads(result["identity"])
    assert list(identity) == [
        "abi", "process_digest", "compiled_model_digest", "recurrence_template_catalog_digest",
        "prepared_kernel_pack_digest", "recurrence_direct_template_catalog_digest", "semantic_digest",
        "external_permutation", "external_sources",
    ]
    assert identity["abi"] == "pyvorantel-on-the-fly-process-seed-identity-v1"
    assert [identity[k] for k in list(identity)[1:6]] == [d.hex() for d in seed["digests"][:5]]
    assert identity["semantic_digest"] == result["semantic_digest"]
    assert identity["external_permutation"] == seed["gather"]
    assert identity["external_sources"] == [
        {"source_slot": a["slot"], "public_label": a["label"], "is_initial": bool(a["initial"]),
         "states": [{"state_index": s["index"], "public_helicity": s["public_helicity"],
                     "prepared_mass_parameter_slot": s["mass"]} for s in a["states"]]}
        for a in seed["anchors"]
    ]
    assert result["identity"] == json.dumps(identity, separators=(",", ":"))


# ---------------------------------------------------------------------------
# Public axes


def weak_compositions(total, bins):
    return sorted(c for c in itertools.product(range(total + 1), repeat=bins) if sum(c) == total)


def expected_flows(roles, basis=False):
    labels = {r: [i + 1 for i, x in enumerate(roles) if x == r] for r in "FAG"}
    fund, anti, adj = labels["F"], labels["A"], labels["G"]
    if fund:
        flows = []
        for endpoints in itertools.permutations(anti):
            for order in itertools.permutations(adj):
                for bins in weak_compositions(len(adj), len(fund)):
                    word, offset = [], 0
                    for f, e, b in zip(fund, endpoints, bins):
                        word += [f, *order[offset:offset + b], e]
                        offset += b
                    flows.append(word)
        w, a = len(fund), len(adj)
        assert len(flows) == math.factorial(w) * math.factorial(a) * math.comb(a + w - 1, w - 1)
        return flows
    if adj:
        if basis:
            flows = [[adj[0], *p, adj[-1]] for p in itertools.permutations(adj[1:-1])]
            assert len(flows) == math.factorial(len(adj) - 2)
        else:
            flows = [[adj[0], *p] for p in itertools.permutations(adj[1:])]
            assert len(flows) == math.factorial(len(adj) - 1)
        return flows
    return [[]]


def default_helicities(role):
    return {"S": [0], "G": [-1, 1]}.get(role, [1, -1])


AXES = ["SS", "LLLL", "GG", "GGG", "GGGGG", "GGGGGGGG", "LLGGG", "FA", "FAG", "FAGG", "FAFA",
        "FAFAG", "FAFAGG", "FAFAFA", "FAFAFAGG", "FAFAGGGG", "FAGGGGGG", "SFAGLAFG"]


@pytest.mark.parametrize("roles", AXES)
def test_axes_round_trip_every_ordinal_against_itertools(roles):
    result = run_probe("axes", roles)
    helicity_lists = [default_helicities(r) for r in roles]
    expected = [list(v) for v in itertools.product(*helicity_lists)]
    assert result["helicity_count"] == len(expected) == math.prod(len(h) for h in helicity_lists)
    assert result["helicities"] == expected
    assert result["helicity_ids"] == ["h:" + ",".join(f"{v:+d}" for v in values) for values in expected]
    assert result["helicity_id_ordinals"] == list(range(len(expected)))

    flows = expected_flows(roles)
    assert result["color_count"] == len(flows)
    assert result["flows"] == flows
    assert result["flow_ranks"] == list(range(len(flows)))
    assert result["public_words"] == flows
    assert result["color_ids"] == ["flow:" + (",".join(map(str, w)) if w else "singlet") for w in flows]
    assert result["color_id_indices"] == list(range(len(flows)))


def reflect(word):
    return [word[0], *reversed(word[1:])]


@pytest.mark.parametrize("roles,options", [
    ("GGGG", ["basis"]),
    ("GGGGGGGG", ["basis"]),
    ("GGGG", ["folded"]),
    ("GGGGGG", ["folded"]),
    ("GGGGGGG", ["folded"]),
    ("GGGGGG", ["folded", "reference=1,3,2,5,4,6"]),
    ("FAFAGG", ["reference=1,5,6,4,3,2"]),
])
def test_colour_axis_orders(roles, options):
    result = run_probe("axes", roles, *options)
    flows = expected_flows(roles, basis="basis" in options)
    assert result["flows"] == flows
    reference = None
    for option in options:
        if option.startswith("reference="):
            reference = [int(x) for x in option.split("=")[1].split(",")]
    if "folded" in options:
        public = []
        if reference is not None:
            public.append(reference)
            if reflect(reference) != reference:
                public.append(reflect(reference))
        for word in flows:
            mirror = reflect(word)
            if flows.index(mirror) < flows.index(word) or word == reference:
                continue
            public.append(word)
            if mirror != word:
                public.append(mirror)
    elif reference is not None:
        public = [reference] + [w for w in flows if w != reference]
    else:
        public = flows
    assert result["public_words"] == public
    assert result["color_id_indices"] == list(range(len(public)))


# ---------------------------------------------------------------------------
# Decoded queries and their digests


def components_digest(components):
    stream = u64(len(components))
    for kind, word in components:
        stream += u8(kind) + u64(len(word)) + b"".join(u32(s) for s in word)
    return stream


def least_rotation(word):
    return min(word[i:] + word[:i] for i in range(len(word)))


def expected_selector(roles, word):
    """Components and closure anchor of a colour word of labels (label l is source slot l - 1)."""
    slots = [label - 1 for label in word]
    colored = [i for i, r in enumerate(roles) if r in "FAG"]
    if not colored:
        fermions = [i for i, r in enumerate(roles) if r in "FAL"]
        return [], fermions[0] if fermions else 0
    if "F" not in roles:
        trace = least_rotation(slots)
        return [(2, trace)], trace[-1]
    blocks, block = [], []
    for s in slots:
        block.append(s)
        if roles[s] == "A":
            blocks.append(block)
            block = []
    blocks.sort()
    holder = next(i for i, b in enumerate(blocks) if min(colored) in b)
    rotated = blocks[holder:] + blocks[:holder]
    return sorted((0, b) for b in rotated), rotated[-1][-1]


@pytest.mark.parametrize("roles,gather", [("FAFAG", "4,2,0,1,3"), ("GGGG", "1,3,0,2"), ("LLLL", None),
                                          ("SLLS", "3,2,1,0"), ("FAGFGA", None)])
def test_decoded_query_digests_equal_hashlib(roles, gather):
    result = run_probe("queries", roles, *([gather] if gather else []))
    seed_digest_bytes = bytes.fromhex(result["seed_digest"])
    permutation = [int(x) for x in gather.split(",")] if gather else list(range(len(roles)))
    assert result["queries"], "no queries decoded"
    for q in result["queries"]:
        assert q["permutation"] == permutation
        states = []
        for slot, role in enumerate(roles):
            h = q["helicities"][permutation[slot]]
            states.append([slot, 3 * default_helicities(role).index(h) + 1, h])
        assert q["states"] == states
        components, anchor = expected_selector(roles, q["word"])
        assert q["components"] == [[k, w] for k, w in components]
        assert q["closure_anchor"] == anchor
        selector_digest = hashlib.sha256(
            b"pyvorantel-on-the-fly-structural-selector-v1\x00" + components_digest(components)).digest()
        assert q["selector_digest"] == selector_digest.hex()
        stream = b"pyvorantel-on-the-fly-decoded-lc-query-v2\x00" + seed_digest_bytes + selector_digest
        stream += u64(len(permutation)) + b"".join(u32(p) for p in permutation) + u32(anchor)
        stream += u64(len(states)) + b"".join(u32(s) + u32(i) + i32(h) for s, i, h in states)
        stream += components_digest(components)
        assert q["digest"] == hashlib.sha256(stream).hexdigest()


def test_empty_structural_selector_digest_is_the_tag_and_eight_zero_bytes():
    tag = b"pyvorantel-on-the-fly-structural-selector-v1"
    assert len(tag) == 44
    result = run_probe("queries", "LL")
    expected = hashlib.sha256(tag + b"\x00" + bytes(8)).hexdigest()
    assert {q["selector_digest"] for q in result["queries"]} == {expected}
