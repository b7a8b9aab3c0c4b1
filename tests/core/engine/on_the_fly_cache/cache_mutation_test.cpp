// Mutated cache files whose trailer is recomputed, so that every mutation
// reaches the decoder: each is refused with an error value, or decodes to a
// body that the encoder writes back to a file decoding to the same body (the
// format accepts longer integer forms and unreduced rationals, so the bytes
// may differ from the mutated ones; the re-encoded file is a fixed point).
// Runs under the sanitizers, which report any read outside the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/engine/on_the_fly_cache/cache_file.hpp"
#include "tests/core/engine/on_the_fly_cache/cache_fixture.hpp"

namespace corvesta::on_the_fly_cache {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test_fixture::resealed;

TEST(OnTheFlyCacheMutation, EveryMutatedFileIsRefusedOrRestoresItsOwnState) {
    const OnTheFlyCacheHeader header = test_fixture::header();
    const Bytes file = encode_on_the_fly_cache(header, test_fixture::body());
    const Bytes covered(file.begin(), file.end() - 32);
    // Bytes that steer the decoder: markers, presence and variant indices.
    const std::uint8_t special[] = {0, 1, 2, 3, 4, 5, 250, 251, 252, 253, 254, 255};
    std::mt19937_64 random(0x5eed0f1c);
    std::size_t refused = 0, accepted = 0;
    for (int round = 0; round < 10000; ++round) {
        Bytes mutated = covered;
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits && !mutated.empty(); ++e) {
            const std::size_t at = random() % mutated.size();
            switch (random() % 6) {
                case 0: mutated[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                case 1: mutated[at] = special[random() % std::size(special)]; break;
                case 2: mutated[at] = static_cast<std::uint8_t>(random()); break;
                case 3:
                    mutated.insert(mutated.begin() + static_cast<std::ptrdiff_t>(at),
                                   special[random() % std::size(special)]);
                    break;
                case 4: mutated.erase(mutated.begin() + static_cast<std::ptrdiff_t>(at)); break;
                default: mutated.resize(at); break;
            }
        }
        const Bytes candidate = resealed(mutated);
        const auto body = decode_on_the_fly_cache(candidate, header);
        if (!body) {
            ++refused;
            ASSERT_FALSE(body.error().message.empty());
            continue;
        }
        ++accepted;
        const Bytes again = encode_on_the_fly_cache(header, *body);
        const auto reread = decode_on_the_fly_cache(again, header);
        ASSERT_TRUE(reread.has_value()) << "round " << round << ": " << reread.error().message;
        ASSERT_EQ(*reread, *body) << "round " << round;
        ASSERT_EQ(encode_on_the_fly_cache(header, *reread), again) << "round " << round;
    }
    // Both outcomes occur, so neither branch is vacuous.
    EXPECT_GT(refused, 5000u);
    EXPECT_GT(accepted, 10u);
}

}  // namespace
}  // namespace corvesta::on_the_fly_cache
