// The source tables of an all-flow-union family bound for execution.
//
// In an all-flow-union recursion the source currents are filled from
// runtime source templates through the SourceIR dispatcher: one selection
// per source slot names a dispatch variant, the variant names its source
// row, its template and its embeddings (template component -> arena
// component, with an exact factor), and the row names where in the current
// arena the source lands.  Before any of it runs the tables are checked
// against each other and against the dispatcher, once, and flattened into
// one bound record per slot and a list of binary64 embedding coefficients,
// so that the source fill indexes nothing it has not seen checked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta::on_the_fly {

inline constexpr std::int32_t kNoSourceComponent = -1;

struct SelectedSourceSelection {
    std::uint32_t source_slot = 0;
    std::uint32_t variant = 0;
};

struct SelectedSourceRow {
    std::uint32_t source_slot = 0;
    std::uint32_t destination_start = 0;  // first component in the current arena
    std::uint32_t momentum_form = 0;
    std::uint32_t dispatch_domain = 0;
    std::uint32_t structural_factor = 0;
};

struct SelectedDispatchVariant {
    std::uint64_t embedding_start = 0;
    std::uint32_t source_row = 0;
    std::uint32_t dispatch_domain = 0;
    std::uint32_t source_template = 0;  // the template's key within its domain
    std::uint32_t template_id = 0;
    std::uint32_t crossing_factor = 0;
    std::uint32_t embedding_count = 0;
    std::uint32_t component_count = 0;
};

struct SelectedSourceEmbedding {
    std::uint32_t component_ordinal = 0;
    std::int32_t source_component = kNoSourceComponent;  // -1 writes zero
    std::uint32_t factor = 0;
};

struct SelectedSourceTables {
    std::span<const SelectedSourceSelection> selections;
    std::span<const SelectedSourceRow> source_rows;
    std::span<const SelectedDispatchVariant> variants;
    std::span<const SelectedSourceEmbedding> embeddings;
    std::span<const ExactComplexRational> exact_factors;
    std::uint32_t current_arena_size = 0;     // G
    std::uint32_t momentum_form_count = 0;    // W
    std::uint32_t mass_parameter_count = 0;   // S
};

// One runtime source template of a SourceIR dispatch domain.  The last three
// fields are the kernel's own and are carried unchanged into the bound record.
struct RuntimeSourceTemplate {
    std::uint32_t source_row = 0;
    std::uint32_t source_template = 0;
    std::uint32_t template_id = 0;
    std::optional<std::uint32_t> mass_parameter;
    std::uint8_t wave_function_kind = 0;  // 0 scalar, 1 Weyl, 2 Dirac, 3 vector, 4 spin-2
    std::uint64_t kernel_word = 0;
    std::uint8_t kernel_byte = 0;
    std::uint16_t kernel_half = 0;
};

// Templates of a domain sorted by (source row, source template).
struct SourceIrDispatchDomain {
    std::vector<RuntimeSourceTemplate> templates;
};

struct SourceIrDispatcher {
    std::vector<SourceIrDispatchDomain> domains;
};

struct BoundUnionSource {
    bool has_mass = false;
    std::uint32_t mass_parameter = 0;
    std::uint32_t template_id = 0;
    std::uint64_t kernel_word = 0;
    std::uint8_t kernel_byte = 0;
    std::uint16_t kernel_half = 0;
    std::uint8_t wave_function_kind = 0;
    std::uint32_t destination_start = 0;
    std::uint32_t momentum_form = 0;
    std::uint32_t embedding_start = 0;  // into BoundUnionSources::embeddings
    std::uint32_t embedding_count = 0;
    friend bool operator==(const BoundUnionSource&, const BoundUnionSource&) = default;
};

struct BoundSourceEmbedding {
    double coefficient_real = 0.0;
    double coefficient_imag = 0.0;
    std::int32_t source_component = kNoSourceComponent;
    friend bool operator==(const BoundSourceEmbedding&, const BoundSourceEmbedding&) = default;
};

struct BoundUnionSources {
    std::vector<BoundUnionSource> sources;  // one per selection, in slot order
    std::vector<BoundSourceEmbedding> embeddings;
    std::uint32_t current_arena_size = 0;
    std::uint32_t momentum_form_count = 0;
    std::uint32_t mass_parameter_count = 0;
};

// The first failed check, in a fixed order: without a dispatcher Integrity
// "all-flow-union recurrence backend has no SourceIR dispatcher"; otherwise
// "cold-bound recurrence union source: {text}" naming the inconsistent
// table relation.
[[nodiscard]] Result<BoundUnionSources> check_selected_source_tables(const SourceIrDispatcher* dispatcher,
                                                                     const SelectedSourceTables& tables);

}  // namespace corvesta::on_the_fly
