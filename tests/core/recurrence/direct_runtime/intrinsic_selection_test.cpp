/*
 * Checks the lookups that turn executor names and raw scale bits into the values the direct
 * backend runs with. Finalization and closure kernels are found in one step from role and
 * identifier, whereas a contribution goes from identifier to kind number and from there to its
 * kernel. Refusals are part of the contract: apart from the table's negative entries, which
 * compare only the error kind, they are checked by message or whole error. The tests share no
 * state and can run in any order.
 */
#include "core/recurrence/direct_backend/intrinsic_selection.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "core/recurrence/direct_backend/source_kernels.hpp"

namespace corvesta::recurrence::direct_backend {
namespace {
namespace intr = direct_arena::intrinsics;

TEST(DirectIntrinsicSelectionTest, RolesAndOperations) {
    // Role names are matched by case: the lower-case form parses, while the capitalised form,
    // which the error messages themselves print, is refused.
    EXPECT_EQ(parse_direct_arena_executor_role("closure").value(), DirectExecutorRole::Closure);
    EXPECT_EQ(parse_direct_arena_executor_role("Closure").error(),
              CorvestaError::compatibility("unsupported Direct-Arena executor role Closure"));
    EXPECT_TRUE(check_direct_arena_destination_operation(DirectExecutorRole::Finalization, "finalize-in-place"));
    EXPECT_EQ(check_direct_arena_destination_operation(DirectExecutorRole::Contribution, "initialize").error(),
              CorvestaError::integrity(
                  "Direct-Arena destination operation initialize does not match role Contribution; expected add"));
}

TEST(DirectIntrinsicSelectionTest, KernelTable) {
    // A null entry marks a pair of role and identifier that must be refused.
    struct Case {
        DirectExecutorRole role;
        const char* id;
        intr::DirectExecutorEntry entry;
    };
    // The closure identifier is a prefix that includes its colon: an empty suffix and "lc" both
    // select the kernel, but the name without the colon does not. The last two rows show that a
    // known identifier is still refused under a role this lookup does not serve it for.
    for (const Case& c : {
             Case{DirectExecutorRole::Finalization, "corvesta.identity-finalize-in-place.v1",
                  &intr::identity_finalize_kernel},
             Case{DirectExecutorRole::Finalization, "corvesta.recurrence-intrinsic.weyl-propagator-a.v1",
                  &intr::weyl_propagator_a_kernel},
             Case{DirectExecutorRole::Finalization, "corvesta.recurrence-intrinsic.weyl-propagator-b.v1",
                  &intr::weyl_propagator_b_kernel},
             Case{DirectExecutorRole::Finalization, "corvesta.recurrence-intrinsic.vector-propagator-feynman.v1",
                  &intr::vector_propagator_feynman_kernel},
             Case{DirectExecutorRole::Closure, "corvesta.closure-reduce.v1:", &intr::closure_reduce_kernel},
             Case{DirectExecutorRole::Closure, "corvesta.closure-reduce.v1:lc", &intr::closure_reduce_kernel},
             Case{DirectExecutorRole::Closure, "corvesta.closure-reduce.v1", nullptr},
             Case{DirectExecutorRole::Source, "corvesta.identity-finalize-in-place.v1", nullptr},
             Case{DirectExecutorRole::Contribution, "corvesta.recurrence-intrinsic.vector-wedge-vector.v1", nullptr},
         }) {
        SCOPED_TRACE(c.id);
        const auto r = select_direct_arena_intrinsic_kernel(c.role, c.id);
        if (c.entry == nullptr) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, CorvestaErrorKind::Compatibility);
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->entry, c.entry);
            // These kernels come without a context, unlike the contribution kernels, which take a
            // scale.
            EXPECT_EQ(r->context, nullptr);
            EXPECT_TRUE(is_built_in_kernel(r->entry));
        }
    }
    // Every contribution kind's kernel and the source fill are built in;
    // no entry, or another function of the same type, is not.
    for (std::uint32_t k = 0; k < 5; ++k) EXPECT_TRUE(is_built_in_kernel(contribution_kernel(k))) << k;
    EXPECT_TRUE(is_built_in_kernel(&source_wavefunction_kernel));
    EXPECT_FALSE(is_built_in_kernel(nullptr));
    // The lambda has the right signature but another address, so recognition has to go by the
    // function itself and not by its type.
    EXPECT_FALSE(is_built_in_kernel([](const void*, const void*, std::uint32_t, std::uint32_t,
                                       intr::DirectArenaView) -> std::uint32_t { return 0; }));
    EXPECT_EQ(select_direct_arena_intrinsic_kernel(DirectExecutorRole::Source, "x").error().message,
              "unsupported process Direct-Arena intrinsic x for Source");
    // The number 4 links the two steps: the identifier gives 4, and contribution_kernel(4) gives
    // the three-vector kernel. Renumbering one side alone would pair a name with the wrong kernel.
    EXPECT_EQ(contribution_intrinsic_kind("corvesta.recurrence-intrinsic.color-ordered-three-vector.v1").value(), 4u);
    EXPECT_EQ(contribution_kernel(4), &intr::color_ordered_three_vector_kernel);
    // A finalization identifier is not a contribution, even though the other lookup knows it.
    EXPECT_EQ(contribution_intrinsic_kind("corvesta.recurrence-intrinsic.weyl-propagator-a.v1").error().message,
              "unsupported Direct-Arena recurrence contribution intrinsic "
              "\"corvesta.recurrence-intrinsic.weyl-propagator-a.v1\"");
}

TEST(DirectIntrinsicSelectionTest, IntrinsicScale) {
    // Scales are passed as the bit patterns of doubles, so the expected values can be compared
    // exactly, without rounding.
    const auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
    // The flag becomes the kind: true gives 1 and keeps parameter index 3, false gives 0 below.
    const auto s = make_intrinsic_scale(true, 3, bits(0.5), bits(-2.0)).value();
    EXPECT_EQ(s.kind, 1u);
    EXPECT_EQ(s.parameter_index, 3u);
    EXPECT_EQ(s.real, 0.5);
    EXPECT_EQ(s.imag, -2.0);
    EXPECT_EQ(make_intrinsic_scale(false, 0, bits(1.0), bits(0.0)).value().kind, 0u);
    // Any 64-bit pattern can arrive, including infinities, so finiteness is checked after the bits
    // are turned back into a double.
    EXPECT_EQ(make_intrinsic_scale(false, 0, bits(std::numeric_limits<double>::infinity()), 0).error(),
              CorvestaError::invalid_argument("Direct-Arena recurrence intrinsic scale must be finite"));
    // Both scale parts are zero and therefore finite, which leaves the index 0xFFFFFFFF as the
    // only reason for the refusal.
    EXPECT_EQ(make_intrinsic_scale(true, 0xFFFFFFFFu, 0, 0).error(),
              CorvestaError::invalid_argument(
                  "Direct-Arena recurrence intrinsic parameter index uses the reserved sentinel"));
}

}  // namespace
}  // namespace corvesta::recurrence::direct_backend
