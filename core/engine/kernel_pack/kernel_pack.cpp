#include "core/engine/kernel_pack/kernel_pack.hpp"

#include <algorithm>

#include "core/engine/generic_plan/record_reading.hpp"

namespace corvesta::kernel_pack {

namespace {

using json::defaulted;
using json::defaulted_with;
using json::optional;
using json::required;

using generic_plan::usize_member;

// The value's source text, from its first to its last byte; null gives none.
// Only the JSON text road holds source text; on the others (never used for
// a pack) the value is written back compactly.
auto raw_text_reader(std::string_view text) {
    return [text](json::Deserializer& d) -> json::ReadResult<std::optional<std::string>> {
        auto is_null = d.null_next();
        if (!is_null) return json::read_fail(std::move(is_null).error());
        if (*is_null) return std::optional<std::string>();
        auto* td = dynamic_cast<json::TextDeserializer*>(&d);
        if (td == nullptr) {
            auto v = d.buffer_value({});
            if (!v) return json::read_fail(std::move(v).error());
            return std::optional<std::string>(json::to_json(*v));
        }
        // null_next stopped at the first byte of the value.
        const std::size_t start = td->offset();
        json::ReadStatus st = d.skip_value();
        if (!st) return json::read_fail(std::move(st).error());
        return std::optional<std::string>(std::string(text.substr(start, td->offset() - start)));
    };
}

bool holds_exactly(std::span<const std::string> texts, std::string_view wanted) noexcept {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t == wanted; });
}

}  // namespace

const json::Record<PreparedKernelTargetManifest>& json_record(json::Tag<PreparedKernelTargetManifest>) {
    using M = PreparedKernelTargetManifest;
    static const json::Record<M> r("PreparedKernelTargetManifest", {
                                                                       required("portable", &M::portable),
                                                                       required("word_bits", &M::word_bits),
                                                                       required("endianness", &M::endianness),
                                                                       required("target_triple", &M::target_triple),
                                                                       defaulted("cpu_features", &M::cpu_features),
                                                                   });
    return r;
}

const json::Record<PreparedKernelInputManifest>& json_record(json::Tag<PreparedKernelInputManifest>) {
    using M = PreparedKernelInputManifest;
    static const json::Record<M> r("PreparedKernelInputManifest",
                                   {
                                       required("role", &M::role),
                                       required("component", &M::component),
                                       required("symbol", &M::symbol),
                                       optional("model_parameter_name", &M::model_parameter_name),
                                       optional("model_parameter_index", &M::model_parameter_index),
                                   });
    return r;
}

const json::Record<PreparedKernelManifest>& json_record(json::Tag<PreparedKernelManifest>) {
    using M = PreparedKernelManifest;
    static const json::Record<M> r("PreparedKernelManifest",
                                   {
                                       required("kernel_id", &M::kernel_id),
                                       required("contract_kind", &M::contract_kind),
                                       required("canonical_signature", &M::canonical_signature),
                                       required("input_arity", &M::input_arity, usize_member()),
                                       required("output_arity", &M::output_arity),
                                       required("input_layout", &M::input_layout),
                                       required("input_contracts", &M::input_contracts),
                                       required("output_layout", &M::output_layout),
                                       required("exact_expressions", &M::exact_expressions),
                                       defaulted("proof_classes", &M::proof_classes),
                                       required("exact_evaluator_state_path", &M::exact_evaluator_state_path),
                                       required("f64_evaluator_manifest", &M::f64_evaluator_manifest),
                                   });
    return r;
}

const json::Record<PreparedKernelVariantManifest>& json_record(json::Tag<PreparedKernelVariantManifest>) {
    using M = PreparedKernelVariantManifest;
    static const json::Record<M> r("PreparedKernelVariantManifest",
                                   {
                                       required("variant_id", &M::variant_id),
                                       required("variant_abi", &M::variant_abi),
                                       required("kind", &M::kind),
                                       required("block_size", &M::block_size),
                                       required("lane_layout", &M::lane_layout),
                                       required("base_kernel_id", &M::base_kernel_id),
                                       required("base_canonical_signature", &M::base_canonical_signature),
                                       required("base_expression_digest", &M::base_expression_digest),
                                       required("base_input_contract_digest", &M::base_input_contract_digest),
                                       required("base_output_contract_digest", &M::base_output_contract_digest),
                                       required("backend", &M::backend),
                                       required("optimization_settings_digest", &M::optimization_settings_digest),
                                       required("input_arity", &M::input_arity, usize_member()),
                                       required("output_arity", &M::output_arity, usize_member()),
                                       required("input_lane_stride", &M::input_lane_stride, usize_member()),
                                       required("output_lane_stride", &M::output_lane_stride, usize_member()),
                                       required("input_layout", &M::input_layout),
                                       required("output_layout", &M::output_layout),
                                       required("f64_evaluator_manifest", &M::f64_evaluator_manifest),
                                   });
    return r;
}

json::ReadResult<PreparedKernelPackManifest> parse_prepared_kernel_pack(std::string_view text) {
    using M = PreparedKernelPackManifest;
    // The table captures the document's text for the two members kept as
    // source text, so it is made for each document.
    const json::Record<M> record(
        "PreparedKernelPackManifest",
        {
            required("eager_kernel_abi", &M::eager_kernel_abi),
            required("backend", &M::backend),
            required("optimization_settings", &M::optimization_settings),
            required("producer", &M::producer),
            required("dependency_abis", &M::dependency_abis),
            required("provenance", &M::provenance),
            required("target", &M::target),
            required("resolver_manifest", &M::resolver_manifest),
            required("kernels", &M::kernels),
            defaulted("kernel_variants", &M::kernel_variants),
            defaulted_with("recurrence_template", &M::recurrence_template, raw_text_reader(text)),
            defaulted_with("recurrence_direct_template", &M::recurrence_direct_template, raw_text_reader(text)),
        });
    return json::read_json_with(text, [&record](json::Deserializer& d) -> json::ReadResult<M> {
        M out;
        json::ReadStatus st = record.read(d, out);
        if (!st) return json::read_fail(std::move(st).error());
        return out;
    });
}

json::ReadResult<PreparedKernelPackManifest> parse_prepared_kernel_pack(std::span<const std::uint8_t> bytes) {
    return parse_prepared_kernel_pack(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool prepared_kernel_kind_linear_current(std::span<const std::string> proof_classes) noexcept {
    return holds_exactly(proof_classes, kLinearCurrentProofClass);
}

bool prepared_kernel_kind_current_block(std::span<const std::string> proof_classes) noexcept {
    return holds_exactly(proof_classes, kIndependentCurrentBlockProofClass);
}

}  // namespace corvesta::kernel_pack
