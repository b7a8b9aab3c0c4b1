// The direct plan's records, described once for the codec and the
// runtime-layout digest.
//
// The stored form and the digest take the same fields, except that the
// digest never absorbs reserved fields and takes two records in its own
// order: a current's stage after its momentum form, a replay target's
// helicity-map start before its permutation count.  The header's scalar
// members are one more run: stored in member order, digested with the
// strategy and the three catalogue digests first and the retained helicity
// count last.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "core/foundations/fixed_record.hpp"
#include "core/foundations/fixed_record_kinds.hpp"
#include "core/recurrence/closure_proof/closure_proof_records.hpp"
#include "core/recurrence/direct_plan/direct_codec.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

// One tuple lists a record's fields in stored order, and the codec and the digest both walk it, so
// each entry fixes a position, a codec and the label used for that field. Reordering, adding or
// dropping an entry changes the payload bytes and, unless the entry is reserved, the
// runtime-layout digest too. Plans already written would then no longer match.
template <>
struct FixedRecord<DirectCurrent> {
    using C = DirectCurrent;
    // Positions count from 0 and include the reserved entry: stage is 2, the reserved u16 is 6,
    // the momentum form is 7. The digest order below refers to these positions, so inserting a
    // field here means renumbering it. The reserved entry names no member, because DirectCurrent
    // has no value to put there.
    static constexpr std::tuple fields{
        Le<&C::semantic_id>{"current semantic ID"},
        Coded<&C::node_kind, decode_node_kind>{"current node kind"},
        Le<&C::stage>{"current stage"},
        Le<&C::state_template>{"current state template"},
        Le<&C::component_base>{"current component base"},
        Le<&C::component_count>{"current component count"},
        Reserved<std::uint16_t>{"current reserved"},
        Le<&C::momentum_form>{"current momentum form"},
        Le<&C::selector_domain>{"current selector domain"},
        Le<&C::first_use>{"current first use"},
        Le<&C::last_use>{"current last use"},
        Le<&C::source_row>{"current source row"},
        Le<&C::finalization_row>{"current finalization row"},
    };
    // Twelve indices for thirteen fields: 6 is left out because it is the reserved u16. Stage,
    // index 2, is taken after 7, so the digest sees ID, kind, template, base, count, momentum
    // form, stage, selector domain and the rest as stored. A new field that belongs in the digest
    // needs its index here and a larger array size.
    static constexpr std::array<std::size_t, 12> digest_order{0, 1, 3, 4, 5, 7, 2, 8, 9, 10, 11, 12};
};

// With no reserved entry and no digest order of its own, this record is digested in the order it
// is stored.
template <>
struct FixedRecord<DirectSourceRow> {
    using S = DirectSourceRow;
    static constexpr std::tuple fields{
        Le<&S::slot>{"source slot"},
        Le<&S::destination>{"source destination"},
        Le<&S::momentum_form>{"source momentum form"},
        Le<&S::template_id>{"source template"},
        Le<&S::spin_state>{"source spin state"},
        Le<&S::exact_factor>{"source exact factor"},
        Le<&S::selector_domain>{"source selector domain"},
    };
};

// The first six fields match the closure row's first six in name and order; the two layouts part
// at index 6, where this one goes straight to the selector domain.
template <>
struct FixedRecord<DirectContributionRow> {
    using C = DirectContributionRow;
    static constexpr std::tuple fields{
        Le<&C::parent0>{"contribution parent 0"},
        Le<&C::parent1>{"contribution parent 1"},
        Le<&C::momentum0>{"contribution momentum 0"},
        Le<&C::momentum1>{"contribution momentum 1"},
        Le<&C::destination>{"contribution destination"},
        Le<&C::exact_factor>{"contribution exact factor"},
        Le<&C::selector_domain>{"contribution selector domain"},
        Le<&C::flags>{"contribution flags"},
    };
};

// No field here identifies the current being finalized; the link is held on the other side, in the
// current's finalization row. Reordering finalization rows therefore means updating the currents
// that refer to them.
template <>
struct FixedRecord<DirectFinalizationRow> {
    using F = DirectFinalizationRow;
    static constexpr std::tuple fields{
        Le<&F::component_base>{"finalization component base"},
        Le<&F::component_count>{"finalization component count"},
        Reserved<std::uint16_t>{"finalization reserved"},
        Le<&F::momentum_form>{"finalization momentum form"},
        Le<&F::exact_factor>{"finalization exact factor"},
        Le<&F::selector_domain>{"finalization selector domain"},
        Le<&F::flags>{"finalization flags"},
    };
};

// The component-factor start sits next to the component count, and the reserved u16 after the
// count is stored but names no member. Of the eleven entries, ten reach the digest.
template <>
struct FixedRecord<DirectClosureRow> {
    using C = DirectClosureRow;
    static constexpr std::tuple fields{
        Le<&C::parent0>{"closure parent 0"},
        Le<&C::parent1>{"closure parent 1"},
        Le<&C::momentum0>{"closure momentum 0"},
        Le<&C::momentum1>{"closure momentum 1"},
        Le<&C::destination>{"closure destination"},
        Le<&C::exact_factor>{"closure exact factor"},
        Le<&C::component_factor_start>{"closure component-factor start"},
        Le<&C::component_count>{"closure component count"},
        Reserved<std::uint16_t>{"closure reserved"},
        Le<&C::selector_domain>{"closure selector domain"},
        Le<&C::flags>{"closure flags"},
    };
};

// Role and operation go through decoders given as template arguments, so a stored code becomes an
// enum value by way of those functions instead of a plain cast. Two entries are reserved, a u16
// after the operation and a u32 at the end, which leaves six of the eight for the digest.
template <>
struct FixedRecord<DirectRowGroup> {
    using G = DirectRowGroup;
    static constexpr std::tuple fields{
        Le<&G::stage>{"row-group stage"},
        Coded<&G::role, decode_direct_executor_role>{"row-group role"},
        Coded<&G::operation, decode_destination_operation>{"row-group operation"},
        Reserved<std::uint16_t>{"row-group reserved"},
        Le<&G::executor>{"row-group executor"},
        Le<&G::row_start>{"row-group row start"},
        Le<&G::row_count>{"row-group row count"},
        Reserved<std::uint32_t>{"row-group trailing reserved"},
    };
};

// The form holds only a start and a count; the terms are rows of their own table. That keeps this
// record at a fixed width however many terms a form has.
template <>
struct FixedRecord<MomentumForm> {
    static constexpr std::tuple fields{
        Le<&MomentumForm::term_start>{"momentum-form term start"},
        Le<&MomentumForm::term_count>{"momentum-form term count"},
        Reserved<std::uint32_t>{"momentum-form reserved"},
    };
};

template <>
struct FixedRecord<MomentumTerm> {
    static constexpr std::tuple fields{
        Le<&MomentumTerm::source>{"momentum-term source"},
        Le<&MomentumTerm::coefficient>{"momentum-term coefficient"},
    };
};

// Laid out like a momentum form: start, count and a reserved u32, with the u64 selector words kept
// in a separate table.
template <>
struct FixedRecord<SelectorDomain> {
    static constexpr std::tuple fields{
        Le<&SelectorDomain::word_start>{"selector-domain word start"},
        Le<&SelectorDomain::word_count>{"selector-domain word count"},
        Reserved<std::uint32_t>{"selector-domain reserved"},
    };
};

// The two runs, permutation and helicity map, are stored as start and count side by side; the
// digest separates them.
template <>
struct FixedRecord<ReplayTarget> {
    using T = ReplayTarget;
    static constexpr std::tuple fields{
        Le<&T::public_flow>{"replay public flow"},
        Le<&T::representative>{"replay representative"},
        Le<&T::permutation_start>{"replay permutation start"},
        Le<&T::permutation_count>{"replay permutation count"},
        Le<&T::helicity_map_start>{"replay helicity-map start"},
        Le<&T::helicity_map_count>{"replay helicity-map count"},
        Le<&T::phase_factor>{"replay phase factor"},
        Le<&T::multiplicity>{"replay multiplicity"},
        Le<&T::selector_domain>{"replay selector domain"},
    };
    // Swaps indices 3 and 4 and leaves the rest alone: the digest takes permutation start,
    // helicity-map start, permutation count, helicity-map count. All nine fields appear, since
    // none is reserved. Putting this back in ascending order would change the digest of any plan
    // where the two swapped values differ.
    static constexpr std::array<std::size_t, 9> digest_order{0, 1, 2, 4, 3, 5, 6, 7, 8};
};

// The closure start comes first and its count only fifth, after the ID, sector and helicity, so
// the pair must be kept in step although the fields are not adjacent.
template <>
struct FixedRecord<AmplitudeDestination> {
    using D = AmplitudeDestination;
    static constexpr std::tuple fields{
        Le<&D::closure_start>{"amplitude destination closure start"},
        Le<&D::id>{"amplitude destination ID"},
        Le<&D::sector>{"amplitude destination sector"},
        Le<&D::helicity>{"amplitude destination helicity"},
        Le<&D::closure_count>{"amplitude destination closure count"},
        Le<&D::selector_domain>{"amplitude destination selector domain"},
        Reserved<std::uint32_t>{"amplitude destination reserved"},
    };
};

// Three runs are described with all starts first and all counts after the ID: index 0 pairs with
// 4, 1 with 5 and 2 with 6. A new run needs an entry in both groups.
template <>
struct FixedRecord<ResolvedHelicity> {
    using H = ResolvedHelicity;
    static constexpr std::tuple fields{
        Le<&H::source_state_start>{"resolved-helicity source-state start"},
        Le<&H::source_selection_start>{"resolved-helicity source-selection start"},
        Le<&H::public_value_start>{"resolved-helicity public-value start"},
        Le<&H::id>{"resolved-helicity ID"},
        Le<&H::source_state_count>{"resolved-helicity source-state count"},
        Le<&H::source_selection_count>{"resolved-helicity source-selection count"},
        Le<&H::public_value_count>{"resolved-helicity public-value count"},
        Le<&H::selector_domain>{"resolved-helicity selector domain"},
    };
};

template <>
struct FixedRecord<SourceStateAssignment> {
    static constexpr std::tuple fields{
        Le<&SourceStateAssignment::source_slot>{"source-state source slot"},
        Le<&SourceStateAssignment::index>{"source-state index"},
    };
};

// The embedding run is split between index 0 and index 12, the projection run between 1 and 13;
// the twelfth and earlier entries between them are single values.
template <>
struct FixedRecord<SourceDispatchVariant> {
    using V = SourceDispatchVariant;
    static constexpr std::tuple fields{
        Le<&V::embedding_start>{"source-dispatch embedding start"},
        Le<&V::projection_start>{"source-dispatch projection start"},
        Le<&V::source_row>{"source-dispatch source row"},
        Le<&V::domain>{"source-dispatch domain"},
        Le<&V::runtime_variant>{"source-dispatch runtime variant"},
        Le<&V::source_state_index>{"source-dispatch source-state index"},
        Le<&V::source_template>{"source-dispatch source template"},
        Le<&V::source_state>{"source-dispatch source state"},
        Le<&V::crossed_state>{"source-dispatch crossed state"},
        Le<&V::crossed_spin_state>{"source-dispatch crossed spin state"},
        Le<&V::direct_executor>{"source-dispatch direct executor"},
        Le<&V::crossing_factor>{"source-dispatch crossing factor"},
        Le<&V::embedding_count>{"source-dispatch embedding count"},
        Le<&V::projection_count>{"source-dispatch projection count"},
    };
};

// Full component first, then source component, the reverse of a projection. Only the embedding
// carries a factor.
template <>
struct FixedRecord<SourceEmbedding> {
    static constexpr std::tuple fields{
        Le<&SourceEmbedding::full_component>{"source embedding full component"},
        Le<&SourceEmbedding::source_component>{"source embedding source component"},
        Le<&SourceEmbedding::factor>{"source embedding factor"},
    };
};

template <>
struct FixedRecord<SourceProjection> {
    static constexpr std::tuple fields{
        Le<&SourceProjection::source_component>{"source projection source component"},
        Le<&SourceProjection::full_component>{"source projection full component"},
    };
};

template <>
struct FixedRecord<ResolvedSourceSelection> {
    static constexpr std::tuple fields{
        Le<&ResolvedSourceSelection::slot>{"resolved source-selection slot"},
        Le<&ResolvedSourceSelection::variant>{"resolved source-selection variant"},
    };
};

namespace direct_plan_detail {

using Parts = DirectRecurrencePlanParts;

// Matches the callback shape that the magic and constant fields expect. The number passed along is
// ignored, so a refusal reads the same whatever its value, and the error is a codec error instead
// of the integrity error that the colour-projection body raises.
[[nodiscard]] inline CorvestaError refused_in_codec_words(std::string_view text, std::uint64_t) {
    return direct_plan_codec_error(text);
}

// The opening of the payload: magic, version, header flags.
struct HeaderOpening {
    // Each entry holds the expected value, the field's name, the refusal text and the function
    // that builds the error. The flags are a constant 0, so a payload with any flag bit set is
    // refused instead of having the bit ignored.
    static constexpr std::tuple fields{
        Magic<8>{magic_bytes<8>(kDirectPlanMagic), "magic",
                 "unsupported recurrence payload; regenerate with direct-plan v2", refused_in_codec_words},
        Constant<std::uint32_t>{kDirectPlanVersion, "version",
                                "unsupported recurrence version; regenerate with direct-plan v2",
                                refused_in_codec_words},
        Constant<std::uint32_t>{0, "header flags", "unsupported nonzero header flags", refused_in_codec_words}};
};

// The header's scalar members, stored before the runtime-layout digest.
struct HeaderScalars {
    // These entries point into the plan's parts, not into a struct of their own, which lets
    // several header runs describe one parts object. Positions matter to the digest order:
    // strategy is 0, retained helicities 5, and the three digests 15 to 17.
    static constexpr std::tuple fields{
        CodedInFormat<&Parts::strategy, decode_recurrence_strategy>{"strategy"},
        Le<&Parts::point_tile_size>{"point tile size"},
        Le<&Parts::workspace_mib>{"workspace MiB"},
        Le<&Parts::current_arena_components>{"current arena components"},
        Le<&Parts::physical_lc_sectors>{"physical LC sectors"},
        Le<&Parts::retained_helicities>{"retained helicities"},
        Le<&Parts::amplitude_destination_count>{"amplitude destinations"},
        Le<&Parts::parameter_values>{"parameter values"},
        Le<&Parts::external_sources>{"external sources"},
        Le<&Parts::state_templates>{"state templates"},
        Le<&Parts::source_templates>{"source templates"},
        Le<&Parts::source_templates_or_dispatch_domains>{"source templates or dispatch domains"},
        Le<&Parts::runtime_helicity_contracts>{"runtime-helicity contracts"},
        Le<&Parts::runtime_helicity_variants>{"runtime-helicity variants"},
        Le<&Parts::direct_executors>{"direct executors"},
        Digest<&Parts::semantic_digest>{"semantic digest"},
        Digest<&Parts::prepared_pack_digest>{"prepared-pack digest"},
        Digest<&Parts::direct_template_catalog_digest>{"direct-template catalog digest"},
    };
    // All 18 positions appear once. After strategy (0) come the digests (15, 16, 17), then 1 to 4,
    // then 6 to 14, and finally 5. The jump from 4 to 6 is deliberate, as 5 is the retained
    // helicity count that closes the run.
    static constexpr std::array<std::size_t, 18> digest_order{0, 15, 16, 17, 1,  2,  3,  4,  6,
                                                              7, 8,  9,  10, 11, 12, 13, 14, 5};
};

// The closure proof's summary, stored after the runtime-layout digest.
struct HeaderProofSummary {
    static constexpr std::tuple fields{
        Digest<&Parts::closure_proof_semantic_completeness_digest>{"closure-proof semantic completeness digest"},
        Le<&Parts::closure_candidate_domain_count>{"closure candidate-domain count"},
        Digest<&Parts::closure_candidate_domain_digest>{"closure candidate-domain digest"},
    };
};

// Rows of a described record.
template <class R>
struct RecordRows {
    // Computed from the record's description at compile time, so a field added there changes the
    // row width without an edit here.
    static constexpr std::size_t width = record_width<R>();
    template <class W>
    Status write(W& w, const R& r) const {
        return write_record(w, r);
    }
    Status read(ByteCursor& c, R& r) const { return read_record(c, r); }
    // Kept apart from write because a record's digest form can differ from its stored form, in
    // order and in reserved fields.
    template <class W>
    Status absorb(W& w, const R& r) const {
        return absorb_record(w, r);
    }
};

// Rows of single values, each read under `label`.
template <class Codec, class V>
struct ValueRows {
    static constexpr std::size_t width = Codec::width;
    std::string_view label;
    template <class W>
    Status write(W& w, const V& v) const {
        return Codec::write(w, v);
    }
    Status read(ByteCursor& c, V& v) const {
        // The value is assigned only once the codec has succeeded; a failed read returns its error
        // and leaves the row as it was.
        v = CORVESTA_TRY(Codec::read(c, label));
        return {};
    }
    template <class W>
    Status absorb(W& w, const V& v) const {
        // A single value has no reserved part and no field order, so the digest takes exactly the
        // bytes that are stored.
        return write(w, v);
    }
};

// Written by hand, not derived from the visitors: 23 must equal the number of calls in
// visit_row_tables, and 4 the number of tables handed to visit_proof_tables. Adding a table means
// changing both places.
inline constexpr std::size_t kRowTableCount = 23;
inline constexpr std::size_t kProofTableCount = 4;

// The tables of fixed-size rows in stored order: f(label, rows, row kind)
// for each.  `p` is the parts, const or not.
template <class P, class F>
Status visit_row_tables(P& p, F&& f) {
    // The order of these calls is the stored order, so moving one changes the format. The first
    // failure returns at once and later tables are not visited. Each call passes a different row
    // type, so the callback must be generic; it is called repeatedly and is therefore not
    // forwarded.
    CORVESTA_TRY(f("currents", p.currents, RecordRows<DirectCurrent>{}));
    CORVESTA_TRY(f("sources", p.sources, RecordRows<DirectSourceRow>{}));
    CORVESTA_TRY(f("contributions", p.contributions, RecordRows<DirectContributionRow>{}));
    CORVESTA_TRY(f("finalizations", p.finalizations, RecordRows<DirectFinalizationRow>{}));
    CORVESTA_TRY(f("closures", p.closures, RecordRows<DirectClosureRow>{}));
    CORVESTA_TRY(f("row groups", p.row_groups, RecordRows<DirectRowGroup>{}));
    CORVESTA_TRY(f("momentum forms", p.momentum_forms, RecordRows<MomentumForm>{}));
    CORVESTA_TRY(f("momentum terms", p.momentum_terms, RecordRows<MomentumTerm>{}));
    CORVESTA_TRY(f("selector domains", p.selector_domains, RecordRows<SelectorDomain>{}));
    CORVESTA_TRY(
        f("selector words", p.selector_words, ValueRows<LeValue<std::uint64_t>, std::uint64_t>{"selector word"}));
    CORVESTA_TRY(f("replay targets", p.replay_targets, RecordRows<ReplayTarget>{}));
    CORVESTA_TRY(f("source permutations", p.source_permutations,
                   ValueRows<LeValue<std::uint32_t>, std::uint32_t>{"source permutation"}));
    // Read as signed 32-bit values, unlike the u32 tables on either side. A replay target has
    // start fields for its permutation and helicity map but none for these signs.
    CORVESTA_TRY(f("replay momentum signs", p.replay_momentum_signs,
                   ValueRows<LeValue<std::int32_t>, std::int32_t>{"replay momentum sign"}));
    CORVESTA_TRY(f("replay helicity map", p.replay_helicity_map,
                   ValueRows<LeValue<std::uint32_t>, std::uint32_t>{"replay helicity map"}));
    CORVESTA_TRY(f("amplitude destinations", p.amplitude_destinations, RecordRows<AmplitudeDestination>{}));
    CORVESTA_TRY(f("resolved helicities", p.resolved_helicities, RecordRows<ResolvedHelicity>{}));
    CORVESTA_TRY(f("source-state assignments", p.source_state_assignments, RecordRows<SourceStateAssignment>{}));
    CORVESTA_TRY(f("source dispatch variants", p.source_dispatch_variants, RecordRows<SourceDispatchVariant>{}));
    CORVESTA_TRY(f("source embeddings", p.source_embeddings, RecordRows<SourceEmbedding>{}));
    CORVESTA_TRY(f("source projections", p.source_projections, RecordRows<SourceProjection>{}));
    CORVESTA_TRY(f("resolved source selections", p.resolved_source_selections, RecordRows<ResolvedSourceSelection>{}));
    CORVESTA_TRY(
        f("public helicities", p.public_helicities, ValueRows<LeValue<std::int32_t>, std::int32_t>{"public helicity"}));
    CORVESTA_TRY(
        f("exact factors", p.exact_factors, ValueRows<ExactFactorValue, ExactComplexRational>{"exact factor"}));
    return {};
}

// The proof tables follow the row tables: f(label, rows, table) for each.
template <class P, class F>
Status visit_plan_proof_tables(P& p, F&& f) {
    // Here the callback is used once, so it can be forwarded. The tables are passed straight from
    // the parts, so const parts give a read-only visit and mutable parts can be filled.
    return visit_proof_tables(p.closure_proof_contributions, p.closure_proof_groups, p.reflection_certificates,
                              p.three_line_certificates, std::forward<F>(f));
}

}  // namespace direct_plan_detail
}  // namespace corvesta
