/*
 * Turns one row of a plan's sources table into a full generic source record, or refuses it with an
 * error. The row's ids are first bounded and resolved to their IRs and crossed state, then the
 * facts they lead to are compared with the particle, the current, the value slot and the retained
 * columns. Only then is the record's place worked out, its fields filled and the generic plan's
 * own checks run. The later steps index the plan without bounds checks of their own, relying on
 * the earlier ones. Sources of one plan go through one context in order, since its parameter
 * cursor hands each its range.
 */
#include "core/engine/eager_plan/source_records.hpp"

#include <algorithm>
#include <bit>

#include "core/engine/eager_v3_manifest/eager_v3_retained_metadata.hpp"
#include "core/foundations/checked.hpp"

#include <fmt/format.h>

namespace corvesta::eager_plan {
namespace {

namespace gp = generic_plan;

// The id is a plain index into the catalogue, so a catalogue of 3 texts accepts 0, 1 and 2. An id
// out of range is an integrity error, while a text that does not parse as the requested IR type is
// a serialization error carrying the parser's message. The label serves only those messages.
template <class Ir>
Result<Ir> canonical_ir(const EagerPlanV3& plan, std::string_view label, std::uint32_t id) {
    if (id >= plan.canonical_ir_catalog.size())
        return fail_integrity(fmt::format("{} references absent canonical IR {}", label, id));
    auto read = Ir::deserialize_canonical_ir(plan.canonical_ir_catalog[id]);
    if (!read)
        return fail_serialization(
            fmt::format("could not parse eager {} canonical IR {}: {}", label, id, read.error().to_string()));
    return std::move(*read);
}

// An integer state becomes a JSON number and a structured one an array in the same order, so 1
// gives 1 and {1, -1} gives [1, -1].
json::Value spin_state_value(const gp::GenericSourceSpinStateManifest& spin) {
    if (spin.is_integer()) return json::Value(static_cast<std::int64_t>(spin.integer()));
    json::Array list;
    for (const std::int32_t v : spin.structured()) list.emplace_back(static_cast<std::int64_t>(v));
    return json::Value(std::move(list));
}

// What a source row names, resolved: its source and crossing IRs and its
// declared state crossed, the crossing factor checked against the IR's phase.
struct ResolvedSource {
    gp::GenericSourceIrManifest ir;
    gp::GenericCrossingIrManifest crossing;
    gp::CrossedSourceState crossed;
};

// The bounds checks on the current, value slot and external particle come first because
// check_source_metadata and source_record index with the same ids unguarded.
Result<ResolvedSource> resolve_source_row(const EagerPlanSourceRow& row, const EagerSourceRecordContext& ctx) {
    const EagerPlanV3& plan = *ctx.plan;
    if (row.current_id >= plan.currents.size()) return fail_integrity("eager source current is absent");
    if (row.value_slot >= plan.values.size()) return fail_integrity("eager source value slot is absent");
    // One id serves as momentum slot and as position in external_particles; check_source_metadata
    // later requires the particle found there to name the same slot.
    if (row.input_momentum_slot >= ctx.external_particles.size())
        return fail_integrity("eager source external particle is absent");
    auto ir = CORVESTA_TRY(canonical_ir<gp::GenericSourceIrManifest>(plan, "source IR", row.source_ir_id));
    auto crossing =
        CORVESTA_TRY(canonical_ir<gp::GenericCrossingIrManifest>(plan, "source crossing IR", row.crossing_ir_id));
    // The limit is the IR's own list of states, so this check has to wait until the IR is parsed.
    if (row.declared_state_index >= ir.states.size()) return fail_integrity("eager source declared state is absent");
    auto crossed_or_reason = gp::cross_source_state(ir.states[row.declared_state_index], crossing);
    if (const auto* reason = std::get_if<std::string_view>(&crossed_or_reason))
        return fail_integrity(fmt::format("invalid eager source state: {}", *reason));
    if (row.crossing_factor_id >= plan.exact_factors.size())
        return fail_integrity("eager source crossing factor is absent");
    // Comparing the doubles with == would accept 0.0 for -0.0 and would reject a NaN even against
    // an identical one; comparing their bits does neither.
    const auto& factor = plan.exact_factors[row.crossing_factor_id];
    // Bit for bit: a phase of -0.0 is another crossing than one of 0.0.
    if (std::bit_cast<std::uint64_t>(factor.real) != std::bit_cast<std::uint64_t>(crossing.phase[0]) ||
        std::bit_cast<std::uint64_t>(factor.imaginary) != std::bit_cast<std::uint64_t>(crossing.phase[1]))
        return fail_integrity("eager source crossing factor disagrees with its IR");
    // The crossed state was computed from ir and crossing above, so both can be moved out now.
    return ResolvedSource{std::move(ir), std::move(crossing),
                          std::get<gp::CrossedSourceState>(std::move(crossed_or_reason))};
}

// The row, its external particle, its current's retained metadata and its
// value slot against the resolved source.
Status check_source_metadata(const EagerPlanSourceRow& row, const EagerSourceRecordContext& ctx,
                             const ResolvedSource& s, std::int32_t physical_pdg) {
    const EagerPlanV3& plan = *ctx.plan;
    const auto& particle = ctx.external_particles[row.input_momentum_slot];
    const auto& current = plan.currents[row.current_id];
    const auto& value = plan.values[row.value_slot];
    const auto& cols = ctx.currents;
    const std::size_t c = row.current_id;
    // Guards the six columns read for this current, so that the indexing below stays in range. The
    // ancestry column is not read here but later, by source_record.
    if (c >= cols.particle_id.size() || c >= cols.source_leg_label.size() || c >= cols.source_helicity.size() ||
        c >= cols.chirality.size() || c >= cols.spin_state_sequence_id.size() ||
        c >= cols.helicity_ancestry_bitset_id.size())
        return fail_integrity("retained current metadata has the wrong row count");
    // The two component counts must equal the IR's dimension because source_record derives the
    // ends of both ranges from that dimension. The particle is compared with the physical label,
    // but the retained column with the IR's own label, which differs from it for an initial leg.
    const bool consistent = particle.index == row.external_label && particle.momentum_slot == row.input_momentum_slot &&
                            particle.pdg == physical_pdg && cols.particle_id[c] == s.ir.identity.pdg_label &&
                            cols.source_leg_label[c] == row.external_label &&
                            cols.source_helicity[c] == s.crossed.helicity && cols.chirality[c] == s.crossed.chirality &&
                            current.component_count == s.ir.component_dimension &&
                            value.component_count == s.ir.component_dimension && value.current_id == row.current_id;
    if (!consistent) return fail_integrity("eager source metadata is internally inconsistent");

    const std::vector<std::int32_t> retained =
        CORVESTA_TRY(eager_v3::resolve_retained_i32_sequence(plan, cols.spin_state_sequence_id[c]));
    // An integer spin state counts as a list of one, so 1 matches a retained {1} but not {1, 0}.
    const std::vector<std::int32_t> spin_list = s.crossed.spin_state.is_integer()
                                                    ? std::vector<std::int32_t>{s.crossed.spin_state.integer()}
                                                    : s.crossed.spin_state.structured();
    // The form with both end iterators also compares lengths, so a retained sequence that merely
    // begins with the right values is refused.
    if (!std::equal(spin_list.begin(), spin_list.end(), retained.begin(), retained.end()))
        return fail_integrity("eager source spin state disagrees with retained metadata");
    return {};
}

// Where the record's source parameters end, and its leg label from 1.
struct SourcePlacement {
    // Exclusive end of the range that starts at the context's cursor.
    std::uint64_t parameter_stop = 0;
    std::uint64_t leg_label = 0;
};

// With the cursor at 8, a dimension of 4 and external label 0, this gives stop 12 and leg label 1.
// The cursor itself is left alone, as the record can still fail.
Result<SourcePlacement> place_source(const EagerPlanSourceRow& row, const EagerSourceRecordContext& ctx,
                                     std::uint64_t dimension) {
    const auto parameter_end = checked_add(ctx.source_parameter_cursor, dimension);
    if (!parameter_end) return fail_artifact("source parameter layout overflows");
    const auto next_label = checked_add(std::uint64_t{row.external_label}, std::uint64_t{1});
    if (!next_label) return fail_integrity("eager source metadata is internally inconsistent");
    return SourcePlacement{*parameter_end, *next_label};
}

// The generic source record of a checked row, before its kind is read.
Result<gp::GenericSourceRecordManifest> source_record(std::uint64_t source_id, const EagerPlanSourceRow& row,
                                                      const EagerSourceRecordContext& ctx, const ResolvedSource& s,
                                                      bool final_state, std::int32_t physical_pdg,
                                                      const SourcePlacement& placement) {
    const EagerPlanV3& plan = *ctx.plan;
    const auto& ir = s.ir;
    const auto& current = plan.currents[row.current_id];
    const auto& value = plan.values[row.value_slot];
    const std::uint64_t dimension = ir.component_dimension;
    gp::GenericSourceRecordManifest r;
    r.source_id = source_id;
    r.current_id = row.current_id;
    r.current_component_start = current.component_start;
    // Stops are exclusive. The current's range and the value slot's range have the same width but
    // separate starts.
    r.current_component_stop = current.component_start + dimension;
    r.value_slot = {row.value_slot, row.current_id, "source", value.component_start, value.component_start + dimension,
                    dimension};
    r.source_parameter_start = ctx.source_parameter_cursor;
    r.source_parameter_stop = placement.parameter_stop;
    r.leg_label = placement.leg_label;
    r.input_momentum_slot = row.input_momentum_slot;
    r.side = final_state ? "final" : "initial";
    // Every transform other than Identity is written as the negating one.
    r.crossing = s.crossing.momentum_transform == gp::GenericMomentumTransform::Identity ? "identity"
                                                                                         : "negate-incoming-momentum";
    r.physical_pdg = physical_pdg;
    r.outgoing_pdg = ir.identity.pdg_label;
    r.particle_id = ir.identity.pdg_label;
    r.anti_particle_id = ir.identity.anti_pdg_label;
    r.source_kind = "external-wavefunction";
    r.wavefunction_kind = std::string(gp::json_name(ir.wavefunction_family));
    r.source_orientation = ir.identity.orientation;
    r.source_basis = ir.basis;
    r.applied_crossing = s.crossing;
    r.source_helicity = s.crossed.helicity;
    r.chirality = s.crossed.chirality;
    r.spin_state = spin_state_value(s.crossed.spin_state);
    r.dimension = dimension;
    // The only step in this function that can fail.
    r.helicity_ancestry = json::Value(CORVESTA_TRY(
        eager_v3::eager_bitset_decimal_text(plan, ctx.currents.helicity_ancestry_bitset_id[row.current_id])));
    json::Object color;
    color.insert_or_assign("accuracy", json::Value(std::string(ctx.color_accuracy)));
    r.color_state = json::Value(std::move(color));
    r.source_ir = ir;
    return r;
}

}  // namespace

// The lambda looks at the length alone and ignores the other arguments it is handed. With no
// currents, empty columns pass.
Status check_retained_current_columns(const RetainedCurrentColumns& c, std::uint64_t n) {
    const auto one_per_current = [n](std::string_view, const auto& column, std::uint64_t = 1) {
        return column.size() == n;
    };
    if (!RetainedCurrentColumns::columns(one_per_current, c))
        return fail_integrity("retained current metadata has the wrong row count");
    return {};
}

// The context is changed only by the last steps: the canonical entries during the generic checks,
// then the cursor.
Result<gp::GenericSourceRecordManifest> build_eager_source_record(std::uint64_t source_id,
                                                                  const EagerPlanSourceRow& row,
                                                                  EagerSourceRecordContext& ctx) {
    const ResolvedSource s = CORVESTA_TRY(resolve_source_row(row, ctx));
    const auto& particle = ctx.external_particles[row.input_momentum_slot];
    const bool final_state = particle.role == physics::ParticleRole::Final;
    // For an IR labelled 11 with anti label -11, a final leg has physical label 11 and an initial
    // leg -11, while the record's outgoing label is 11 for both.
    const std::int32_t physical_pdg = final_state ? s.ir.identity.pdg_label : s.ir.identity.anti_pdg_label;
    CORVESTA_TRY(check_source_metadata(row, ctx, s, physical_pdg));
    // Runs only when the context supplies both the bindings and the mass maps; otherwise the mass
    // goes unchecked here.
    if (ctx.parameter_bindings != nullptr && ctx.particle_masses != nullptr)
        CORVESTA_TRY(check_eager_source_mass_binding(
            {s.ir.mass_parameter, s.ir.identity.pdg_label, s.ir.identity.anti_pdg_label}, *ctx.parameter_bindings,
            ctx.parameter_values, *ctx.particle_masses));
    const SourcePlacement placement = CORVESTA_TRY(place_source(row, ctx, s.ir.component_dimension));
    gp::GenericSourceRecordManifest r =
        CORVESTA_TRY(source_record(source_id, row, ctx, s, final_state, physical_pdg, placement));
    CORVESTA_TRY(gp::read_generic_source_kind(source_id, r));
    CORVESTA_TRY(gp::build_generic_source_records(ctx.canonical, source_id, r));
    // Moved after the last check that can fail, so a refused source uses up no parameters.
    // Dimensions 4, 4 and 1 from a cursor of 0 give the ranges [0, 4), [4, 8) and [8, 9).
    ctx.source_parameter_cursor = placement.parameter_stop;
    return r;
}

}  // namespace corvesta::eager_plan
