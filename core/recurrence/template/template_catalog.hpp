// The reader of the template input: checks the shared catalogues, the
// header, the envelope digests, the declared counts and then every template
// table in a fixed order, sharing one map of template-string owners and one
// set of used semantic digests, and returns the validation summary. An
// accepted input becomes a RecurrenceTemplateCatalog, unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/particle_orientation.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/template/template_input.hpp"

namespace corvesta::recurrence {

enum class TemplateStringOwner : std::uint8_t {
    Parameter = 0,
    CurrentState = 1,
    Source = 2,
    RuntimeHelicity = 3,
    QuantumFlow = 4,
    ContactOrbitCertificate = 5,
    ContactOrbitStep = 6,
    Transition = 7,
    Propagator = 8,
    Closure = 9,
    ColorContraction = 10,
    SymmetryProof = 11,
};
[[nodiscard]] std::string_view template_string_owner_name(TemplateStringOwner owner) noexcept;

// The ranges of one packed catalogue (a range table with its `start` and
// `count` columns over a value table), found once for a reader that looks
// up one or more a row: the quick road of the lookups below, which hand
// every lookup it cannot answer to the full lookup, refusal text and all.
template <class E>
struct TemplateRangeSpans {
    bool found = false;  // both tables and every column, as a lookup checks them
    std::uint64_t id_count = 0, value_count = 0;
    std::span<const std::uint64_t> start, count;
    std::span<const E> values;

    // The values of range `id`, or nothing where the full lookup would
    // refuse it or has not been asked to look.
    [[nodiscard]] std::optional<std::span<const E>> find(std::uint32_t id) const noexcept {
        if (!found || id >= id_count) return std::nullopt;
        const std::uint64_t s = start[id], n = count[id];
        if (s > value_count || n > value_count - s) return std::nullopt;
        return values.subspan(s, n);
    }
};

// The u32 sequences of one template input, their tables found once.
// Answers exactly as lookup_template_u32_sequence (below) does.
class TemplateU32Sequences {
public:
    TemplateU32Sequences() = default;
    explicit TemplateU32Sequences(const RecurrenceTemplateInput& input);

    [[nodiscard]] Result<std::span<const std::uint32_t>> lookup(std::uint32_t id, std::string_view label) const;

private:
    const RecurrenceTemplateInput* input_ = nullptr;
    TemplateRangeSpans<std::uint32_t> spans_;
};

// The decoded shared catalogues.
struct TemplateCatalogues {
    std::vector<std::string_view> strings;
    std::vector<Sha256Digest> digests;
    std::vector<ExactComplexRational> exact_factors;
    TemplateU32Sequences u32_sequences;
};

struct TemplateInputSummary {
    Sha256Digest catalog_digest{};
    Sha256Digest compiled_model_digest{};
    Sha256Digest prepared_kernel_pack_digest{};
    std::uint32_t parameter_count = 0;
    std::uint32_t current_state_count = 0;
    std::uint32_t source_count = 0;
    std::uint32_t quantum_flow_count = 0;
    std::uint32_t contact_orbit_certificate_count = 0;
    std::uint32_t contact_orbit_step_count = 0;
    std::uint32_t transition_count = 0;
    std::uint32_t propagator_count = 0;
    std::uint32_t closure_count = 0;
    std::uint32_t color_contraction_count = 0;
    std::uint32_t lc_color_transition_witness_count = 0;
    std::uint32_t symmetry_proof_count = 0;
    std::uint32_t runtime_helicity_contract_count = 0;
    std::uint32_t evaluator_binding_count = 0;
    std::uint32_t prepared_kernel_count = 0;
};

struct RecurrenceTemplateCatalog {
    RecurrenceTemplateInput input;
    TemplateInputSummary summary;
};

// Working state shared by the template tables of one read.
struct TemplateReadState {
    std::map<std::uint32_t, TemplateStringOwner> string_owners;
    std::set<std::uint32_t> used_semantic_digests;
    std::uint32_t prepared_kernel_count = 0;  // distinct kernels the evaluator bindings name
};

[[nodiscard]] Result<TemplateCatalogues> read_template_catalogs(const RecurrenceTemplateInput& input);
[[nodiscard]] Result<TemplateInputSummary> read_recurrence_template_input_v1(const RecurrenceTemplateInput& input);
// Reads the input and pairs it with its summary; drops it on failure.
[[nodiscard]] Result<RecurrenceTemplateCatalog> check_recurrence_template_input(RecurrenceTemplateInput input);

// Shared template helpers.
// The u32 sequence with that id (possibly empty), the id and its range
// checked against the sequence tables; the lowering reads its sequences
// through it too.
[[nodiscard]] Result<std::span<const std::uint32_t>> lookup_template_u32_sequence(const RecurrenceTemplateInput& input,
                                                                                  std::uint32_t id,
                                                                                  std::string_view label);
// The orientation a current state's stored code names: InvalidArgument
// "unsupported current orientation {code}" for any other code.
[[nodiscard]] Result<ParticleOrientation> current_state_orientation(std::uint8_t code);
[[nodiscard]] Result<std::uint32_t> check_template_id(std::uint64_t id, std::uint64_t target_length,
                                                      std::string_view label);
// Row i of the first `rows` rows must carry id i: "{label} row {} has
// noncanonical id {}".
[[nodiscard]] Status check_template_row_ids(std::span<const std::uint32_t> ids, std::uint64_t rows,
                                            std::string_view label);
[[nodiscard]] Status register_template_string_owner(TemplateReadState& state, std::uint32_t id,
                                                    TemplateStringOwner owner, std::string_view label);
[[nodiscard]] Status check_template_digest_reuse(TemplateReadState& state, std::uint32_t id, std::string_view label);
[[nodiscard]] Result<Int128> read_template_exact_decimal(std::string_view text, bool denominator,
                                                         std::string_view label);
[[nodiscard]] Status check_lc_representation_kind(std::string_view word, std::int32_t representation,
                                                  std::string_view label);

}  // namespace corvesta::recurrence
