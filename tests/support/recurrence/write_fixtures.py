"""Writes the generator's inputs as self-describing byte streams, for the C++
tests that run without an interpreter (the sanitizer build):

    builder stream:  text abi | text digest | table list
                     | u8 has_pairing [ | text pairing digest | table list ]
    template stream: text abi | text digest | 32-byte catalog, compiled-model,
                     prepared-kernel-pack digests | table list

The direct-template catalogue of each template model is written as its
canonical JSON (NAME.direct_catalog.json), and the QCD one bound to built-in
intrinsics as a loaded runtime reads it (runtime.direct_catalog.json); each sample process binding as its
payload (KIND.binding.bin) and the identity, target and record offsets the
decoder is given with it (KIND.binding.json, process_binding.fixture_document).

A text is a u64 little-endian length and its bytes; a table list is the
encoding the input digests are taken over (tables.table_list_bytes).

    python -m tests.support.recurrence.write_fixtures OUTPUT_DIR
"""

from __future__ import annotations

import struct
import sys
from pathlib import Path

import json

from . import direct_templates, process_binding, processes, template_input
from .tables import table_list_bytes


def _text(value: str) -> bytes:
    data = value.encode()
    return struct.pack("<Q", len(data)) + data


def builder_stream(built) -> bytes:
    out = [_text(built.abi), _text(built.digest), table_list_bytes(built.tables)]
    pairing = getattr(built, "fermion_pairing_tables", None)
    if pairing:
        out += [b"\x01", _text(built.fermion_pairing_digest), table_list_bytes(pairing)]
    else:
        out.append(b"\x00")
    return b"".join(out)


def template_stream(built) -> bytes:
    return b"".join([_text(built.abi), _text(built.digest), bytes.fromhex(built.catalog_digest),
                     bytes.fromhex(built.compiled_model_digest), bytes.fromhex(built.prepared_kernel_pack_digest),
                     table_list_bytes(built.tables)])


def main(argv) -> int:
    out = Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for model in (processes.bhabha(), processes.gluons(4), processes.uubar_gg(), processes.uubar_uubar()):
        (out / f"{model.process_id}.builder.bin").write_bytes(builder_stream(model.builder_rows().build()))
    for name in ("qed", "qcd", "scalar"):
        (out / f"{name}.template.bin").write_bytes(template_stream(template_input.template_rows(name).build()))
        (out / f"{name}.direct_catalog.json").write_bytes(direct_templates.canonical(direct_templates.model_catalog(name)))
    (out / "runtime.direct_catalog.json").write_bytes(direct_templates.canonical(direct_templates.runtime_catalog("qcd")))
    for kind in ("native", "portable"):
        binding = process_binding.sample_binding(kind)
        payload, offsets = process_binding.encode(binding)
        (out / f"{kind}.binding.bin").write_bytes(payload)
        (out / f"{kind}.binding.json").write_text(json.dumps(process_binding.fixture_document(binding, payload, offsets)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
