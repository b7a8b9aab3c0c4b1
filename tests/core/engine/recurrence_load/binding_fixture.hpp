// The JSON side file the generator writes next to each sample process
// binding (tests/support/recurrence/process_binding.py): the identities the
// binding was made for, the byte offsets of its records and JIT lists, and
// the binding as the generator meant it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/recurrence_load/process_binding.hpp"
#include "core/json/record.hpp"

namespace corvesta::test_binding {

struct BindingFixture {
    std::string process_id;
    std::string compiled_model_digest;
    std::string recurrence_template_catalog_digest;
    std::string prepared_kernel_pack_digest;
    std::string direct_template_catalog_digest;
    std::string artifact_triple;
    std::vector<std::uint64_t> record_offsets;
    std::vector<std::uint64_t> jit_list_offsets;
    RecurrenceProcessBinding binding;
};

inline const json::Record<BindingFixture>& json_record(json::Tag<BindingFixture>) {
    static const json::Record<BindingFixture> r(
        "BindingFixture",
        {json::required("process_id", &BindingFixture::process_id),
         json::required("compiled_model_digest", &BindingFixture::compiled_model_digest),
         json::required("recurrence_template_catalog_digest", &BindingFixture::recurrence_template_catalog_digest),
         json::required("prepared_kernel_pack_digest", &BindingFixture::prepared_kernel_pack_digest),
         json::required("direct_template_catalog_digest", &BindingFixture::direct_template_catalog_digest),
         json::required("artifact_triple", &BindingFixture::artifact_triple),
         json::required("record_offsets", &BindingFixture::record_offsets),
         json::required("jit_list_offsets", &BindingFixture::jit_list_offsets),
         json::required("binding", &BindingFixture::binding)});
    return r;
}

}  // namespace corvesta::test_binding
