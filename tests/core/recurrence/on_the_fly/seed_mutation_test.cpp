// Mutated seeds against the decoder: every mutant is either refused with a
// codec or validation error, or decodes to a seed that re-encodes to exactly
// the mutant's bytes (the reader accepts only canonical payloads).  Run under
// the sanitizers as a reader of untrusted bytes.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recurrence/on_the_fly/seed_codec.hpp"
#include "tests/core/recurrence/on_the_fly/seed_fixture.hpp"
#include "tests/core/recurrence/on_the_fly/seed_layout.hpp"

namespace corvesta::on_the_fly {
namespace {

TEST(ProcessSeedMutation, EveryMutantIsRefusedOrCanonical) {
    const std::vector<test_fixture::SeedSpec> specs = {
        {"FAFAG", {}, {}, {}, {}},
        {"GGGG", {}, {3, 1, 0, 2}, {}, {}},
        {"LLS", {}, {}, {}, {}},
    };
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<std::vector<test_layout::Read>> layouts;
    for (const auto& spec : specs) {
        payloads.push_back(*encode_on_the_fly_process_seed(test_fixture::make_seed(spec)));
        layouts.push_back(test_layout::Walker(payloads.back()).walk());
    }
    std::mt19937_64 rng(0x5eed5eedULL);
    int refused = 0;
    int accepted = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::size_t which = rng() % payloads.size();
        std::vector<std::uint8_t> bytes = payloads[which];
        const auto& reads = layouts[which];
        switch (i % 4) {
            case 0: {  // one to three bit flips
                const int flips = 1 + static_cast<int>(rng() % 3);
                for (int f = 0; f < flips; ++f)
                    bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            }
            case 1:  // truncation
                bytes.resize(rng() % bytes.size());
                break;
            case 2: {  // a count set to 2^32 - 1 or 2^64 - 1
                std::vector<const test_layout::Read*> counts;
                for (const auto& r : reads)
                    if (r.is_count) counts.push_back(&r);
                const std::uint64_t forged = rng() % 2 == 0 ? std::uint64_t{0xffffffffu} : ~std::uint64_t{0};
                std::memcpy(bytes.data() + counts[rng() % counts.size()]->offset, &forged, 8);
                break;
            }
            default: {  // a field overwritten with a small value, and sometimes a byte appended
                const auto& r = reads[rng() % reads.size()];
                const std::uint64_t value = rng() % 6;
                std::memcpy(bytes.data() + r.offset, &value, std::min<std::uint64_t>(r.width, 8));
                if (rng() % 8 == 0) bytes.push_back(static_cast<std::uint8_t>(rng()));
                break;
            }
        }
        const auto decoded = decode_on_the_fly_process_seed(bytes);
        if (!decoded) {
            ++refused;
            const std::string& m = decoded.error().message;
            ASSERT_TRUE(m.starts_with("on-the-fly process-seed codec: ") || m.starts_with("on-the-fly recurrence: "))
                << "mutant " << i << ": " << m;
            continue;
        }
        ++accepted;
        const auto reencoded = encode_on_the_fly_process_seed(*decoded);
        ASSERT_TRUE(reencoded.has_value()) << "mutant " << i;
        ASSERT_EQ(*reencoded, bytes) << "mutant " << i << " decoded to a different payload";
    }
    // Both outcomes occur: digest and label flips decode, structural damage does not.
    EXPECT_GT(refused, 0);
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace corvesta::on_the_fly
