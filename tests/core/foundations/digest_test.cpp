#include "core/foundations/digest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvesta {
namespace {

// FIPS 180-2 / NIST CAVS example vectors.
struct Vector {
    std::string input;
    const char* hex;
};

TEST(Sha256, PublishedVectors) {
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.input.substr(0, 16));
        EXPECT_EQ(sha256_hex(v.input), v.hex);
        // Incremental in uneven pieces gives the same digest.
        Sha256 h;
        for (std::size_t i = 0; i < v.input.size(); i += 7919) h.update(std::string_view(v.input).substr(i, 7919));
        EXPECT_EQ(to_hex(h.finish()), v.hex);
    }
}

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kTwoBlocks = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";

// The one-shot digests share a context per thread: nothing of one digest
// may reach the next (a long input after a short one and back, a tag split
// off its bytes), on any thread, nor while the thread's objects are torn down.
TEST(Sha256, OneShotDigestsAreIndependentOfEachOtherAndOfThreads) {
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const auto bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    const auto run = [&] {
        std::vector<std::string> got;
        for (int round = 0; round < 3; ++round) {
            got.push_back(sha256_hex(two_blocks));
            got.push_back(sha256_hex(std::string_view()));
            got.push_back(sha256_hex(bytes("abc")));
            got.push_back(to_hex(sha256_tagged("ab", bytes("c"))));
            got.push_back(to_hex(sha256_tagged("", bytes(""))));
            got.push_back(
                to_hex(sha256_tagged(two_blocks.substr(0, 20), bytes(std::string_view(two_blocks).substr(20)))));
        }
        return got;
    };
    std::vector<std::string> expected;
    for (int round = 0; round < 3; ++round)
        expected.insert(expected.end(), {kTwoBlocks, kEmpty, kAbc, kAbc, kEmpty, kTwoBlocks});
    EXPECT_EQ(run(), expected);
    std::vector<std::vector<std::string>> by_thread(4);
    std::vector<std::thread> threads;
    for (auto& got : by_thread)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) got = run();
        });
    for (std::thread& t : threads) t.join();
    for (const auto& got : by_thread) EXPECT_EQ(got, expected);

    // An object of the thread made before its first digest is destroyed
    // after the thread's context is released, and digests all the same.
    struct DigestsWhenDestroyed {
        std::string* out = nullptr;
        ~DigestsWhenDestroyed() {
            if (out != nullptr) *out = sha256_hex("abc") + sha256_hex("abc");
        }
    };
    std::string at_exit;
    std::thread([&] {
        thread_local DigestsWhenDestroyed late;
        late.out = &at_exit;
        EXPECT_EQ(sha256_hex("abc"), kAbc);
    }).join();
    EXPECT_EQ(at_exit, std::string(kAbc) + kAbc);
}

// Streaming digests reuse their thread's contexts: a digest dropped half
// way, one reused after finish, one moved or moved over, and more alive at
// once than are kept, each gives its own message's digest; and so does one
// destroyed or made while its thread is torn down.
TEST(Sha256, StreamingDigestsShareNoStateThroughTheirContexts) {
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const auto run = [&] {
        std::vector<std::string> got;
        for (int round = 0; round < 3; ++round) {
            {
                Sha256 dropped;
                dropped.update(two_blocks);
            }
            Sha256 h;
            h.update("ab");
            h.update("c");
            got.push_back(to_hex(h.finish()));
            got.push_back(to_hex(h.finish()));  // reset: the empty message
            h.update(two_blocks);
            Sha256 moved(std::move(h));
            got.push_back(to_hex(moved.finish()));
            Sha256 over;
            over.update("junk");
            over = std::move(moved);
            over.update("abc");
            got.push_back(to_hex(over.finish()));
            std::vector<Sha256> many(40);
            for (std::size_t i = 0; i < many.size(); ++i) many[i].update(i % 2 ? "abc" : "");
            for (std::size_t i = 0; i < many.size(); ++i) EXPECT_EQ(to_hex(many[i].finish()), i % 2 ? kAbc : kEmpty);
        }
        return got;
    };
    std::vector<std::string> expected;
    for (int round = 0; round < 3; ++round) expected.insert(expected.end(), {kAbc, kEmpty, kTwoBlocks, kAbc});
    EXPECT_EQ(run(), expected);
    std::vector<std::vector<std::string>> by_thread(4);
    std::vector<std::thread> threads;
    for (auto& got : by_thread) threads.emplace_back([&] { got = run(); });
    for (std::thread& t : threads) t.join();
    for (const auto& got : by_thread) EXPECT_EQ(got, expected);

    struct StreamsWhenDestroyed {
        std::string* out = nullptr;
        std::optional<Sha256> held;
        ~StreamsWhenDestroyed() {
            if (out == nullptr) return;
            held->update("abc");
            Sha256 late;
            late.update("abc");
            *out = to_hex(held->finish()) + to_hex(late.finish());
        }
    };
    std::string at_exit;
    std::thread([&] {
        thread_local StreamsWhenDestroyed late;
        late.out = &at_exit;
        late.held.emplace();
        Sha256 h;
        h.update("abc");
        EXPECT_EQ(to_hex(h.finish()), kAbc);
    }).join();
    EXPECT_EQ(at_exit, std::string(kAbc) + kAbc);
}

TEST(Sha256, HexParsingIsStrict) {
    const auto d = sha256("abc");
    EXPECT_EQ(parse_lower_hex_sha256(to_hex(d)), d);
    std::string upper = to_hex(d);
    upper[0] = 'B';
    EXPECT_FALSE(parse_lower_hex_sha256(upper));
    EXPECT_FALSE(parse_lower_hex_sha256(to_hex(d).substr(1)));
    EXPECT_FALSE(is_lower_hex_sha256(to_hex(d) + "0"));
}

// Every byte value in every position of an otherwise valid text: accepted
// exactly when it is a lowercase hexadecimal digit, and then the digest
// holds that digit's value (strtoul, base 16, as the reference).
TEST(Sha256, HexParsingTakesEveryByteInEveryPosition) {
    const std::string base = to_hex(sha256("abc"));
    for (std::size_t at = 0; at < base.size(); ++at) {
        for (int b = 0; b < 256; ++b) {
            std::string text = base;
            text[at] = static_cast<char>(b);
            const bool digit = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f');
            const auto parsed = parse_lower_hex_sha256(text);
            ASSERT_EQ(parsed.has_value(), digit) << "byte " << b << " at " << at;
            if (!digit) continue;
            for (std::size_t i = 0; i < parsed->size(); ++i)
                ASSERT_EQ((*parsed)[i], std::strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16))
                    << "byte " << b << " at " << at;
        }
    }
}

}  // namespace
}  // namespace corvesta
