// The executable eager plan: the decoded plan's flat, id-linked tables turned
// once per load into the form the Direct-Arena preparation and the eager lane
// run without lookups. Every identifier is resolved to a component range,
// every exact factor to a binary64 complex value and every reference tested
// against the table it names; stages are cut into self-contained executable
// stages with their own current workspace, lists are ordered by kernel id,
// attachment and closure factors are combined, first writes are marked, and
// the selector domains are proven equal to their dependency closures.
//
// Couplings are laid out from the projected coupling rows, whose parameter
// references are prepared parameter slots (the slots the kernels' model
// parameter inputs read), never runtime parameter indices: the one parameter
// vector an evaluation fills is indexed by prepared slot.
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_kernel_pack.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/integer_limits.hpp"

namespace corvesta::eager_plan {

using eager_v3::PreparedKernelInputBinding;
using eager_v3::PreparedKernelInputRole;
using eager_v3::PreparedKernelRole;
using eager_v3::PreparedKernelSpec;
using Complex = std::complex<double>;

inline constexpr std::uint32_t kMissingId = kAbsentU32;

struct SlotRange {
    std::uint64_t start = 0;
    std::uint64_t width = 0;
    friend bool operator==(const SlotRange&, const SlotRange&) = default;
};

struct ExecutableCoupling {
    Complex constant;
    std::uint32_t real_parameter_id = kMissingId;       // prepared slot
    std::uint32_t imaginary_parameter_id = kMissingId;  // prepared slot
};

struct ExecutableInvocation {
    std::optional<std::uint32_t> selector;
    std::uint64_t attachment_start = 0;  // relative to the stage's first attachment
    std::uint64_t attachment_count = 0;
    std::uint32_t kernel_id = 0;
    std::uint32_t left_value_slot = 0;
    std::uint32_t right_value_slot = 0;
    std::uint32_t left_momentum_slot = 0;
    std::uint32_t right_momentum_slot = 0;
    std::uint32_t coupling_id = 0;
    OutputFactorSource output_factor_source = OutputFactorSource::None;
    SlotRange left_value;
    SlotRange right_value;
    SlotRange left_momentum;
    SlotRange right_momentum;
    std::uint64_t attachment_end = 0;
};

struct ExecutableAttachment {
    std::optional<std::uint32_t> selector;
    Complex factor;  // colour x evaluation x normalization / representative
    std::uint32_t result_current_id = 0;
    SlotRange workspace;
    bool first_write = false;
};

struct UnpropagatedFinalization {
    std::optional<std::uint32_t> selector;
    SlotRange workspace;
    SlotRange value;
};

struct PropagatedFinalization {
    std::optional<SlotRange> value;
    std::optional<std::uint32_t> selector;
    SlotRange workspace;
    SlotRange momentum;
    std::uint32_t kernel_id = 0;
    std::uint32_t current_id = 0;
    std::uint32_t unpropagated_value_slot = kMissingId;
    std::uint32_t propagated_value_slot = 0;
    std::uint32_t momentum_slot = 0;
};

struct ExecutableStage {
    std::vector<ExecutableInvocation> invocations;           // by kernel id, ties in table order
    std::vector<ExecutableAttachment> attachments;           // table order
    std::vector<UnpropagatedFinalization> unpropagated_finalizations;
    std::vector<PropagatedFinalization> propagated_finalizations;  // by kernel id
    std::vector<SlotRange> unattached_outputs;               // (offset, width)
    std::uint64_t workspace_width = 0;
    std::uint32_t stage_index = 0;
};

struct KernelClosure {
    std::optional<std::uint32_t> selector;
    Complex factor;  // colour x normalization
    std::uint32_t kernel_id = 0;
    std::uint32_t left_value_slot = 0;
    std::uint32_t right_value_slot = 0;
    std::uint32_t amplitude_index = 0;
    std::uint32_t coupling_id = 0;
    OutputFactorSource output_factor_source = OutputFactorSource::None;
    SlotRange left_value;
    SlotRange right_value;
    bool first_write = false;
};

struct DirectClosure {
    std::vector<Complex> coefficients;
    std::optional<std::uint32_t> selector;
    Complex factor;  // the colour factor alone
    std::uint32_t kernel_id = kMissingId;
    std::uint32_t left_value_slot = 0;
    std::uint32_t right_value_slot = 0;
    std::uint32_t amplitude_index = 0;
    std::uint32_t coupling_id = kMissingId;
    OutputFactorSource output_factor_source = OutputFactorSource::None;
    SlotRange left_value;
    SlotRange right_value;
    bool first_write = false;
};

struct ExecutableReductionGroup {
    std::vector<std::uint32_t> amplitudes;
    std::uint32_t coherent_group_id = 0;
};

struct ColorContractionTerm {
    Complex coefficient;
    std::uint32_t left_group = 0;  // positions in reduction_groups
    std::uint32_t right_group = 0;
};

struct EagerSelectorDomainTable {
    std::vector<std::vector<std::uint32_t>> members;  // strictly ascending per domain
    std::vector<std::uint32_t> coherent_group_ids;    // sorted ascending
};

struct EagerExecutablePlan {
    std::vector<SlotRange> value_slots;
    std::uint64_t value_component_count = 0;
    std::vector<SlotRange> momentum_slots;
    std::uint64_t momentum_component_count = 0;
    std::vector<SlotRange> current_slots;
    std::uint64_t current_component_count = 0;
    std::vector<ExecutableCoupling> couplings;
    std::vector<ExecutableStage> stages;
    std::vector<KernelClosure> kernel_closures;  // by kernel id, ties in table order
    std::vector<DirectClosure> direct_closures;  // table order
    std::vector<ExecutableReductionGroup> reduction_groups;
    std::vector<ColorContractionTerm> color_contraction_terms;
    std::vector<SlotRange> initial_value_slots;
    std::vector<std::uint64_t> unwritten_amplitudes;
    EagerSelectorDomainTable selector_domains;
    std::uint64_t parameter_count = 0;
    std::uint64_t amplitude_count = 0;
    std::map<std::uint32_t, PreparedKernelSpec> kernels;
};

// What the layout reads besides the decoded plan. `couplings` are the
// projected coupling rows (one per plan coupling, parameter references as
// prepared slots) and `parameter_count` the prepared parameter count, which
// both the couplings' and the kernels' parameter references are held to.
struct EagerPlanLayoutInputs {
    std::span<const PreparedKernelSpec> kernels;
    std::span<const EagerPlanCouplingRow> couplings;
    std::uint64_t parameter_count = 0;
};

// Every failure is Artifact and ends the build; nothing partial is returned.
[[nodiscard]] Result<EagerExecutablePlan> lay_out_eager_plan_v3(const EagerPlanV3& plan,
                                                                const EagerPlanLayoutInputs& inputs);

// For each count in order a slot at the running total; the total at the end.
struct SlotLayout {
    std::vector<SlotRange> slots;
    std::uint64_t total = 0;
};
[[nodiscard]] Result<SlotLayout> build_slot_layout(std::string_view kind, std::span<const std::uint64_t> counts);

[[nodiscard]] Result<EagerSelectorDomainTable> build_selector_domain_table(
    std::span<const EagerPlanSelectorDomainRow> domains, std::span<const std::uint32_t> memberships,
    std::span<const EagerPlanReductionGroupRow> groups);

// The names under which kernel roles and input descriptors appear in messages.
[[nodiscard]] std::string_view prepared_kernel_role_name(PreparedKernelRole role) noexcept;
[[nodiscard]] std::string show_input_descriptor(const PreparedKernelInputBinding& input);

// Per-point totals of resolved values laid out as points x block values: each
// block summed left to right from -0.0; a block size of zero gives one 0.0
// per point.
[[nodiscard]] std::vector<double> sum_resolved_point_totals(std::span<const double> values, std::uint64_t block_size,
                                                            std::uint64_t point_count);

}  // namespace corvesta::eager_plan
