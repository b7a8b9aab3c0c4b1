/*
 * Translates the textual roles, operations and intrinsic identifiers of a plan into enum values,
 * vertex kinds and kernel entry points. Two tables drive the lookups, and in both an entry's
 * position is its numeric value, so their order matters. Contributions go from identifier to kind
 * to kernel, while finalization and closure kernels are chosen directly from role and identifier.
 * Unknown names are reported as compatibility errors, and a role paired with the wrong destination
 * operation as an integrity error.
 */
#include "core/recurrence/direct_backend/intrinsic_selection.hpp"

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "core/foundations/diagnostics.hpp"
#include "core/recurrence/direct_backend/source_kernels.hpp"

namespace corvesta::recurrence::direct_backend {
namespace intr = direct_arena::intrinsics;
namespace {

struct RoleInfo {
    std::string_view text;
    std::string_view operation;
    std::string_view name;
};

// Rows follow the numeric order of DirectExecutorRole: parsing casts a row's position to the role,
// and role_info indexes by the role. Reordering one without the other would silently swap roles.
constexpr RoleInfo kRoles[] = {
    {"source", "initialize", "Source"},
    {"contribution", "add", "Contribution"},
    {"finalization", "finalize-in-place", "Finalization"},
    {"closure", "closure-add", "Closure"},
};

// The mask keeps the index inside the four-row table even for a value outside the enum; 5, for
// example, would read row 1.
const RoleInfo& role_info(DirectExecutorRole role) noexcept { return kRoles[static_cast<std::size_t>(role) & 3u]; }

// The contribution intrinsics by vertex kind: an id's position is its kind.
constexpr std::string_view kContributionIds[] = {
    "corvesta.recurrence-intrinsic.weyl-vector-to-weyl-a.v1",
    "corvesta.recurrence-intrinsic.weyl-vector-to-weyl-b.v1",
    "corvesta.recurrence-intrinsic.antisymmetric-tensor-vector.v1",
    "corvesta.recurrence-intrinsic.vector-wedge-vector.v1",
    "corvesta.recurrence-intrinsic.color-ordered-three-vector.v1",
};
// Catches a kind added without its identifier, or the reverse, but not two identifiers that trade
// places.
static_assert(std::size(kContributionIds) == intr::kVertexThreeVector + 1);

}  // namespace

Result<DirectExecutorRole> parse_direct_arena_executor_role(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kRoles); ++i) {
        if (kRoles[i].text == text) return static_cast<DirectExecutorRole>(i);
    }
    return fail_compatibility(fmt::format("unsupported Direct-Arena executor role {}", text));
}

// Each role allows exactly one destination operation, so a contribution must say "add", and
// "closure-add" is refused for it.
Status check_direct_arena_destination_operation(DirectExecutorRole role, std::string_view operation) {
    const RoleInfo& info = role_info(role);
    if (operation == info.operation) return {};
    return fail_integrity(fmt::format("Direct-Arena destination operation {} does not match role {}; expected {}",
                                      operation, info.name, info.operation));
}

// The match is exact, version suffix included. The vector-wedge-vector identifier is at position
// 3, so it yields kind 3, which contribution_kernel turns into an entry point.
Result<std::uint32_t> contribution_intrinsic_kind(std::string_view intrinsic_id) {
    for (std::uint32_t k = 0; k < std::size(kContributionIds); ++k) {
        if (kContributionIds[k] == intrinsic_id) return k;
    }
    return fail_compatibility(
        fmt::format("unsupported Direct-Arena recurrence contribution intrinsic {}", quoted_text(intrinsic_id)));
}

// Returns null for an unknown kind, so a caller with an unverified kind must test the result.
intr::DirectExecutorEntry contribution_kernel(std::uint32_t kind) noexcept {
    switch (kind) {
        case intr::kVertexWeylA: return &intr::weyl_vector_to_weyl_a_kernel;
        case intr::kVertexWeylB: return &intr::weyl_vector_to_weyl_b_kernel;
        case intr::kVertexTensorVector: return &intr::antisymmetric_tensor_vector_kernel;
        case intr::kVertexWedge: return &intr::vector_wedge_vector_kernel;
        case intr::kVertexThreeVector: return &intr::color_ordered_three_vector_kernel;
        default: return nullptr;
    }
}

// Recognises a kernel by its address. Contribution kernels are covered through the table, but the
// others are listed by hand: a finalization, closure or source kernel added elsewhere must be
// added here too, or it will not count as built in.
bool is_built_in_kernel(intr::DirectExecutorEntry entry) noexcept {
    if (entry == nullptr) return false;
    for (std::uint32_t k = 0; k < std::size(kContributionIds); ++k)
        if (entry == contribution_kernel(k)) return true;
    return entry == &intr::identity_finalize_kernel || entry == &intr::weyl_propagator_a_kernel ||
           entry == &intr::weyl_propagator_b_kernel || entry == &intr::vector_propagator_feynman_kernel ||
           entry == &intr::closure_reduce_kernel || entry == &source_wavefunction_kernel;
}

// Serves finalization and closure only. Source and contribution roles leave entry null and end in
// the compatibility error, whatever the identifier.
Result<SelectedIntrinsicKernel> select_direct_arena_intrinsic_kernel(DirectExecutorRole role,
                                                                     std::string_view intrinsic_id) {
    intr::DirectExecutorEntry entry = nullptr;
    if (role == DirectExecutorRole::Finalization) {
        if (intrinsic_id == kIdentityFinalizeId) entry = &intr::identity_finalize_kernel;
        else if (intrinsic_id == kWeylPropagatorAId) entry = &intr::weyl_propagator_a_kernel;
        else if (intrinsic_id == kWeylPropagatorBId) entry = &intr::weyl_propagator_b_kernel;
        else if (intrinsic_id == kVectorPropagatorFeynmanId) entry = &intr::vector_propagator_feynman_kernel;
    } else if (role == DirectExecutorRole::Closure) {
        // Closure identifiers are matched by prefix, so the text after it does not affect which
        // kernel is chosen.
        if (intrinsic_id.starts_with(kClosureReducePrefix)) entry = &intr::closure_reduce_kernel;
    }
    if (entry == nullptr) {
        return fail_compatibility(
            fmt::format("unsupported process Direct-Arena intrinsic {} for {}", intrinsic_id, role_info(role).name));
    }
    // The second field is left null; this function supplies just the role and the entry point.
    return SelectedIntrinsicKernel{role, nullptr, entry};
}

// The constant arrives as raw bit patterns, so it is restored exactly, with no decimal rounding:
// 0x3FF0000000000000 becomes 1.0. Infinities and NaNs are refused here, before they could spread
// through every product that uses the scale.
Result<intr::IntrinsicScale> make_intrinsic_scale(bool has_parameter, std::uint32_t parameter_index,
                                                  std::uint64_t constant_real_bits, std::uint64_t constant_imag_bits) {
    const double re = std::bit_cast<double>(constant_real_bits);
    const double im = std::bit_cast<double>(constant_imag_bits);
    if (!std::isfinite(re) || !std::isfinite(im)) {
        return fail_invalid_argument("Direct-Arena recurrence intrinsic scale must be finite");
    }
    // The sentinel is refused only when a parameter is requested. Without one, the index passed in
    // is ignored and stored as 0.
    if (has_parameter && parameter_index == intr::kNoRowIndex) {
        return fail_invalid_argument("Direct-Arena recurrence intrinsic parameter index uses the reserved sentinel");
    }
    return intr::IntrinsicScale{has_parameter ? intr::kScaleTimesParameter : intr::kScaleFixed,
                                has_parameter ? parameter_index : 0u, re, im};
}

}  // namespace corvesta::recurrence::direct_backend
