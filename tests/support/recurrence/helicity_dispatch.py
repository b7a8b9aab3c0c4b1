"""An independent coding of the resolved-helicity dispatch payload ("QELRHDS1",
version 1): a naive builder from one helicity set per split row group and a
struct-based encoder, for comparing with the engine's reader and publisher."""

import hashlib
import struct

MAGIC = b"QELRHDS1"
HEADER = struct.Struct("<8sII32sQQQQIIIIIIQQ")
DOMAIN = struct.Struct("<QII")
WORD = struct.Struct("<Q")
GROUP = struct.Struct("<HHIQII")
DISPATCH = struct.Struct("<IIQII")
GROUP_ID = struct.Struct("<I")
assert HEADER.size == 120 and DOMAIN.size == 16 and GROUP.size == 24 and DISPATCH.size == 24

CONTRIBUTION, FINALIZATION, CLOSURE = 1, 2, 3


def mask_words(helicities):
    """The compact mask of a set of helicities: no trailing zero word."""
    words = []
    for h in helicities:
        while len(words) <= h // 64:
            words.append(0)
        words[h // 64] |= 1 << (h % 64)
    return words


def build(resolved, pieces, *, digest=hashlib.sha256(b"layout").digest(), sources=2, destinations=1, executors=4):
    """pieces: (stage, role, executor, row start, row count, helicity set) in
    schedule order.  Masks are interned in first-use order."""
    domains, words, interned, groups = [], [], {}, []
    rows = {CONTRIBUTION: 0, FINALIZATION: 0, CLOSURE: 0}
    for stage, role, executor, start, count, helicities in pieces:
        mask = tuple(mask_words(sorted(helicities)))
        if mask not in interned:
            interned[mask] = len(domains)
            domains.append((len(words), len(mask)))
            words.extend(mask)
        groups.append((stage, role, executor, start, count, interned[mask]))
        rows[role] += count
    dispatches, ids = [], []
    lists = [[j for j, piece in enumerate(pieces) if h in piece[5]] for h in range(resolved)]
    for h, groups_of_h in enumerate(lists):
        dispatches.append((h, len(ids), len(groups_of_h)))
        ids.extend(groups_of_h)
    return {"digest": digest, "rows": (sources, rows[CONTRIBUTION], rows[FINALIZATION], rows[CLOSURE]),
            "destinations": destinations, "executors": executors, "resolved": resolved, "domains": domains,
            "words": words, "groups": groups, "dispatches": dispatches, "ids": ids, "lists": lists}


def encode(d):
    out = [HEADER.pack(MAGIC, 1, 0, d["digest"], *d["rows"], d["destinations"], d["executors"], d["resolved"],
                       len(d["domains"]), len(d["groups"]), len(d["dispatches"]), len(d["words"]), len(d["ids"]))]
    out += [DOMAIN.pack(start, count, 0) for start, count in d["domains"]]
    out += [WORD.pack(w) for w in d["words"]]
    out += [GROUP.pack(*g) for g in d["groups"]]
    out += [DISPATCH.pack(h, 0, start, count, 0) for h, start, count in d["dispatches"]]
    out += [GROUP_ID.pack(i) for i in d["ids"]]
    return b"".join(out)


# The reference of the engine's tests and probe.
REFERENCE_PIECES = [(1, CONTRIBUTION, 1, 0, 2, {0, 2}), (1, CONTRIBUTION, 1, 2, 1, {1}),
                    (1, FINALIZATION, 2, 0, 1, {0, 1, 2}), (1, CLOSURE, 3, 0, 2, {0, 2})]


def reference():
    return build(3, REFERENCE_PIECES)
