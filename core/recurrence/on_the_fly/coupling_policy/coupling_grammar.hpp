// The prepared on-the-fly grammar as the global coupling sweep reads it.
//
// The sweep sees plain records (current states, transitions, closures) and
// asks the services for everything that needs the prepared catalogue: the
// colour state of a source, the result colour of a witness, the closed
// components of a closure, contact orbits, output factors, pairing lineages
// and flavour flows. Every service calls the operation that the query-local
// construction calls for the same step, so a cap derived here and a current
// built there agree on what a transition or closure admits.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/color/color.hpp"
#include "core/recurrence/on_the_fly/coupling_policy/coupling_policy.hpp"
#include "core/recurrence/on_the_fly/templates.hpp"

namespace corvesta::on_the_fly {

class OnTheFlyCouplingGrammar final : public GlobalCouplingServices {
public:
    // The records of `grammar` (prepared from `catalog`) for `seed`; all
    // three must outlive the result. The closures' coupling orders are read
    // from the catalogue's closure rows (the builder's closures carry none).
    // InvalidArgument "on-the-fly recurrence: global coupling grammar
    // allocation failed: {}" when the records cannot be stored.
    [[nodiscard]] static Result<std::unique_ptr<OnTheFlyCouplingGrammar>> create(
        const recurrence::RecurrenceTemplateCatalog& catalog, const OnTheFlyGrammar& grammar,
        const CompactProcessSeed& seed);

    [[nodiscard]] GlobalCouplingGrammar view() const noexcept { return {states_, transitions_, closures_, this}; }

    [[nodiscard]] Result<std::optional<GlobalColorState>> source_color(const SourceState& state,
                                                                       std::uint32_t slot) const override;
    [[nodiscard]] Result<bool> contact_orbit_applies(const GlobalTransition& t, std::size_t transition,
                                                     const GlobalParent& first,
                                                     const GlobalParent& second) const override;
    [[nodiscard]] Status check_transition_output_factor(std::size_t transition) const override;
    [[nodiscard]] Status check_closure_output_factor(std::size_t closure, std::size_t binding) const override;
    [[nodiscard]] Result<std::vector<GlobalPairingLineage>> pairing_lineage_product(const GlobalPairingLineage& first,
                                                                                    const GlobalPairingLineage& second,
                                                                                    bool keep_open) const override;
    [[nodiscard]] Result<bool> is_complete_pairing_lineage(const GlobalPairingLineage& lineage) const override;
    [[nodiscard]] std::vector<std::int32_t> apply_flavour_flow_operation(
        std::size_t transition, std::span<const std::int32_t> first,
        std::span<const std::int32_t> second) const override;
    [[nodiscard]] Result<std::optional<GlobalColorState>> result_color_shape(
        std::size_t transition, std::size_t witness, const GlobalColorState& first,
        const GlobalColorState& second) const override;
    [[nodiscard]] Result<std::optional<std::uint32_t>> closing_slot(std::size_t closure, std::size_t witness,
                                                                    const GlobalColorState& first,
                                                                    const GlobalColorState& second) const override;

private:
    OnTheFlyCouplingGrammar(const OnTheFlyGrammar& grammar, const CompactProcessSeed& seed)
        : grammar_(grammar), seed_(seed) {}

    [[nodiscard]] Result<GlobalColorState> intern(std::uint32_t shape, LcColorForest state) const;
    [[nodiscard]] Result<const LcColorForest*> color(const GlobalColorState& state) const;

    const OnTheFlyGrammar& grammar_;
    const CompactProcessSeed& seed_;
    std::vector<GlobalCurrentStateTemplate> states_;
    std::vector<GlobalTransition> transitions_;
    std::vector<GlobalClosure> closures_;
    std::vector<const recurrence::construct_detail::PreparedClosure*> closure_records_;  // parallel to closures_
    // Colour states are compared by id; the sweep runs on one thread.
    mutable DynamicLcColorStateInterner interner_;

    // Transitions that differ only in spins or couplings carry witnesses that
    // wire colour alike, so a wiring is applied once per class and pair of
    // parent states: classes by (transition, witness), results by
    // (class, left id, right id), an absent state as kNoColor.
    [[nodiscard]] Result<std::uint32_t> witness_class(std::size_t transition, std::size_t witness) const;
    static constexpr std::uint32_t kNoColor = 0xffffffffu;
    // Open addressing, at most half full; class_plus_one 0 marks an empty slot.
    struct WiringSlot {
        std::uint32_t class_plus_one = 0;
        std::uint32_t left = 0, right = 0;
        std::uint32_t result = kNoColor;
    };
    [[nodiscard]] static std::size_t wiring_hash(std::uint32_t witness_class, std::uint32_t left,
                                                 std::uint32_t right) noexcept;
    [[nodiscard]] WiringSlot* find_wiring(std::uint32_t witness_class, std::uint32_t left, std::uint32_t right) const;
    void remember_wiring(std::uint32_t witness_class, std::uint32_t left, std::uint32_t right,
                         std::uint32_t result) const;
    mutable std::vector<std::vector<std::uint32_t>> witness_classes_;  // [transition][witness], kNoColor: not yet
    mutable std::map<std::vector<std::uint32_t>, std::uint32_t> witness_class_index_;
    mutable std::vector<WiringSlot> wirings_;
    mutable std::size_t wiring_count_ = 0;
};

// The process's coupling policy over its prepared grammar: the seed's caps
// under the explicit policy, the minimal sweep's otherwise.
[[nodiscard]] Result<OnTheFlyResolvedCouplingPolicyV1> resolve_on_the_fly_coupling_policy(
    const recurrence::RecurrenceTemplateCatalog& catalog, const OnTheFlyGrammar& grammar,
    const CompactProcessSeed& seed);

}  // namespace corvesta::on_the_fly
