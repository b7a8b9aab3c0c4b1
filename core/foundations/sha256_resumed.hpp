// A message's SHA-256 taken over part-way through: the chain `state` (its
// eight words) after the first `compressed` bytes, a whole number of
// 64-byte blocks, were compressed elsewhere (in the vector lanes of
// core/foundations/sha256_lanes.hpp), the rest absorbed by `update` at the
// library digest's rate. The digest is that of the whole message.
//
//     Sha256Resumed sha(chain, blocks_done * 64);
//     sha.update(rest);
//     Sha256Digest digest = sha.finish();
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/foundations/digest.hpp"

namespace corvesta {

class Sha256Resumed {
public:
    Sha256Resumed(const std::array<std::uint32_t, 8>& state, std::uint64_t compressed);
    ~Sha256Resumed();
    Sha256Resumed(const Sha256Resumed&) = delete;
    Sha256Resumed& operator=(const Sha256Resumed&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    [[nodiscard]] Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace corvesta
