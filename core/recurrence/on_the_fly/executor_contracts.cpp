/*
 * Resolves rows of the template tables into executor contracts and wraps a contract into an
 * operation key. The tables share one path: TemplateRows takes a table's columns, and its
 * contract() follows a row to its evaluator binding and to the digests of both rows. The full read
 * loads the shared catalogues first, since the digests and exact factors come from them, then
 * resolves sources, transitions, closures with their coefficients, and propagators. A lookup that
 * fails ends the read with its error, so callers see complete contracts or none.
 */
#include "core/recurrence/on_the_fly/executor_contracts.hpp"

#include <fmt/format.h>

#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/template/template_input.hpp"

namespace corvesta::on_the_fly {
namespace {

Result<Sha256Digest> digest_at(std::span<const Sha256Digest> digests, std::uint32_t id, std::string_view label) {
    // An id equal to the table size is already refused: with 3 digests, id 2 is the last one
    // accepted and id 3 gives the error.
    if (id >= digests.size())
        return fail(CorvestaErrorKind::InvalidArgument, fmt::format("{} digest {} is absent", label, id));
    return digests[id];
}

// The evaluator bindings, whose stored IDs and semantic digest IDs the
// contracts take.
using Bindings = recurrence::EvaluatorBindingsTable;

Result<Bindings> read_bindings(const recurrence::RecurrenceTemplateInput& in) {
    return recurrence::read_template_table_if_any<Bindings>(in);
}

// The contract of row `row` of the table T; `kind` names it in the refusals.
class TemplateRows {
public:
    // The resulting object owns nothing: it keeps a reference to the bindings and views of the
    // digests and columns, so `bindings`, the digests and the column storage must outlive it. The
    // callers here keep bindings and digests as locals declared before it.
    template <class T>
    static Result<TemplateRows> of(const recurrence::RecurrenceTemplateInput& in, std::string_view kind,
                                   const Bindings& bindings, std::span<const Sha256Digest> digests) {
        const T t = CORVESTA_TRY(recurrence::read_template_table_if_any<T>(in));
        TemplateRows out(kind, bindings, digests);
        out.rows_ = t.rows;
        out.id_ = t.id;
        out.binding_ = t.evaluator_binding_id;
        out.digest_ = t.semantic_digest_id;
        return out;
    }

    Result<CompactExecutorTemplate> contract(std::uint32_t row) const {
        // The row is checked before any column is indexed, because the columns are plain spans
        // without bounds checks.
        if (row >= rows_)
            return fail(on_the_fly_recurrence_integrity_error(fmt::format("{} executor template is absent", kind_)));
        // The column holds a row position in the bindings table, not a binding ID. If it reads 5,
        // the contract takes its ID from bindings_.id[5], which may be 17, and 17 is what goes
        // into the contract.
        const std::uint32_t binding = binding_[row];
        if (binding >= bindings_.rows)
            return fail(on_the_fly_recurrence_integrity_error(fmt::format("{} executor binding is absent", kind_)));
        CompactExecutorTemplate c;
        c.template_id = id_[row];
        c.evaluator_binding_id = bindings_.id[binding];
        c.semantic_digest = CORVESTA_TRY(digest_at(digests_, digest_[row], fmt::format("{} semantic", kind_)));
        c.evaluator_digest = CORVESTA_TRY(
            digest_at(digests_, bindings_.semantic_digest_id[binding], fmt::format("{} evaluator semantic", kind_)));
        return c;
    }

private:
    TemplateRows(std::string_view kind, const Bindings& bindings, std::span<const Sha256Digest> digests)
        : kind_(kind), bindings_(bindings), digests_(digests) {}
    std::string_view kind_;
    const Bindings& bindings_;
    std::span<const Sha256Digest> digests_;
    std::span<const std::uint32_t> id_, binding_, digest_;
    std::uint64_t rows_ = 0;
};

}  // namespace

Result<std::map<std::uint32_t, CompactPropagatorTemplate>> build_compact_propagator_templates(
    const recurrence::RecurrenceTemplateInput& input, std::span<const Sha256Digest> digests,
    const std::map<std::uint32_t, std::pair<std::uint32_t, std::uint8_t>>& propagator_contracts) {
    const Bindings bindings = CORVESTA_TRY(read_bindings(input));
    const TemplateRows rows =
        CORVESTA_TRY(TemplateRows::of<recurrence::PropagatorsTable>(input, "propagator", bindings, digests));
    std::map<std::uint32_t, CompactPropagatorTemplate> out;
    for (const auto& [state, contract] : propagator_contracts) {
        // The first value is used both as the row in the propagator table and as the key of the
        // result; a state whose second value is 0 adds nothing.
        const auto [propagator, applies] = contract;
        if (!applies) continue;
        const CompactExecutorTemplate c = CORVESTA_TRY(rows.contract(propagator));
        const CompactPropagatorTemplate t{c.template_id, c.evaluator_binding_id, c.semantic_digest, c.evaluator_digest};
        // Several states may share a propagator. States 4 and 7 both naming propagator 2 give one
        // entry: the first stays and the second has to equal it.
        const auto [at, fresh] = out.try_emplace(propagator, t);
        if (!fresh && !(at->second == t))
            return fail(
                on_the_fly_recurrence_integrity_error("equal propagator identities have different prepared contracts"));
    }
    return out;
}

Result<OnTheFlyExecutorContracts> read_on_the_fly_executor_contracts(
    const recurrence::RecurrenceTemplateInput& input, const recurrence::construct_detail::ConstructionCatalog& catalog,
    const CompactProcessSeed& seed) {
    const recurrence::TemplateCatalogues shared = CORVESTA_TRY(recurrence::read_template_catalogs(input));
    const Bindings bindings = CORVESTA_TRY(read_bindings(input));
    OnTheFlyExecutorContracts out;
    const TemplateRows sources =
        CORVESTA_TRY(TemplateRows::of<recurrence::SourcesTable>(input, "source", bindings, shared.digests));
    for (const SourceAnchor& anchor : seed.source_anchors)
        for (const SourceState& state : anchor.states) {
            // The contract depends on the source template alone, but the key also holds the
            // current state, so one source used in two states gets two equal entries. States
            // repeated under other anchors are skipped before the lookup.
            const auto key = std::pair(state.source_template_id, state.current_state_template_id);
            if (!out.sources.contains(key))
                out.sources.emplace(key, CORVESTA_TRY(sources.contract(state.source_template_id)));
        }
    const TemplateRows transitions =
        CORVESTA_TRY(TemplateRows::of<recurrence::TransitionsTable>(input, "transition", bindings, shared.digests));
    for (const auto& t : catalog.transitions) out.transitions.emplace(t.id, CORVESTA_TRY(transitions.contract(t.id)));
    const TemplateRows closures =
        CORVESTA_TRY(TemplateRows::of<recurrence::ClosuresTable>(input, "closure", bindings, shared.digests));
    // The same closure template may appear under several state keys; emplace keeps the first
    // entry, and a repeat resolves the same row.
    for (const auto& [states, list] : catalog.closures)
        for (const auto& c : list) out.closures.emplace(c.template_id, CORVESTA_TRY(closures.contract(c.template_id)));
    {
        const auto t = CORVESTA_TRY(recurrence::read_template_table_if_any<recurrence::ClosuresTable>(input));
        const auto coefficients = t.component_coefficient_sequence_id;
        for (const auto& [id, contract] : out.closures) {
            if (id >= t.rows) return fail(on_the_fly_recurrence_integrity_error("closure executor template is absent"));
            // Coefficients are reached in two steps: the row names a sequence, and the sequence
            // holds positions in the exact factors. A sequence of 3, 0 yields exact_factors[3],
            // then exact_factors[0]; this order is kept because each value belongs to the
            // component at its position.
            const auto factors = CORVESTA_TRY(recurrence::construct_detail::template_u32_sequence(
                input, coefficients[id], "closure component coefficients"));
            std::vector<ExactComplexRational> values;
            values.reserve(factors.size());
            for (const std::uint32_t f : factors) {
                if (f >= shared.exact_factors.size())
                    return fail(CorvestaErrorKind::InvalidArgument,
                                fmt::format("closure component coefficient factor {} is absent", f));
                values.push_back(shared.exact_factors[f]);
            }
            out.closure_coefficients.emplace(id, std::move(values));
        }
    }
    out.propagators = CORVESTA_TRY(build_compact_propagator_templates(input, shared.digests, catalog.propagators));
    return out;
}

OperationKey executor_operation_key(const CompactExecutorTemplate& t, const Sha256Digest& direct_catalog,
                                    DirectExecutorRole role) {
    // Filled by position, so the order must follow the fields of OperationKey. The two IDs share a
    // type, as do the three digests, so a swap would still compile. The role is stored twice, as
    // enum and as number.
    return {direct_catalog,
            t.template_id,
            t.semantic_digest,
            t.evaluator_binding_id,
            t.evaluator_digest,
            role,
            static_cast<std::uint8_t>(role)};
}

Result<OperationKey> find_propagator_executor_contract(
    const std::map<std::uint32_t, CompactPropagatorTemplate>& propagators, const CompactProcessSeed& seed,
    std::uint32_t propagator) {
    const auto found = propagators.find(propagator);
    if (found == propagators.end())
        return fail(on_the_fly_recurrence_integrity_error("propagator executor contract is absent"));
    const CompactPropagatorTemplate& p = found->second;
    // Repacks the propagator's fields into the general contract form, whose fields stand in the
    // same order, so that keys of all roles are built in one place.
    return executor_operation_key({p.propagator_id, p.evaluator_binding_id, p.semantic_digest, p.evaluator_digest},
                                  seed.direct_catalog_digest, DirectExecutorRole::Finalization);
}

}  // namespace corvesta::on_the_fly
