// SHA-256 digests as the whole system uses them: 32 raw bytes inside binary
// formats, 64 lowercase hexadecimal characters in JSON, and domain-separated
// digests that absorb an ASCII tag before the canonical bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace corvesta {

using Sha256Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kSha256HexLength = 64;

// Incremental SHA-256. Copyable state is not needed anywhere, so it is move-only.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    // Finishes the digest; the object is reset and may be reused.
    [[nodiscard]] Sha256Digest finish();

private:
    void restart_if_spent();
    evp_md_ctx_st* ctx_ = nullptr;  // OpenSSL's EVP_MD_CTX
    bool spent_ = false;
};

[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] Sha256Digest sha256(std::string_view text);
// SHA-256 over the ASCII domain tag followed by the bytes.
[[nodiscard]] Sha256Digest sha256_tagged(std::string_view domain_tag, std::span<const std::uint8_t> bytes);

[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string sha256_hex(std::string_view text);

// True for exactly 64 characters from "0123456789abcdef".
[[nodiscard]] bool is_lower_hex_sha256(std::string_view text) noexcept;
// Parses a lowercase 64-character hexadecimal digest; nothing for any other text.
[[nodiscard]] std::optional<Sha256Digest> parse_lower_hex_sha256(std::string_view text) noexcept;

[[nodiscard]] inline bool is_all_zero(const Sha256Digest& d) noexcept {
    for (auto b : d)
        if (b != 0) return false;
    return true;
}

}  // namespace corvesta
