// The seed builder's own refusals that Python cannot reach: a reservation
// sized by the number of projections that the allocator refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "core/recurrence/on_the_fly/seed_builder/seed_builder.hpp"
#include "tests/support/replaced_allocation.hpp"

namespace {
std::size_t g_refuse_above = static_cast<std::size_t>(-1);
}

void* replaced_allocate(std::size_t size) {
    if (size > g_refuse_above) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

namespace corvesta::on_the_fly {
namespace {

TEST(SeedBuilder, RefusedProjectionReservationIsAnOrdinaryError) {
    // One empty text per projection (24 bytes each); the builder's room for
    // their records is an order of magnitude more and is refused.
    const std::vector<std::vector<std::uint8_t>> projections(1u << 20);
    recurrence::RecurrenceTemplateCatalog templates;
    recurrence::DirectTemplateCatalog direct;
    g_refuse_above = std::size_t{64} << 20;
    const auto seeds = build_on_the_fly_process_seeds(projections, templates, direct, Sha256Digest{});
    g_refuse_above = static_cast<std::size_t>(-1);
    ASSERT_FALSE(seeds);
    EXPECT_EQ(seeds.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(seeds.error().message, "process-projection allocation failed: std::bad_alloc");
}

TEST(SeedBuilder, EmptyBatchStillComparesThePack) {
    recurrence::RecurrenceTemplateCatalog templates;
    templates.summary.prepared_kernel_pack_digest.fill(1);
    recurrence::DirectTemplateCatalog direct;
    Sha256Digest other{};
    other.fill(2);
    const auto refused = build_on_the_fly_process_seeds({}, templates, direct, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(refused.error().message,
              "on-the-fly recurrence: on-the-fly source projection names a different prepared-kernel pack");
}

}  // namespace
}  // namespace corvesta::on_the_fly
