#include "core/recurrence/direct_runtime/plan_runtime.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/recurrence/direct_backend/intrinsic_selection.hpp"
#include "core/recurrence/direct_backend/source_kernels.hpp"
#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace intr = direct_arena::intrinsics;
namespace db = direct_backend;
namespace {

template <class Row>
void append_row(std::vector<std::uint8_t>& out, const Row& row) {
    const std::size_t at = out.size();
    out.resize(at + sizeof(Row));
    std::memcpy(out.data() + at, &row, sizeof(Row));
}

// The plan's rows in the layout the kernels read (the plan's records in C
// layout: the kernels' row structs name the same fields at the same offsets).
void encode_row(std::vector<std::uint8_t>& out, const DirectSourceRow& r) {
    db::SourceRow row;
    row.ordinal = r.slot;
    row.component = r.destination;
    row.momentum_index = r.momentum_form;
    row.table = r.template_id;
    row.binding_id = static_cast<std::uint32_t>(r.spin_state);
    row.factor_index = r.exact_factor;
    row.unread = r.selector_domain;
    append_row(out, row);
}
void encode_row(std::vector<std::uint8_t>& out, const DirectContributionRow& r) {
    intr::ContributionRow row;
    row.left = r.parent0;
    row.right = r.parent1;
    row.left_momentum = r.momentum0;
    row.right_momentum = r.momentum1;
    row.destination = r.destination;
    row.factor_index = r.exact_factor;
    row.unread = r.selector_domain;
    row.flags = r.flags;
    append_row(out, row);
}
void encode_row(std::vector<std::uint8_t>& out, const DirectFinalizationRow& r) {
    intr::FinalizationRow row;
    row.component = r.component_base;
    row.component_count = r.component_count;
    row.momentum_index = r.momentum_form;
    row.factor_index = r.exact_factor;
    row.unread1[0] = r.selector_domain;
    row.unread1[1] = r.flags;
    append_row(out, row);
}
void encode_row(std::vector<std::uint8_t>& out, const DirectClosureRow& r) {
    intr::ClosureReduceRow row;
    row.left_component = r.parent0;
    row.right_component = r.parent1;
    row.unread0[0] = r.momentum0;
    row.unread0[1] = r.momentum1;
    row.amplitude_component = r.destination;
    row.row_factor = r.exact_factor;
    row.term_factor = r.component_factor_start;
    row.term_count = r.component_count;
    std::memcpy(row.unread1 + 2, &r.selector_domain, 4);
    std::memcpy(row.unread1 + 6, &r.flags, 4);
    append_row(out, row);
}

std::uint64_t role_table_size(const DirectRecurrencePlanParts& p, DirectExecutorRole role) noexcept {
    switch (role) {
        case DirectExecutorRole::Source: return p.sources.size();
        case DirectExecutorRole::Contribution: return p.contributions.size();
        case DirectExecutorRole::Finalization: return p.finalizations.size();
        case DirectExecutorRole::Closure: return p.closures.size();
    }
    return 0;
}

std::uint32_t row_domain(const DirectRecurrencePlanParts& p, DirectExecutorRole role, std::uint64_t r) noexcept {
    switch (role) {
        case DirectExecutorRole::Source: return p.sources[r].selector_domain;
        case DirectExecutorRole::Contribution: return p.contributions[r].selector_domain;
        case DirectExecutorRole::Finalization: return p.finalizations[r].selector_domain;
        case DirectExecutorRole::Closure: return p.closures[r].selector_domain;
    }
    return 0;
}

void encode_rows(const DirectRecurrencePlanParts& p, DirectExecutorRole role, std::uint64_t start, std::uint32_t count,
                 std::vector<std::uint8_t>& out) {
    for (std::uint64_t r = start; r < start + count; ++r) {
        switch (role) {
            case DirectExecutorRole::Source: encode_row(out, p.sources[r]); break;
            case DirectExecutorRole::Contribution: encode_row(out, p.contributions[r]); break;
            case DirectExecutorRole::Finalization: encode_row(out, p.finalizations[r]); break;
            case DirectExecutorRole::Closure: encode_row(out, p.closures[r]); break;
        }
    }
}

// Cuts rows [start, end) of a group into runs of one selector domain, so
// that a sector selects whole runs, each a tile group like `base`.
void append_runs(const DirectRecurrencePlanParts& p, const DirectRowGroup& g, std::uint32_t group_index,
                 std::uint64_t end, const DirectTileRowGroup& base, DirectTileProgram& program,
                 std::vector<DirectRunGroup>& runs) {
    for (std::uint64_t r = g.row_start; r < end;) {
        const std::uint32_t domain = row_domain(p, g.role, r);
        std::uint64_t stop = r + 1;
        while (stop < end && row_domain(p, g.role, stop) == domain) ++stop;
        DirectTileRowGroup run = base;
        run.row_count = static_cast<std::uint32_t>(stop - r);
        encode_rows(p, g.role, r, run.row_count, run.rows);
        program.groups.push_back(std::move(run));
        runs.push_back({group_index, domain});
        r = stop;
    }
}

DirectRowLayout finalization_layout(intr::DirectExecutorEntry entry) noexcept {
    if (entry == &intr::weyl_propagator_a_kernel || entry == &intr::weyl_propagator_b_kernel)
        return DirectRowLayout::WeylPropagator;
    if (entry == &intr::vector_propagator_feynman_kernel) return DirectRowLayout::VectorPropagator;
    return DirectRowLayout::Finalization;
}

double to_binary64(const ExactRational& r) noexcept {
    return static_cast<double>(r.numerator) / static_cast<double>(r.denominator);
}

// Ascending maximal ranges of the marked indices.
AmplitudeClearRanges collect_ranges(const std::vector<std::uint8_t>& marks) {
    AmplitudeClearRanges out;
    for (std::uint32_t i = 0; i < marks.size();) {
        if (!marks[i]) {
            ++i;
            continue;
        }
        std::uint32_t end = i;
        while (end < marks.size() && marks[end]) ++end;
        out.emplace_back(i, end);
        i = end;
    }
    return out;
}

}  // namespace

Result<AmplitudeClearRanges> build_amplitude_clear_map(const DirectRecurrencePlan& plan) {
    const auto& p = plan.parts();
    std::vector<std::uint8_t> marks(p.amplitude_destination_count, 0);
    for (const auto& c : p.closures) {
        if (c.destination >= marks.size()) return fail(CorvestaError::integrity("amplitude clear range exceeds its arena"));
        marks[c.destination] = 1;
    }
    return collect_ranges(marks);
}

Result<AmplitudeClearRanges> build_selected_amplitude_clear_map(const DirectRecurrencePlan& plan, std::uint32_t sector) {
    const auto& p = plan.parts();
    std::vector<std::uint8_t> marks(p.amplitude_destination_count, 0);
    for (const auto& d : p.amplitude_destinations) {
        if (!CORVESTA_TRY(plan.selector_domain_contains(d.selector_domain, sector))) continue;
        if (d.id >= marks.size()) {
            return fail(CorvestaError::integrity("selected amplitude clear range exceeds its arena"));
        }
        marks[d.id] = 1;
    }
    return collect_ranges(marks);
}

Result<DirectPlanRuntime> compile_direct_backend(DirectRecurrencePlan plan, DirectExecutorCatalog catalog,
                                                 std::uint16_t lorentz_components,
                                                 std::shared_ptr<const void> executor_owner,
                                                 const DirectBackendOptions& options) {
    if (lorentz_components == 0) return fail(direct_runtime_error("Lorentz component count must be positive"));
    if (lorentz_components != 4) {
        return fail(direct_runtime_error(fmt::format(
            "external four-momentum fill requires 4 Lorentz components, runtime has {}", lorentz_components)));
    }
    if (catalog.plan_runtime_layout_digest() != plan.runtime_layout_digest()) {
        return fail(CorvestaError::integrity("direct fanout executor catalog belongs to a different plan"));
    }
    const auto& p = plan.parts();
    if (p.exact_factors.size() > UINT32_MAX) {
        return fail(CorvestaError::integrity("direct exact-factor catalog exceeds u32"));
    }
    if (p.momentum_forms.size() > UINT32_MAX) {
        return fail(CorvestaError::integrity("direct momentum-form count exceeds u32"));
    }
    if (p.strategy == RecurrenceStrategy::AllFlowUnion) {
        return fail(direct_runtime_error("all-flow-union plans need the union source fill, which is not bound"));
    }

    DirectTileProgram program;
    program.external_source_count = p.external_sources;
    for (const auto& f : p.momentum_forms) {
        if (f.term_start > UINT32_MAX) return fail(CorvestaError::integrity("direct momentum form terms are out of bounds"));
        program.momentum_forms.push_back({static_cast<std::uint32_t>(f.term_start), f.term_count});
    }
    for (const auto& t : p.momentum_terms) program.momentum_terms.push_back({t.source, t.coefficient});
    program.current_components = p.current_arena_components;
    program.amplitude_components = p.amplitude_destination_count;
    program.parameter_real.assign(p.parameter_values, 0.0);
    program.parameter_imag.assign(p.parameter_values, 0.0);
    for (const auto& f : p.exact_factors) {
        program.factor_real.push_back(to_binary64(f.real));
        program.factor_imag.push_back(to_binary64(f.imag));
    }
    program.amplitude_clear = CORVESTA_TRY(build_amplitude_clear_map(plan));

    // Every propagated current, by (stage, component base): a contribution
    // writes the base of one of its stage's currents.
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint16_t> destinations;
    for (const auto& c : p.currents)
        if (c.node_kind == DirectNodeKind::Propagated) destinations[{c.stage, c.component_base}] = c.component_count;

    std::vector<DirectRunGroup> runs;
    for (std::size_t gi = 0; gi < p.row_groups.size(); ++gi) {
        const auto& g = p.row_groups[gi];
        const std::uint64_t table = role_table_size(p, g.role);
        std::uint64_t end = 0;
        if (__builtin_add_overflow(g.row_start, static_cast<std::uint64_t>(g.row_count), &end)) {
            return fail(CorvestaError::integrity("flattened direct row-group range overflows usize"));
        }
        if (end > table) return fail(CorvestaError::integrity("flattened direct row-group range is out of bounds"));
        // A contribution group without executor copies certified relations.
        if (g.role == DirectExecutorRole::Contribution && g.executor == kDirectAbsent) {
            DirectTileRowGroup reuse;
            reuse.role = g.role;
            reuse.executor_id = kDirectAbsent;
            reuse.layout = DirectRowLayout::CertifiedReuse;
            append_runs(p, g, static_cast<std::uint32_t>(gi), end, reuse, program, runs);
            continue;
        }
        const auto handle = CORVESTA_TRY(catalog.lookup_executor(g.executor, g.role));
        DirectTileRowGroup base;
        base.role = g.role;
        base.executor_id = g.executor;
        base.entry = handle.entry;
        base.context = handle.context;
        switch (g.role) {
            case DirectExecutorRole::Source: base.layout = DirectRowLayout::Source; break;
            case DirectExecutorRole::Finalization: base.layout = finalization_layout(handle.entry); break;
            case DirectExecutorRole::Closure: base.layout = DirectRowLayout::Closure; break;
            case DirectExecutorRole::Contribution: {
                const auto& meta = catalog.metadata(g.executor);
                if (!meta) {
                    return fail(CorvestaError::integrity(fmt::format(
                        "direct contribution executor {} has no authenticated execution metadata", g.executor)));
                }
                for (std::uint64_t r = g.row_start; r < end; ++r) {
                    const auto it = destinations.find({g.stage, p.contributions[r].destination});
                    if (it == destinations.end()) {
                        return fail(CorvestaError::integrity("direct fanout contribution destination current is absent"));
                    }
                    if (it->second != meta->destination_component_count) {
                        return fail(CorvestaError::integrity(
                            "direct fanout contribution destination width differs from its executor's"));
                    }
                }
                base.layout = DirectRowLayout::Contribution;
                // The built-in vertices' shapes are proved row by row; a
                // prepared kernel is proved for its declared destination and
                // checks its parents itself.
                const auto shape = intrinsic_contribution_shape(handle.entry);
                base.left_width = shape ? shape->left : 1;
                base.right_width = shape ? shape->right : 1;
                base.destination_width = meta->destination_component_count;
                base.uses_momenta = shape && shape->uses_momenta;
                const auto& cap = catalog.capability(g.executor);
                if (cap && cap->kind != kNoFusedCapability && shape && cap->vertex_kind == shape->vertex_kind &&
                    shape->vertex_kind >= 2)
                    base.fused_kind = cap->vertex_kind;
                break;
            }
        }
        append_runs(p, g, static_cast<std::uint32_t>(gi), end, base, program, runs);
    }

    const std::uint32_t tile_size = options.point_tile_size != 0 ? options.point_tile_size : p.point_tile_size;
    auto tiles = CORVESTA_TRY(DirectRecurrenceRuntime::create(std::move(program), tile_size, p.workspace_mib,
                                                              options.fuse_single_points, catalog.packed_singleton()));

    std::vector<DirectReplaySelector> selectors;
    if (p.strategy == RecurrenceStrategy::TopologyReplay) {
        for (std::size_t t = 0; t < p.replay_targets.size(); ++t) {
            const auto& target = p.replay_targets[t];
            DirectReplaySelector s;
            s.replay_target = static_cast<std::uint32_t>(t);
            s.public_flow = target.public_flow;
            s.representative = target.representative;
            s.multiplicity = target.multiplicity;
            if (target.phase_factor >= p.exact_factors.size()) {
                return fail(CorvestaError::integrity("direct recurrence replay phase factor is out of bounds"));
            }
            s.phase_real = to_binary64(p.exact_factors[target.phase_factor].real);
            s.phase_imag = to_binary64(p.exact_factors[target.phase_factor].imag);
            if (target.permutation_start > p.source_permutations.size() ||
                target.permutation_count > p.source_permutations.size() - target.permutation_start ||
                target.permutation_start > p.replay_momentum_signs.size() ||
                target.permutation_count > p.replay_momentum_signs.size() - target.permutation_start ||
                target.helicity_map_start > p.replay_helicity_map.size() ||
                target.helicity_map_count > p.replay_helicity_map.size() - target.helicity_map_start) {
                return fail(CorvestaError::integrity("direct recurrence replay target ranges are out of bounds"));
            }
            const auto first = static_cast<std::ptrdiff_t>(target.permutation_start);
            const auto count = static_cast<std::ptrdiff_t>(target.permutation_count);
            s.source_permutation.assign(p.source_permutations.begin() + first,
                                        p.source_permutations.begin() + first + count);
            s.momentum_signs.assign(p.replay_momentum_signs.begin() + first,
                                    p.replay_momentum_signs.begin() + first + count);
            const auto hfirst = static_cast<std::ptrdiff_t>(target.helicity_map_start);
            s.helicity_map.assign(p.replay_helicity_map.begin() + hfirst,
                                  p.replay_helicity_map.begin() + hfirst +
                                      static_cast<std::ptrdiff_t>(target.helicity_map_count));
            for (std::size_t r = 0; r < runs.size(); ++r)
                if (CORVESTA_TRY(plan.selector_domain_contains(runs[r].selector_domain, s.representative)))
                    s.groups.push_back(static_cast<std::uint32_t>(r));
            if (s.groups.empty()) {
                return fail(CorvestaError::integrity(fmt::format(
                    "direct recurrence representative sector {} has no executable rows", s.representative)));
            }
            s.clear = CORVESTA_TRY(build_selected_amplitude_clear_map(plan, s.representative));
            for (std::uint32_t d = 0; d < p.amplitude_destinations.size(); ++d)
                if (p.amplitude_destinations[d].sector == s.representative) s.destinations.push_back(d);
            selectors.push_back(std::move(s));
        }
    }

    DirectPlanRuntime rt(std::move(plan), std::move(catalog), std::move(tiles));
    rt.executor_owner_ = std::move(executor_owner);
    rt.runs_ = std::move(runs);
    rt.selectors_ = std::move(selectors);
    return rt;
}

Status DirectPlanRuntime::bind_parameters(std::span<const std::complex<double>> values) {
    return tiles_.fill_recurrence_parameter_planes(values);
}

Status DirectPlanRuntime::gather_tile(std::span<const double> momenta, std::uint64_t first, std::uint32_t n) {
    const std::uint64_t legs = plan_.parts().external_sources;
    tile_momenta_.resize(static_cast<std::size_t>(n) * legs * 4);
    for (std::uint64_t s = 0; s < legs; ++s)
        for (std::uint64_t mu = 0; mu < 4; ++mu)
            for (std::uint32_t q = 0; q < n; ++q)
                tile_momenta_[(4 * s + mu) * n + q] = momenta[((first + q) * legs + s) * 4 + mu];
    return {};
}

Result<std::vector<std::complex<double>>> DirectPlanRuntime::evaluate(std::span<const double> momenta,
                                                                      std::uint64_t points,
                                                                      DirectRoleProfile* profile) {
    if (plan_.parts().strategy == RecurrenceStrategy::TopologyReplay) {
        return fail(direct_runtime_error("identity momentum fill requires a complete-color recurrence plan"));
    }
    return tiles_.evaluate(momenta, points, profile);
}

Result<std::vector<std::complex<double>>> DirectPlanRuntime::evaluate_replay(std::uint32_t replay_target,
                                                                             std::span<const double> momenta,
                                                                             std::uint64_t points,
                                                                             DirectRoleProfile* profile) {
    if (replay_target >= selectors_.size()) {
        return fail(direct_runtime_error(fmt::format("replay target {} is not in the plan", replay_target)));
    }
    const auto& s = selectors_[replay_target];
    const std::uint64_t legs = plan_.parts().external_sources;
    if (legs == 0 || points > momenta.size() / (4 * legs) || momenta.size() != points * legs * 4) {
        return fail(direct_runtime_error("point-major external momentum batch has the wrong length"));
    }
    const double m = static_cast<double>(s.multiplicity);
    const double fr = m * s.phase_real;
    const double fi = m * s.phase_imag;
    const std::uint32_t tile = tiles_.tile_capacity();
    const std::size_t width = s.destinations.size();
    std::vector<std::complex<double>> out(points * width);
    for (std::uint64_t first = 0; first < points; first += tile) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(tile, points - first));
        CORVESTA_TRY(gather_tile(momenta, first, n));
        CORVESTA_TRY(tiles_.fill_replay_momenta(n, tile_momenta_, s.source_permutation, s.momentum_signs));
        CORVESTA_TRY(tiles_.execute_selected_tile(n, s.groups, s.clear, profile));
        CORVESTA_TRY(tiles_.scale_amplitudes(s.destinations, n, fr, fi));
        for (std::uint32_t q = 0; q < n; ++q)
            for (std::size_t d = 0; d < width; ++d) out[(first + q) * width + d] = tiles_.amplitude(s.destinations[d], q);
    }
    return out;
}

}  // namespace corvesta::recurrence::direct_runtime
