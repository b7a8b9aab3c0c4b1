/*
 * Turns a prepared executor pool and a table of source dispatch domains into one
 * DirectExecutorBinding that has a slot for each executor id of a plan. The domains are sorted and
 * checked first, because both the spin-state source fill and the union dispatcher are built from
 * them. The pool's built-in and native entries are then copied into handles, and source executors
 * that the row groups use but the pool cannot supply get handles from an IntrinsicExecutorSet. A
 * BoundExecutors object ends up holding the pool and those source tables, and the binding keeps it
 * alive through its owner.
 */
#include "core/engine/recurrence_backend/catalog_binding.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"
#include "core/recurrence/direct_runtime/native_executors.hpp"

namespace corvesta::recurrence_lane {

namespace intr = direct_arena::intrinsics;

namespace {

// Declared ahead of its body because union_states_from_domains calls it. The unnamed namespace
// reopened further down is the same one within this translation unit, so the definition there is
// the one this declaration names.
std::uint8_t source_orientation(std::uint8_t identity);

// What the runtime's executors point into: the pool's kernels and records
// and the source wave-function tables built from the source domains.
struct BoundExecutors {
    // Handles copied from pool entries carry raw context pointers, so the pool has to live as long
    // as the binding does.
    std::shared_ptr<const PreparedExecutorPool> pool;
    // Stays null when no used executor id needed a source fill.
    std::shared_ptr<rd::IntrinsicExecutorSet> sources;
    // Stays null unless the plan's strategy is AllFlowUnion.
    std::shared_ptr<const rd::UnionSourceBindings> union_sources;
};

// The union keys of the domains as the built-in dispatcher's bindings: the
// particle each (source row, runtime variant) of a domain stands for.
std::vector<rd::UnionSourceState> union_states_from_domains(const SourceDomainTable& domains) {
    std::vector<rd::UnionSourceState> out;
    // The index d becomes the state's domain number, so empty domains are walked past but still
    // counted. With domains {empty, two union keys}, both states come out with domain 1.
    for (std::size_t d = 0; d < domains.size(); ++d)
        for (const ReadySourceDomainEntry& e : domains[d]) {
            const auto* key = std::get_if<RecurrenceReadySourceKeyV1::Union>(&e.key.key);
            // Spin-state keys are skipped here and picked up by source_spec_from_domains, which
            // skips the union keys in turn. An entry therefore reaches exactly one of the two
            // builders.
            if (key == nullptr) continue;
            rd::UnionSourceState s;
            s.domain = static_cast<std::uint32_t>(d);
            s.source_row = key->source_row;
            s.runtime_variant = key->runtime_variant;
            s.crossed_spin_state = e.semantics.spin_state;
            s.spin = spin_class_code(e.semantics.spin_class);
            s.orientation = source_orientation(e.semantics.identity);
            s.helicity = e.semantics.helicity;
            s.chirality = e.semantics.chirality;
            s.mass_parameter = e.semantics.mass_slot;
            out.push_back(s);
        }
    return out;
}

// An identity value, not a value that source_orientation returns: that function folds 2 into 0.
// The fermion check therefore has to test the raw identity, before the distinction is lost.
constexpr std::uint8_t kSelfConjugateOrientation = 2;

bool unit(std::int32_t v) { return v == 1 || v == -1; }

// Chirality is examined for two-component fermions only; the other spin kinds pass with whatever
// chirality they carry. The message does not say which domain the entry came from.
Status check_source_spin_data(const SourceSemantics& s) {
    switch (s.spin_class) {
        case SourceSpinClass::Scalar:
            if (s.helicity != 0) return fail_invalid_argument("direct recurrence scalar source helicity must be zero");
            return {};
        case SourceSpinClass::TwoComponentFermion:
        case SourceSpinClass::FourComponentFermion:
            if (s.identity == kSelfConjugateOrientation)
                return fail_invalid_argument(
                    "direct recurrence SourceIR fermion cannot use self-conjugate orientation");
            if (!unit(s.helicity))
                return fail_invalid_argument("direct recurrence fermion source helicity must be -1 or +1");
            if (s.spin_class == SourceSpinClass::TwoComponentFermion && !unit(s.chirality))
                return fail_invalid_argument("direct recurrence Weyl source chirality must be -1 or +1");
            return {};
        case SourceSpinClass::Vector:
            if (s.helicity < -1 || s.helicity > 1)
                return fail_invalid_argument("direct recurrence vector source helicity must be -1, 0, or +1");
            return {};
        case SourceSpinClass::Spin2:
            if (s.helicity < -2 || s.helicity > 2)
                return fail_invalid_argument("direct recurrence spin-2 source helicity must be between -2 and +2");
            return {};
    }
    // The switch has no default, so a spin class outside the listed enumerators falls through to
    // here and becomes an error.
    return fail_invalid_argument("direct recurrence source has an unknown spin kind");
}

}  // namespace

namespace {
// Identity 1 maps to 1 and everything else to 0, so identities 0 and 2 both give orientation 0.
std::uint8_t source_orientation(std::uint8_t identity) { return identity == 1 ? 1 : 0; }

}  // namespace

// Works in two steps: the entry pointer must be a known intrinsic contribution shape, and that
// shape's vertex kind must have a fused counterpart. A miss at either step gives nullopt, which
// the caller stores as it is without failing the bind.
std::optional<rd::ContributionIntrinsicCapability> fused_contribution_capability(const PoolExecutorEntry& e) {
    const auto shape = rd::intrinsic_contribution_shape(e.entry);
    const auto fused = shape ? intr::fused_vertex_of(shape->vertex_kind) : std::nullopt;
    if (!fused) return std::nullopt;
    // The cast relies on a fusible built-in entry having an IntrinsicScale as its context. The
    // pointer is also stored in the capability, so the scale must outlive it.
    const auto* scale = static_cast<const intr::IntrinsicScale*>(e.context);
    rd::ContributionIntrinsicCapability cap;
    cap.context = scale;
    cap.parent_component_counts[0] = shape->left;
    cap.parent_component_counts[1] = shape->right;
    cap.vertex_kind = shape->vertex_kind;
    cap.destination_component_count = shape->destination;
    // A count rather than an index: a scale that reads parameter_index 3 needs at least 4
    // parameters, while a scale of another kind needs none.
    cap.required_parameter_count = scale->kind == intr::kScaleTimesParameter ? scale->parameter_index + 1 : 0;
    cap.interaction_part = recurrence::direct_backend::interaction_part_of(*fused);
    cap.kind = shape->uses_momenta ? 1 : 0;
    return cap;
}

rd::IntrinsicExecutorSpec source_spec_from_domains(const SourceDomainTable& domains) {
    rd::IntrinsicExecutorSpec spec;
    spec.role = DirectExecutorRole::Source;
    spec.intrinsic_id = std::string(rd::kSourceFillPrefix) + "source-domains.v1";
    for (std::size_t t = 0; t < domains.size(); ++t)
        for (const ReadySourceDomainEntry& e : domains[t]) {
            const auto* spin_state = std::get_if<std::int32_t>(&e.key.key);
            if (spin_state == nullptr) continue;  // union keys belong to all-flow-union plans
            rd::IntrinsicSourceState s;
            // The template number is the position in the table, which is why empty domains must
            // keep their slots and the table must not be compacted.
            s.source_template = static_cast<std::uint32_t>(t);
            s.spin_state = *spin_state;
            s.spin = spin_class_code(e.semantics.spin_class);
            s.orientation = source_orientation(e.semantics.identity);
            s.helicity = e.semantics.helicity;
            s.chirality = e.semantics.chirality;
            s.mass_parameter = e.semantics.mass_slot;
            spec.sources.push_back(s);
        }
    return spec;
}

// Takes the table by value and sorts that copy, so a caller's own table keeps its order. Spin data
// is checked before the keys are compared, so an entry with impossible spin data is reported ahead
// of a mixed or repeated key.
Result<SourceDomainTable> build_source_dispatch_domains(SourceDomainTable domains) {
    // Domains are numbered by the plan's source templates, and a lowered
    // plan declares templates that no source row uses: such a slot stays
    // empty and dispatches nothing. A table without any entry is refused.
    if (std::ranges::all_of(domains, [](const auto& domain) { return domain.empty(); }))
        return fail_invalid_argument("direct recurrence source catalog must contain at least one dispatch domain");
    for (std::size_t d = 0; d < domains.size(); ++d) {
        std::vector<ReadySourceDomainEntry>& domain = domains[d];
        // Sorting brings equal keys next to each other, which lets the repeat check below compare
        // neighbours only.
        std::ranges::stable_sort(domain, {}, &ReadySourceDomainEntry::key);
        for (const ReadySourceDomainEntry& e : domain) CORVESTA_TRY(check_source_spin_data(e.semantics));
        // Comparing neighbours is enough for mixed kinds too: a domain that holds both has at
        // least one adjacent pair whose variant index differs.
        for (std::size_t i = 1; i < domain.size(); ++i)
            if (domain[i].key.key.index() != domain[i - 1].key.key.index())
                return fail_invalid_argument(
                    fmt::format("direct recurrence source dispatch domain {} mixes spin and runtime-variant keys", d));
        for (std::size_t i = 1; i < domain.size(); ++i)
            if (domain[i].key == domain[i - 1].key)
                return fail_invalid_argument(
                    fmt::format("direct recurrence source dispatch domain {} repeats a dispatch key", d));
    }
    return domains;
}

Result<SourceDomainTable> require_source_dispatch_domains(std::uint64_t source_rows, SourceDomainTable domains) {
    if (source_rows == 0) return fail_integrity("process recurrence plan has no source rows");
    return build_source_dispatch_domains(std::move(domains));
}

Result<rd::DirectExecutorBinding> bind_prepared_catalogs_to_row_groups(const DirectRecurrencePlan& plan,
                                                                       std::shared_ptr<const PreparedExecutorPool> pool,
                                                                       const SourceDomainTable& source_domains) {
    const auto& parts = plan.parts();
    const SourceDomainTable domains =
        CORVESTA_TRY(require_source_dispatch_domains(parts.sources.size(), source_domains));
    const std::uint32_t count = parts.direct_executors;
    // The three pool vectors are indexed by the same executor id in the loop below, so each must
    // have exactly the plan's executor count.
    if (pool->entries.size() != count || pool->roles.size() != count || pool->shapes.size() != count)
        return fail_integrity(
            fmt::format("prepared Direct-Arena catalog has {} executors, expected {}", pool->entries.size(), count));
    // Marks the ids that some row group runs. An id left unmarked may lack a handle without
    // failing the bind.
    std::vector<bool> used(count, false);
    for (const DirectRowGroup& g : parts.row_groups) {
        if (g.executor == kDirectAbsent) continue;
        if (g.executor >= count)
            return fail_integrity(
                fmt::format("recurrence row group references absent prepared executor {}", g.executor));
        used[g.executor] = true;
    }
    rd::DirectExecutorBinding binding;
    binding.handles.resize(count);
    binding.metadata.resize(count);
    binding.capabilities.resize(count);
    // Kept at full length so that the handles bound from it line up with executor ids. Ids that
    // need no source fill keep a default spec with an empty intrinsic_id.
    std::vector<rd::IntrinsicExecutorSpec> sources(count);
    bool any_source = false;
    for (std::uint32_t id = 0; id < count; ++id) {
        const std::optional<PoolExecutorEntry>& e = pool->entries[id];
        if (e && e->entry != nullptr) {
            binding.handles[id] = {e->role, e->context, e->entry};
            if (e->role == DirectExecutorRole::Contribution) {
                if (!pool->shapes[id])
                    return fail_integrity(fmt::format("prepared contribution executor {} has no shape", id));
                binding.metadata[id] = rd::ContributionMetadata{
                    pool->shapes[id]->destination_components,
                    static_cast<std::uint8_t>(pool->shapes[id]->uses_exact_factor ? rd::kContributionSharedFactor : 0)};
                binding.capabilities[id] = fused_contribution_capability(*e);
            }
            continue;
        }
        if (e && e->native != nullptr) {
            // A prepared call into a verified native library: the entry takes
            // the built-in kernels' arguments and reads its couplings from
            // the parameter planes.
            binding.handles[id] = rd::native_executor_handle(e->role, e->native->entry);
            if (e->role == DirectExecutorRole::Contribution) {
                if (!pool->shapes[id])
                    return fail_integrity(fmt::format("prepared contribution executor {} has no shape", id));
                // The flags are 0 even if the shape says uses_exact_factor, unlike the built-in
                // branch above, and no fused capability is set.
                binding.metadata[id] = rd::ContributionMetadata{pool->shapes[id]->destination_components, 0};
            }
            continue;
        }
        // An executor with neither entry nor native call is tolerated while no row uses it; its
        // handle stays at the default value.
        if (!used[id]) continue;
        const std::uint16_t role = pool->roles[id];
        if (role == kUnprovidedExecutorRole) return fail_integrity("prepared executor role is absent");
        if (role != std::to_underlying(DirectExecutorRole::Source))
            return fail_integrity(fmt::format("referenced prepared non-source executor {} has no loaded handle", id));
        sources[id] = source_spec_from_domains(domains);
        any_source = true;
    }
    auto owner = std::make_shared<BoundExecutors>();
    if (any_source) {
        owner->sources = CORVESTA_TRY(rd::IntrinsicExecutorSet::bind(sources));
        const std::vector<rd::DirectExecutorHandle> handles = owner->sources->handles();
        // A non-empty intrinsic_id marks the ids filled in above. Copying only those keeps the
        // pool handles already stored for the other ids.
        for (std::uint32_t id = 0; id < count; ++id)
            if (!sources[id].intrinsic_id.empty()) binding.handles[id] = handles[id];
    }
    if (parts.strategy == RecurrenceStrategy::AllFlowUnion) {
        // The union sources of every resolved helicity come from one
        // dispatcher over the domains' (row, variant) bindings.
        owner->union_sources = CORVESTA_TRY(rd::UnionSourceBindings::bind(union_states_from_domains(domains)));
        binding.union_sources = owner->union_sources->dispatcher();
    }
    // The pool is moved only now because the loop above still reads it. Moving the shared_ptr
    // leaves the pool object at its address, so contexts already copied into handles stay valid.
    owner->pool = std::move(pool);
    binding.owner = std::move(owner);
    return binding;
}

}  // namespace corvesta::recurrence_lane
