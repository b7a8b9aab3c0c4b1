#include "core/recurrence/on_the_fly/seed_identity.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/foundations/digest.hpp"

namespace corvesta::on_the_fly {

OnTheFlyProcessSeedIdentityV1 OnTheFlyProcessSeedIdentityV1::from_seed(const CompactProcessSeed& seed) {
    OnTheFlyProcessSeedIdentityV1 id;
    id.abi = std::string(kProcessSeedIdentityAbi);
    id.process_digest = to_hex(seed.process_digest);
    id.compiled_model_digest = to_hex(seed.model_digest);
    id.recurrence_template_catalog_digest = to_hex(seed.template_catalog_digest);
    id.prepared_kernel_pack_digest = to_hex(seed.prepared_pack_digest);
    id.recurrence_direct_template_catalog_digest = to_hex(seed.direct_catalog_digest);
    id.semantic_digest = to_hex(seed.semantic_digest);
    id.external_permutation = seed.external_gather_permutation;
    id.external_sources.reserve(seed.source_anchors.size());
    for (const SourceAnchor& anchor : seed.source_anchors) {
        OnTheFlyProcessSeedSourceIdentityV1 source{anchor.source_slot, anchor.public_label, anchor.is_initial, {}};
        source.states.reserve(anchor.states.size());
        for (const SourceState& state : anchor.states)
            source.states.push_back({state.state_index, state.public_helicity, state.prepared_mass_parameter_slot});
        id.external_sources.push_back(std::move(source));
    }
    return id;
}

namespace {

// The identity's texts are the fixed ABI word and hexadecimal digests, but
// they are escaped all the same so the output is JSON for any field value.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += ch;
        }
    }
    out += '"';
}

}  // namespace

std::string write_process_seed_identity_json(const OnTheFlyProcessSeedIdentityV1& identity) {
    std::string out = "{";
    const auto key = [&out](std::string_view name) {
        if (out.size() > 1) out += ',';
        append_json_string(out, name);
        out += ':';
    };
    const auto text = [&](std::string_view name, std::string_view value) {
        key(name);
        append_json_string(out, value);
    };
    text("abi", identity.abi);
    text("process_digest", identity.process_digest);
    text("compiled_model_digest", identity.compiled_model_digest);
    text("recurrence_template_catalog_digest", identity.recurrence_template_catalog_digest);
    text("prepared_kernel_pack_digest", identity.prepared_kernel_pack_digest);
    text("recurrence_direct_template_catalog_digest", identity.recurrence_direct_template_catalog_digest);
    text("semantic_digest", identity.semantic_digest);
    key("external_permutation");
    out += fmt::format("[{}]", fmt::join(identity.external_permutation, ","));
    key("external_sources");
    out += '[';
    for (std::size_t i = 0; i < identity.external_sources.size(); ++i) {
        const OnTheFlyProcessSeedSourceIdentityV1& s = identity.external_sources[i];
        if (i > 0) out += ',';
        out += fmt::format(R"({{"source_slot":{},"public_label":{},"is_initial":{},"states":[)", s.source_slot,
                           s.public_label, s.is_initial ? "true" : "false");
        for (std::size_t j = 0; j < s.states.size(); ++j) {
            const OnTheFlyProcessSeedStateIdentityV1& st = s.states[j];
            if (j > 0) out += ',';
            out += fmt::format(R"({{"state_index":{},"public_helicity":{},"prepared_mass_parameter_slot":{}}})",
                               st.state_index, st.public_helicity,
                               st.prepared_mass_parameter_slot ? fmt::to_string(*st.prepared_mass_parameter_slot)
                                                               : std::string("null"));
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

Result<std::string> inspect_on_the_fly_process_seed(std::span<const std::uint8_t> payload) {
    const CompactProcessSeed seed = CORVESTA_TRY(decode_on_the_fly_process_seed(payload));
    return write_process_seed_identity_json(OnTheFlyProcessSeedIdentityV1::from_seed(seed));
}

}  // namespace corvesta::on_the_fly
