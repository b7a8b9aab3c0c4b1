#include "core/foundations/digest.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "core/foundations/digest_checks.hpp"
#include "core/foundations/sha256_resumed.hpp"

namespace corvesta {

namespace {
// OpenSSL 3 looks the algorithm up in its provider tables on every
// initialisation with EVP_sha256(); the builders hash millions of short
// records, so the implementation is fetched once for the process (and kept
// for its lifetime). Without a provider answering the fetch, the built-in
// descriptor serves as before.
const EVP_MD* sha256_md() {
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
}

void init_ctx(EVP_MD_CTX* ctx) {
    // SHA-256 with a fresh context cannot fail short of memory exhaustion,
    // which the rest of the core treats as fatal for small allocations too.
    if (EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) std::abort();
}

// The one-shot digests below reuse one context per thread: a Sha256 of
// their own made two allocations, released them and initialised its
// context twice (finish prepares it for reuse) for every record, and the
// readers and builders digest records one at a time by the thousand. The
// pointer is trivially destructible, so it stays readable while the
// thread's other objects are destroyed; once `release` has run, a digest
// asked for then takes a context of its own.
thread_local EVP_MD_CTX* t_context = nullptr;
thread_local bool t_released = false;

struct ReleaseContext {
    ~ReleaseContext() {
        EVP_MD_CTX_free(t_context);
        t_context = nullptr;
        t_released = true;
    }
};

Sha256Digest one_shot(std::span<const std::uint8_t> tag, std::span<const std::uint8_t> bytes) {
    EVP_MD_CTX* ctx = t_context;
    bool own = false;
    if (ctx == nullptr) {
        ctx = EVP_MD_CTX_new();
        if (ctx == nullptr) std::abort();
        if (t_released) {
            own = true;
        } else {
            thread_local ReleaseContext release;
            t_context = ctx;
        }
    }
    init_ctx(ctx);
    if (!tag.empty()) EVP_DigestUpdate(ctx, tag.data(), tag.size());
    if (!bytes.empty()) EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    if (own) EVP_MD_CTX_free(ctx);
    return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

// Streaming digests come and go by the hundred thousand while recursions are
// traced, and a context of their own cost four allocations each. Contexts are
// kept for reuse per thread, up to a bound; a digest made once the thread's
// pool is gone takes a context of its own.
namespace {
constexpr std::size_t kPooledContexts = 32;
thread_local std::array<EVP_MD_CTX*, kPooledContexts> t_pool{};
thread_local std::size_t t_pooled = 0;
thread_local bool t_pool_released = false;

struct ReleasePool {
    ~ReleasePool() {
        for (std::size_t i = 0; i < t_pooled; ++i) EVP_MD_CTX_free(t_pool[i]);
        t_pooled = 0;
        t_pool_released = true;
    }
};

EVP_MD_CTX* take_context() {
    if (t_pooled > 0) return t_pool[--t_pooled];
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) std::abort();
    return ctx;
}

void give_back(EVP_MD_CTX* ctx) noexcept {
    if (ctx == nullptr) return;
    if (!t_pool_released && t_pooled < kPooledContexts) {
        thread_local ReleasePool release;  // frees the pool as the thread ends
        t_pool[t_pooled++] = ctx;
        return;
    }
    EVP_MD_CTX_free(ctx);
}
}  // namespace

Sha256::Sha256() : ctx_(take_context()) { init_ctx(ctx_); }

Sha256::~Sha256() { give_back(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), spent_(std::exchange(other.spent_, false)) {}
Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        give_back(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
        spent_ = std::exchange(other.spent_, false);
    }
    return *this;
}

// A finished context starts its next message only when one comes: most
// digests are finished once and dropped.
void Sha256::restart_if_spent() {
    if (!spent_) return;
    init_ctx(ctx_);
    spent_ = false;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    restart_if_spent();
    if (!bytes.empty()) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
    restart_if_spent();
    if (!text.empty()) EVP_DigestUpdate(ctx_, text.data(), text.size());
}

Sha256Digest Sha256::finish() {
    restart_if_spent();
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    spent_ = true;
    return out;
}

// The one interface of the library that takes a chain state: the digest
// interface (EVP) starts every message from the initial words. It is
// deprecated in OpenSSL 3 but kept there, and its context is a plain
// structure: the words, the bit count so far, an empty block buffer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct Sha256Resumed::State {
    SHA256_CTX ctx{};
};

Sha256Resumed::Sha256Resumed(const std::array<std::uint32_t, 8>& state, std::uint64_t compressed)
    : state_(std::make_unique<State>()) {
    SHA256_Init(&state_->ctx);
    for (std::size_t j = 0; j < 8; ++j) state_->ctx.h[j] = state[j];
    const std::uint64_t bits = compressed * 8;  // modulo 2^64, as the digest counts
    state_->ctx.Nl = static_cast<SHA_LONG>(bits);
    state_->ctx.Nh = static_cast<SHA_LONG>(bits >> 32);
    state_->ctx.num = 0;
}

Sha256Resumed::~Sha256Resumed() = default;

void Sha256Resumed::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) SHA256_Update(&state_->ctx, bytes.data(), bytes.size());
}

Sha256Digest Sha256Resumed::finish() {
    Sha256Digest out{};
    SHA256_Final(out.data(), &state_->ctx);
    return out;
}
#pragma GCC diagnostic pop

Sha256Digest sha256(std::span<const std::uint8_t> bytes) { return one_shot({}, bytes); }

Sha256Digest sha256(std::string_view text) { return one_shot({}, bytes_of(text)); }

Sha256Digest sha256_tagged(std::string_view domain_tag, std::span<const std::uint8_t> bytes) {
    return one_shot(bytes_of(domain_tag), bytes);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return to_hex(sha256(bytes)); }
std::string sha256_hex(std::string_view text) { return to_hex(sha256(text)); }

bool is_lower_hex_sha256(std::string_view text) noexcept { return parse_lower_hex_sha256(text).has_value(); }

Status check_lower_hex_sha256(std::string_view text, std::string_view label) {
    if (is_lower_hex_sha256(text)) return {};
    return fail_artifact(fmt::format("{} must be a lowercase SHA-256 digest", label));
}

std::optional<Sha256Digest> parse_lower_hex_sha256(std::string_view text) noexcept {
    if (text.size() != kSha256HexLength) return std::nullopt;
    // Every byte through a table, without a branch a byte: the readers
    // check the digest texts of every record of a catalogue. A byte that is
    // no lowercase digit maps to 0xFF, whose high bit survives the OR.
    static constexpr std::array<std::uint8_t, 256> kValue = [] {
        std::array<std::uint8_t, 256> t{};
        t.fill(0xFF);
        for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
        return t;
    }();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    Sha256Digest out{};
    unsigned invalid = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned hi = kValue[bytes[2 * i]];
        const unsigned lo = kValue[bytes[2 * i + 1]];
        invalid |= hi | lo;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    if ((invalid & 0x80) != 0) return std::nullopt;
    return out;
}

}  // namespace corvesta
