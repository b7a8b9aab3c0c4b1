"""Inputs of the query-local construction tests: a model's template input
(the rows behind its semantic catalogue) and the compact seed of a process
assembled by hand from that catalogue (on_the_fly_artifact.process_seed),
without compiling any kernel.

    templates, seed_bytes = query_inputs(procs.ee_mumu_flavours(), "qed-flavours")

The seed's direct-template catalogue digest is DIRECT_CATALOG_DIGEST: the
construction only compares it with the prepared catalogue's."""

from __future__ import annotations

from tests.support import on_the_fly_artifact as ota
from tests.support import on_the_fly_seed as ots
from tests.support.recurrence import semantic_catalog as sc

DIRECT_CATALOG_DIGEST = bytes(range(1, 33))


def query_inputs(process, model: str):
    """(template input tables, seed payload bytes) of `process` on `model`."""
    made = sc.model_catalog(model)
    catalogs = ota.Catalogs(model, made.catalog, made.rows, {"catalog_digest": DIRECT_CATALOG_DIGEST.hex()}, {})
    seed = ota.process_seed(process, catalogs)
    return made.rows.build(), ots.encode_seed(seed)
