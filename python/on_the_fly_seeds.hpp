// The build-time functions of the on-the-fly lane's compact process seeds:
//
//     _build_on_the_fly_process_seed_v1(source_projection_json,
//         recurrence_template_catalog_json, direct_template_catalog_json,
//         prepared_kernel_pack_digest) -> bytes
//     _build_on_the_fly_process_seeds_v1(ordered_source_projection_jsons,
//         recurrence_template_catalog_json, direct_template_catalog_json,
//         prepared_kernel_pack_digest) -> list[bytes]
//     _inspect_on_the_fly_process_seed_v1(payload) -> str
//
// The arguments are converted and copied with the interpreter lock held;
// the lock is released for the whole core call and taken back to build the
// result, so other Python threads run while a seed is built.
#pragma once

#include <span>

#include "python/py_ref.hpp"

namespace corvesta::python {

[[nodiscard]] std::span<PyMethodDef> on_the_fly_seed_functions() noexcept;

}  // namespace corvesta::python
