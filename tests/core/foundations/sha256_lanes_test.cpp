#include "core/foundations/sha256_lanes.hpp"

#include "core/foundations/detail/sha256_lane_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace corvesta {
namespace {

using Message = std::vector<std::uint8_t>;

Message text(std::string_view s) { return Message(s.begin(), s.end()); }

// Reads from messages held in memory, and fails the read numbered `fail_at`
// (counting from 0) when it is given.
struct MemoryReader {
    const std::vector<Message>& messages;
    std::size_t fail_at = SIZE_MAX;
    std::size_t reads = 0;
    Status operator()(std::size_t m, std::uint64_t offset, std::span<std::uint8_t> into) {
        if (reads++ == fail_at) return fail_artifact("the reader failed");
        if (m >= messages.size() || offset > messages[m].size() || into.size() > messages[m].size() - offset)
            return fail_internal("read outside a message");
        std::memcpy(into.data(), messages[m].data() + offset, into.size());
        return {};
    }
};

std::vector<std::uint64_t> lengths_of(const std::vector<Message>& messages) {
    std::vector<std::uint64_t> out;
    for (const Message& m : messages) out.push_back(m.size());
    return out;
}

Result<std::vector<Sha256Digest>> digests(const std::vector<Message>& messages, std::string_view variant,
                                          std::size_t scratch_size) {
    std::vector<std::uint8_t> scratch(scratch_size);
    MemoryReader reader{messages};
    return sha256_messages(lengths_of(messages), std::ref(reader), scratch, variant);
}

// Every compiled lane variant, and "" for the schedule's own choice among
// the host's variants and the one-at-a-time digest. A variant the host does
// not run is skipped.
// The scheduled road weighs the lanes even where the host's SHA extensions
// would leave them out, so that it mixes lanes and single messages here too.
class Sha256Lanes : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!GetParam().empty() && !sha256_lane_variant_runs(GetParam()))
            GTEST_SKIP() << GetParam() << " does not run on this host";
    }
    sha256_lanes_detail::WeighLanesOnEveryHost weigh_lanes_;
};

// The published example digests (the empty message, "abc", the 448-bit
// two-block message, a million "a"), each message repeated across more
// lanes than any variant has, so that every lane position computes each.
TEST_P(Sha256Lanes, PublishedVectors) {
    const std::pair<Message, std::string_view> vectors[] = {
        {text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {Message(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    std::vector<Message> messages;
    std::vector<std::string_view> expected;
    for (std::size_t copy = 0; copy < 17; ++copy)
        for (std::size_t v = (copy % 4); v < 4 + (copy % 4); ++v) {
            messages.push_back(vectors[v % 4].first);
            expected.push_back(vectors[v % 4].second);
        }
    const auto out = digests(messages, GetParam(), std::size_t{1} << 20);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "message " << i << " of " << messages[i].size() << " bytes");
        EXPECT_EQ(to_hex((*out)[i]), expected[i]);
    }
}

// Every length from 0 to 300 bytes (all the tails and paddings around the
// first block boundaries) in lanes of unequal lengths, then longer messages
// that cross the lanes' pieces at odd points, with a large scratch and one
// that holds only a few blocks a lane; each against the library digest.
TEST_P(Sha256Lanes, AgreesWithTheLibraryDigestAtEveryLength) {
    std::mt19937_64 random(20261220);
    std::vector<Message> messages;
    for (std::size_t n = 0; n <= 300; ++n) {
        Message m(n);
        for (auto& b : m) b = static_cast<std::uint8_t>(random());
        messages.push_back(std::move(m));
    }
    for (std::size_t n : {4095u, 4096u, 4097u, 65536u + 55u, 200000u, 131072u + 64u}) {
        Message m(n);
        for (auto& b : m) b = static_cast<std::uint8_t>(random());
        messages.push_back(std::move(m));
    }
    // Shuffled so that short and long messages share the steps.
    std::shuffle(messages.begin(), messages.end(), random);
    for (const std::size_t scratch : {std::size_t{1} << 20, std::size_t{16} * (64 * 3 + 128)}) {
        SCOPED_TRACE(testing::Message() << "scratch " << scratch);
        const auto out = digests(messages, GetParam(), scratch);
        ASSERT_TRUE(out.has_value()) << out.error().message;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "message of " << messages[i].size() << " bytes");
            EXPECT_EQ((*out)[i], sha256(messages[i]));
        }
    }
}

// A failed read ends the digests with the reader's error, whichever read it
// is; no digests at all is an empty answer.
TEST_P(Sha256Lanes, ReaderFailuresAndNoMessages) {
    std::vector<Message> messages(40, Message(10000, 7));
    std::vector<std::uint8_t> scratch(std::size_t{1} << 20);
    // Forty messages of one piece each: forty reads.
    for (const std::size_t fail_at : {std::size_t{0}, std::size_t{5}, std::size_t{39}}) {
        SCOPED_TRACE(testing::Message() << "read " << fail_at);
        MemoryReader reader{messages, fail_at};
        const auto out = sha256_messages(lengths_of(messages), std::ref(reader), scratch, GetParam());
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message, "the reader failed");
    }
    MemoryReader reader{messages};
    const auto none = sha256_messages({}, std::ref(reader), scratch, GetParam());
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

INSTANTIATE_TEST_SUITE_P(Variants, Sha256Lanes, testing::Values("", "avx2-x8", "avx512-x16", "avx512-x8"),
                         [](const testing::TestParamInfo<std::string>& param) {
                             std::string name = param.param.empty() ? "scheduled" : param.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// The schedule's own road with one or two messages far longer than the
// rest: once the short ones are done, the long ones are finished from their
// lane's chain through the library digest (mid-piece, after a single block
// for the million "a"). The digests are the published one and the library
// digest; a read failing on that road ends the digests with its error.
TEST(Sha256LanesSchedule, LongMessagesFinishedFromTheirChain) {
    const sha256_lanes_detail::WeighLanesOnEveryHost weigh_lanes;
    std::mt19937_64 random(20261221);
    Message other(700001);
    for (auto& b : other) b = static_cast<std::uint8_t>(random());
    std::vector<Message> messages = {Message(1000000, 'a'), other};
    for (int k = 0; k < 6; ++k) messages.push_back(text("abc"));
    const auto out = digests(messages, "", std::size_t{1} << 20);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(to_hex((*out)[0]), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ((*out)[1], sha256(other));
    for (std::size_t i = 2; i < messages.size(); ++i)
        EXPECT_EQ(to_hex((*out)[i]), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The reads are counted first: the first piece of each of the eight
    // messages, then the rest of the long ones; the last one is a long
    // message's tail, read on the road that finishes it alone.
    MemoryReader counter{messages};
    std::vector<std::uint8_t> scratch(std::size_t{1} << 20);
    ASSERT_TRUE(sha256_messages(lengths_of(messages), std::ref(counter), scratch).has_value());
    for (const std::size_t fail_at : {std::size_t{8}, counter.reads - 1}) {
        SCOPED_TRACE(testing::Message() << "read " << fail_at << " of " << counter.reads);
        MemoryReader reader{messages, fail_at};
        const auto failed = sha256_messages(lengths_of(messages), std::ref(reader), scratch);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message, "the reader failed");
    }
}

TEST(Sha256LanesRefusals, UnknownVariantAndScratch) {
    const std::vector<Message> messages(3, Message(100, 1));
    struct Case {
        const char* label;
        std::string variant;
        std::size_t scratch;
        std::string message;
    };
    std::vector<Case> cases = {
        {"unknown variant", "sse-x4", 4096, "SHA-256 lane variant sse-x4 does not run on this host"},
        {"empty scratch", "", 0, "SHA-256 scratch buffer is empty"},
    };
    for (std::string_view v : sha256_lane_variants())
        if (sha256_lane_variant_runs(v))
            cases.push_back({"scratch without a block a lane", std::string(v), 8 * 128,
                             "SHA-256 scratch of 1024 bytes is too small for " + std::string(v)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto out = digests(messages, c.variant, c.scratch);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(out.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta
