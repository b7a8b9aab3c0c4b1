#include "core/foundations/digest.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST(Sha256, HexParsingIsStrict) {
    const auto d = sha256("abc");
    EXPECT_EQ(parse_lower_hex_sha256(to_hex(d)), d);
    std::string upper = to_hex(d);
    upper[0] = 'B';
    EXPECT_FALSE(parse_lower_hex_sha256(upper));
    EXPECT_FALSE(parse_lower_hex_sha256(to_hex(d).substr(1)));
    EXPECT_FALSE(is_lower_hex_sha256(to_hex(d) + "0"));
}

}  // namespace
}  // namespace corvesta
