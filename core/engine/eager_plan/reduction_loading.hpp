// The load-time checks that tie an eager plan's selectors and reduction
// tables to the public process physics: the exact-value helpers every loader
// reads factors and sequences through, the colour selectors resolved to the
// public colour components by their words, the helicity selectors compared
// with the public helicities, the compact reduction groups expanded into the
// physics record, and the coherent groups with their colour-contraction
// terms and connected components.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"

namespace corvesta::eager_plan {

// ---------------------------------------------------------------------------
// Exact values. `name` is inserted into every message.

// Integrity "eager {} factor is absent" / "... is not finite" / "... is not real".
[[nodiscard]] Result<double> eager_real_factor(std::span<const EagerPlanExactFactorRow> factors, std::uint32_t index,
                                               std::string_view name);
// "binary64:" and the 16 lowercase hexadecimal digits of the bits.
[[nodiscard]] std::string binary64_text(double value);
[[nodiscard]] Result<std::array<std::string, 2>> eager_factor_binary64_texts(
    std::span<const EagerPlanExactFactorRow> factors, std::uint32_t index, std::string_view name);
[[nodiscard]] Result<std::string> eager_real_factor_text(std::span<const EagerPlanExactFactorRow> factors,
                                                         std::uint32_t index, std::string_view name);
[[nodiscard]] Result<std::array<std::string, 2>> eager_exact_complex_factor_texts(std::span<const double> value,
                                                                                  std::string_view name);
// Integrity "compact native {} references unknown sequence {}", Artifact
// "compact native {} range overflows", Integrity "compact native {} range is
// out of bounds".
template <class T>
[[nodiscard]] Result<std::span<const T>> compact_native_sequence(std::span<const EagerSequenceRange> ranges,
                                                                 std::span<const T> values, std::uint32_t index,
                                                                 std::string_view name);

// ---------------------------------------------------------------------------
// Colour selectors

struct CompactNativeColorSelector {
    std::string id;
    std::vector<std::uint32_t> representative_word;
    bool computed = false;
    friend bool operator==(const CompactNativeColorSelector&, const CompactNativeColorSelector&) = default;
};
using CompactNativeColorSelectors = std::map<std::vector<std::uint32_t>, CompactNativeColorSelector>;

[[nodiscard]] Result<std::vector<std::uint32_t>> public_color_labels_to_u32(std::span<const std::uint64_t> labels,
                                                                            std::string_view component_id);
[[nodiscard]] Result<CompactNativeColorSelectors> build_compact_native_color_selectors(
    std::span<const physics::ColorComponent> components);
[[nodiscard]] Result<std::string> resolve_compact_native_color_selector(const CompactNativeColorSelectors& selectors,
                                                                        std::span<const std::uint32_t> word,
                                                                        std::span<const std::uint32_t> representative,
                                                                        bool computed);
// The public colour id of every colour selector row, in row order.
[[nodiscard]] Result<std::vector<std::string>> resolve_eager_color_selectors(
    std::span<const EagerPlanColorSelectorRow> rows, std::span<const EagerSequenceRange> ranges,
    std::span<const std::uint32_t> values, std::span<const physics::ColorComponent> components);

// ---------------------------------------------------------------------------
// Helicity selectors: selector k is physics helicity k, with the same
// values, the same representative values and the same flags.
[[nodiscard]] Status check_compact_native_helicity_selectors(std::span<const EagerPlanHelicitySelectorRow> rows,
                                                             std::span<const EagerSequenceRange> ranges,
                                                             std::span<const std::int32_t> values,
                                                             std::span<const physics::Helicity> helicities);

// ---------------------------------------------------------------------------
// Compact reduction groups

struct NativeReductionGroupsDescriptor {
    std::string kind;
    std::uint32_t schema_version = 0;
    std::string storage_abi;
    std::string runtime_layout_abi;
    std::string container_path;
    std::string group_member;
    std::string entry_member;
    std::uint64_t group_count = 0;
};
const json::Record<NativeReductionGroupsDescriptor>& json_record(json::Tag<NativeReductionGroupsDescriptor>);

// Without the "native_reduction_groups" extension nothing changes. With it,
// the physics' reduction groups are replaced by the expansion of the
// plan's groups and the record is validated again.
[[nodiscard]] Status load_native_reduction_groups(physics::ProcessPhysics& physics,
                                                  std::span<const EagerPlanReductionGroupRow> groups,
                                                  std::span<const EagerPlanReductionEntryRow> entries,
                                                  std::span<const std::string> color_ids);

// The full load's form: when the extension is used, the entries' helicity
// selector ids index the physics helicities, so the selectors are first
// proven to agree with them (values, representatives, flags), as the
// reduction-only loader does; then the groups are expanded.
[[nodiscard]] Status load_eager_native_reduction_groups(physics::ProcessPhysics& physics, const EagerPlanV3& plan,
                                                        std::span<const std::string> color_ids);

// Coherent group id -> colour sector id, from the retained table
// "coherent_groups" (column "color_sector_id").
[[nodiscard]] Result<std::map<std::uint32_t, std::uint32_t>> coherent_group_color_sectors(
    std::span<const eager_v3::RetainedEagerTable> retained, std::span<const EagerPlanReductionGroupRow> groups);

// ---------------------------------------------------------------------------
// Coherent groups

struct EagerCoherentGroup {
    std::vector<std::uint64_t> amplitude_members;
    std::vector<std::uint64_t> color_sector_identity;  // one element at leading colour, else none
    std::uint64_t id = 0;
    double helicity_weight = 0.0;
    double all_sector_weight = 0.0;
    // The group stands only for structural-zero helicities: nothing of it is
    // computed and it contributes nothing (see eager_structural_zero_groups).
    bool structural_zero = false;
};

struct EagerColorContractionTerm {
    std::uint64_t left = 0;  // positions in the group list
    std::uint64_t right = 0;
    std::complex<double> weight;
    double symmetry_factor = 1.0;
};

// Groups joined by a term fall into one component; components are ordered by
// their first group, groups ascending, terms in term order.
struct ColorContractionComponent {
    std::vector<std::uint64_t> groups;
    std::vector<std::uint64_t> terms;
    friend bool operator==(const ColorContractionComponent&, const ColorContractionComponent&) = default;
};
[[nodiscard]] std::vector<ColorContractionComponent> partition_connected_components(
    std::uint64_t group_count, std::span<const EagerColorContractionTerm> terms);

struct EagerCoherentGroups {
    std::vector<EagerCoherentGroup> groups;
    std::vector<EagerColorContractionTerm> terms;  // outside leading colour
    std::optional<std::vector<ColorContractionComponent>> partition;
};

// Outside leading colour two reduction groups with one coherent group id are
// refused (Integrity "duplicate eager coherent group {}"): a colour-contraction
// term naming that id could otherwise reach only one of them.
[[nodiscard]] Result<EagerCoherentGroups> build_eager_coherent_groups(
    const EagerPlanV3& plan, std::span<const eager_v3::RetainedEagerTable> retained, std::string_view color_accuracy);

// The ids of the plan's coherent groups that stand only for helicities the
// physics declares structural zeros, ascending: every selector member of
// the group names a helicity selector h that the plan marks a structural
// zero, whose values are those of physics helicity h, which the physics
// marks a structural zero too; and no reduction group of the physics names
// the group. Whatever does not tie up (a group without members, an index
// beyond either list, values that differ) leaves the group computed: a
// helicity the physics declares computed always stays computed.
[[nodiscard]] std::vector<std::uint32_t> eager_structural_zero_groups(const EagerPlanV3& plan,
                                                                      const physics::ProcessPhysics& physics);

}  // namespace corvesta::eager_plan
