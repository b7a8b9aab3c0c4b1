// Random damage to a valid container: every mutation is either refused with
// an error or accepted, and a file is accepted only if it is the canonical
// container of the members read from it.
#include <gtest/gtest.h>

#include <random>

#include "tests/core/qelbin/qelbin_test_support.hpp"

namespace corvesta {
namespace {

using namespace qelbin_test;

Bytes seed_image() {
    std::vector<MemberData> members{
        {"a.bin", QelbinMemberKind::EagerRuntimeTable, pattern_bytes(10, 1)},
        {"b/c.bin", QelbinMemberKind::EagerRuntimeMetadata, {}},
        {"catalogs/strings/bytes.bin", QelbinMemberKind::EagerRuntimeMetadata, pattern_bytes(64, 2)},
        {"d.bin", QelbinMemberKind::RecurrenceDirectPlan, pattern_bytes(130, 3)},
        {"z", QelbinMemberKind::ColorContraction, pattern_bytes(1, 4)},
    };
    std::vector<QelbinMemberSpec> specs = byte_specs(members);
    return write_to_memory(specs).value();
}

// The writer's image for the members of an accepted container.
Bytes rewrite(const QelbinContainer& c) {
    std::vector<QelbinMemberSpec> specs;
    for (const QelbinMemberEntry& e : c.entries())
        specs.push_back(
            new_qelbin_member_spec(e.logical_path, e.member_kind, c.member_payload(e.logical_path).value()).value());
    return write_to_memory(specs).value();
}

void mutate(Bytes& image, std::mt19937_64& rng) {
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const int operations = 1 + static_cast<int>(pick(3));
    for (int k = 0; k < operations; ++k) {
        switch (pick(7)) {
            case 0:
                if (!image.empty()) image[pick(image.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
                break;
            case 1:
                if (!image.empty()) image[pick(image.size())] = static_cast<std::uint8_t>(rng());
                break;
            case 2:
                if (!image.empty()) image.resize(pick(image.size()));
                break;
            case 3:
                image.insert(image.begin() + static_cast<std::ptrdiff_t>(pick(image.size() + 1)), 1 + pick(70),
                             static_cast<std::uint8_t>(rng()));
                break;
            case 4: {  // a plausible or extreme word at an 8-aligned offset
                if (image.size() < 8) break;
                const std::uint64_t words[] = {
                    0, 1, 64, 128, image.size(), UINT64_MAX, UINT64_MAX - 63, std::uint64_t{1} << 32, rng()};
                put_u64(image, pick(image.size() / 8) * 8, words[pick(std::size(words))]);
                break;
            }
            case 5: {  // erase a run
                if (image.empty()) break;
                const std::size_t at = pick(image.size());
                image.erase(image.begin() + static_cast<std::ptrdiff_t>(at),
                            image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), at + 1 + pick(64))));
                break;
            }
            default:
                if (!image.empty()) image[pick(image.size())] = 0;
                break;
        }
    }
    // Half of the mutants get a fresh index digest, so the damage reaches the
    // placement and member-digest checks behind it.
    if (rng() % 2 == 0 && image.size() >= 160) {
        const std::uint64_t index_offset = get_u64(image, 24);
        if (index_offset >= 64 && index_offset <= image.size() - 64) reseal_index(image);
    }
}

TEST(QelbinFuzz, RandomMutationsAreRefusedOrCanonical) {
    const Bytes seed = seed_image();
    std::mt19937_64 rng(20240611);
    int accepted = 0, refused = 0;
    for (int round = 0; round < 4000; ++round) {
        Bytes image = seed;
        mutate(image, rng);
        for (const bool verify : {false, true}) {
            auto result = image.empty() ? open_bytes(image) : parse_bytes(image, verify);
            if (!result) {
                ++refused;
                EXPECT_FALSE(result.error().message.empty());
                continue;
            }
            ++accepted;
            // Canonical format: an accepted file is exactly the writer's
            // image of its members ...
            const Bytes canonical = rewrite(*result);
            if (verify) {
                EXPECT_EQ(canonical, image) << "round " << round;
            } else {
                // ... up to payload bytes whose stored digests are not checked.
                EXPECT_EQ(canonical.size(), image.size()) << "round " << round;
            }
        }
    }
    EXPECT_GT(refused, 7000);
    EXPECT_GT(accepted, 0);  // some mutations are no-ops (a byte set to its own value)
}

}  // namespace
}  // namespace corvesta
