/*
 * Checks the source tables against each other and against the dispatcher, then flattens them into
 * records that need no further lookup. For each slot the path runs from the selection to its
 * variant, from there to the source row and the dispatcher's template, and last to the variant's
 * embeddings. An index is compared with its table's size before it is used, so the order of the
 * checks matters. The first failure returns at once and the partly filled result is dropped.
 */
#include "core/recurrence/on_the_fly/persisted/selected_source_tables.hpp"

#include <algorithm>
#include <utility>

#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_backend/source_kernels.hpp"
#include "core/recurrence/direct_runtime/union_sources.hpp"

namespace corvesta::on_the_fly {
namespace {

using recurrence::direct_runtime::cold_bound_union_source_error;

struct Complex {
    double re = 0.0;
    double im = 0.0;
};

// Numerator and denominator are each converted to double and then divided, so 1/2 gives 0.5.
// Denominators must be nonzero, which is not checked here.
Complex to_binary64(const ExactComplexRational& value) noexcept {
    return {static_cast<double>(value.real.numerator) / static_cast<double>(value.real.denominator),
            static_cast<double>(value.imag.numerator) / static_cast<double>(value.imag.denominator)};
}

// Compares the stored numbers, so 2/2 would not pass as one: the fraction has to be in lowest
// terms. The imaginary denominator does not matter once its numerator is zero.
bool is_unit(const ExactComplexRational& value) noexcept {
    return value.real.numerator == 1 && value.real.denominator == 1 && value.imag.numerator == 0;
}

const RuntimeSourceTemplate* find_template(const SourceIrDispatchDomain& domain, std::uint32_t source_row,
                                           std::uint32_t source_template) {
    const auto key = [](const RuntimeSourceTemplate& t) { return std::pair(t.source_row, t.source_template); };
    const auto wanted = std::pair(source_row, source_template);
    // Binary search, valid only while the templates stay sorted by (source row, source template).
    // It stops at the first key not below the wanted one, which may be a larger key or the end,
    // hence the test for equality after it.
    const auto it = std::lower_bound(domain.templates.begin(), domain.templates.end(), wanted,
                                     [&](const RuntimeSourceTemplate& t, const auto& w) { return key(t) < w; });
    if (it == domain.templates.end() || key(*it) != wanted) return nullptr;
    return &*it;
}

}  // namespace

Result<BoundUnionSources> check_selected_source_tables(const SourceIrDispatcher* dispatcher,
                                                       const SelectedSourceTables& tables) {
    if (dispatcher == nullptr) return fail_integrity("all-flow-union recurrence backend has no SourceIR dispatcher");
    const auto refuse = [](std::string_view text) { return fail(cold_bound_union_source_error(text)); };
    // Equal counts, together with the slot test on each row below, mean that every source row is
    // used by exactly one selection.
    if (tables.source_rows.empty() || tables.variants.empty() || tables.embeddings.empty() ||
        tables.exact_factors.empty() || tables.current_arena_size == 0 || tables.momentum_form_count == 0 ||
        tables.selections.size() != tables.source_rows.size())
        return refuse("selected source tables or execution shape are empty or inconsistent");

    BoundUnionSources bound;
    bound.sources.reserve(tables.selections.size());  // bounded by the caller's tables
    for (std::size_t l = 0; l < tables.selections.size(); ++l) {
        const SelectedSourceSelection& selection = tables.selections[l];
        // Puts record l at slot l, so the bound records need no slot field of their own.
        if (selection.source_slot != l) return refuse("source selections are not in canonical source-slot order");
        if (selection.variant >= tables.variants.size()) return refuse("dispatch variant is out of bounds");
        const SelectedDispatchVariant& variant = tables.variants[selection.variant];
        if (variant.source_row >= tables.source_rows.size()) return refuse("source row is out of bounds");
        const SelectedSourceRow& row = tables.source_rows[variant.source_row];
        if (row.source_slot != l || row.dispatch_domain != variant.dispatch_domain ||
            row.momentum_form >= tables.momentum_form_count)
            return refuse("source row, dispatch domain, or momentum form is inconsistent");
        if (row.structural_factor >= tables.exact_factors.size()) return refuse("source row factor is out of bounds");
        // The bound record has no place for this factor and the coefficients below leave it out,
        // so any value but one would be lost.
        if (!is_unit(tables.exact_factors[row.structural_factor]))
            return refuse("union source row has a non-unit structural factor");
        if (variant.crossing_factor >= tables.exact_factors.size()) return refuse("crossing factor is out of bounds");
        const Complex crossing = to_binary64(tables.exact_factors[variant.crossing_factor]);
        if (variant.dispatch_domain >= dispatcher->domains.size()) return refuse("dispatch domain is out of bounds");
        const RuntimeSourceTemplate* source =
            find_template(dispatcher->domains[variant.dispatch_domain], variant.source_row, variant.source_template);
        if (source == nullptr) return refuse("runtime source template is absent from its domain");
        // 0 for an unknown kind, which no variant can claim.
        const std::uint32_t components = recurrence::direct_backend::source_component_count(source->wave_function_kind);
        if (source->template_id != variant.template_id || components == 0 || components != variant.component_count)
            return refuse("runtime source template disagrees with its variant descriptor");
        if (source->mass_parameter && *source->mass_parameter >= tables.mass_parameter_count)
            return refuse("runtime source mass parameter is out of bounds");
        // The start is 64 bits wide, so the sum is checked before the comparison: a start of 2^64
        // - 1 with count 2 would otherwise wrap to 1 and look in range.
        const auto embedding_end = checked_add(variant.embedding_start, std::uint64_t{variant.embedding_count});
        if (!embedding_end) return refuse("embedding range overflows usize");
        if (*embedding_end > tables.embeddings.size()) return refuse("embedding range is out of bounds");
        if (variant.embedding_count == 0) return refuse("embedding range is empty");
        // The embeddings write components [start, start + count) of the arena.
        const auto destination_end = checked_add(row.destination_start, variant.embedding_count);
        if (!destination_end) return refuse("destination range overflows u32");
        // The end is exclusive: start 6 with count 2 just fits an arena of 8 components.
        if (*destination_end > tables.current_arena_size)
            return refuse("destination range is outside the current arena");
        if (!fits_u32(bound.embeddings.size())) return refuse("bound embedding start exceeds u32");
        const auto embedding_start = static_cast<std::uint32_t>(bound.embeddings.size());
        for (std::uint32_t k = 0; k < variant.embedding_count; ++k) {
            const SelectedSourceEmbedding& embedding = tables.embeddings[variant.embedding_start + k];
            // Entry k has to describe component k, because the bound embedding keeps no ordinal
            // and its place in the list alone gives its offset from destination_start.
            if (embedding.component_ordinal != k) return refuse("embedding components are not in canonical order");
            if (embedding.factor >= tables.exact_factors.size()) return refuse("embedding factor is out of bounds");
            BoundSourceEmbedding out;
            out.source_component = embedding.source_component;
            if (embedding.source_component != kNoSourceComponent) {
                // Only -1 means no component. Other negative values are refused here, before the
                // cast would turn them into large unsigned numbers.
                if (embedding.source_component < 0 ||
                    static_cast<std::uint32_t>(embedding.source_component) >= variant.component_count)
                    return refuse("embedding source component is out of bounds");
                const Complex factor = to_binary64(tables.exact_factors[embedding.factor]);
                // Complex product of the crossing and embedding factors, formed once here. With
                // both equal to i, the real part is 0 * 0 - 1 * 1 = -1 and the imaginary part 0 *
                // 1 + 1 * 0 = 0.
                out.coefficient_real = crossing.re * factor.re - crossing.im * factor.im;
                out.coefficient_imag = crossing.re * factor.im + crossing.im * factor.re;
            }
            bound.embeddings.push_back(out);
        }
        BoundUnionSource record;
        record.has_mass = source->mass_parameter.has_value();
        // An absent mass is stored as 0, which is also a valid parameter index, so readers must
        // look at has_mass first.
        record.mass_parameter = source->mass_parameter.value_or(0);
        record.template_id = source->template_id;
        record.kernel_word = source->kernel_word;
        record.kernel_byte = source->kernel_byte;
        record.kernel_half = source->kernel_half;
        record.wave_function_kind = source->wave_function_kind;
        record.destination_start = row.destination_start;
        record.momentum_form = row.momentum_form;
        record.embedding_start = embedding_start;
        record.embedding_count = variant.embedding_count;
        bound.sources.push_back(record);
    }
    bound.current_arena_size = tables.current_arena_size;
    bound.momentum_form_count = tables.momentum_form_count;
    bound.mass_parameter_count = tables.mass_parameter_count;
    return bound;
}

}  // namespace corvesta::on_the_fly
