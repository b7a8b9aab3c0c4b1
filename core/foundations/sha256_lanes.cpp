#include "core/foundations/sha256_lanes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "core/foundations/cpu_features.hpp"
#include "core/foundations/detail/sha256_lane_body.hpp"
#include "core/foundations/detail/sha256_lane_kernels.hpp"
#include "core/foundations/sha256_resumed.hpp"

namespace corvesta {
namespace {

using sha256_lanes_detail::LaneKernel;

constexpr std::size_t kBlock = 64;
constexpr std::size_t kMaxLanes = 16;
// Room after a lane's last piece for the padding: at most 63 bytes of tail,
// the 0x80 byte and the 8-byte length make two blocks.
constexpr std::size_t kPadRoom = 2 * kBlock;
// A lane's piece below this size makes the reads cost more than the lanes
// save; the schedule then hashes one message at a time.
constexpr std::size_t kMinLanePiece = 4096;
// And above this one the pieces of all lanes together no longer stay in the
// core's own cache between their read and their compression.
constexpr std::size_t kMaxLanePiece = std::size_t{32} << 10;
// The pieces of a message hashed alone, for the same reason.
constexpr std::size_t kMaxSinglePiece = std::size_t{128} << 10;

struct KernelEntry {
    const LaneKernel* kernel;
    BuiltinKernelIsa needs;
};

std::vector<KernelEntry> compiled_kernels() {
    std::vector<KernelEntry> out;
    for (const LaneKernel& k : sha256_lanes_detail::avx512_lane_kernels())
        out.push_back({&k, BuiltinKernelIsa::Avx512});
    for (const LaneKernel& k : sha256_lanes_detail::avx2_lane_kernels()) out.push_back({&k, BuiltinKernelIsa::Avx2Fma});
    return out;
}

// The host's gate is read once; a kernel above what it runs is never used
// (its first instruction would fault).
bool host_runs(BuiltinKernelIsa needs) noexcept {
    static const BuiltinKernelIsa host = builtin_kernel_isa(host_cpu_feature_mask());
    return needs <= host;
}

bool host_has_sha_extensions() noexcept {
    static const bool sha = cpu_feature_present(host_cpu_feature_mask(), "sha");
    return sha;
}

std::uint64_t block_count(std::uint64_t length) noexcept {
    return length / kBlock + (length % kBlock + 9 > kBlock ? 2 : 1);
}

std::size_t lane_piece(std::size_t scratch, std::size_t lanes) noexcept {
    const std::size_t share = scratch / lanes;
    return share <= kPadRoom ? 0 : std::min(kMaxLanePiece, (share - kPadRoom) / kBlock * kBlock);
}

// How the messages are split: the `singles` longest (in `order`) one at a
// time, the rest in the kernel's lanes.
struct Plan {
    const LaneKernel* kernel = nullptr;
    std::size_t singles = 0;
};

// The cheapest plan by the cost model: a single message costs its blocks;
// the lanes cost steps times the kernel's step cost, and run at least as
// many steps as their longest message has blocks and as their blocks fill
// evenly (the longest-first refill keeps them near that bound). A message
// far longer than the rest in the lanes runs with them until the others
// are done, and its remaining blocks are then finished alone (see
// `hash_in_lanes`) at the single message's cost.
Plan choose_plan(std::span<const std::uint64_t> blocks_in_order, std::span<const LaneKernel* const> kernels) {
    const std::size_t n = blocks_in_order.size();
    std::vector<double> suffix(n + 1, 0.0);
    for (std::size_t i = n; i-- > 0;) suffix[i] = suffix[i + 1] + static_cast<double>(blocks_in_order[i]);
    Plan best{nullptr, n};
    double best_cost = suffix[0];
    for (const LaneKernel* kernel : kernels) {
        const auto lanes = static_cast<double>(kernel->lanes);
        double prefix = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const auto longest = static_cast<double>(blocks_in_order[k]);
            const double next = k + 1 < n ? static_cast<double>(blocks_in_order[k + 1]) : 0.0;
            const double together = std::max(next, (suffix[k] - longest) / (lanes - 1));
            const double cost = together < longest ? prefix + kernel->block_cost * together + (longest - together)
                                                   : prefix + kernel->block_cost * std::max(longest, suffix[k] / lanes);
            if (cost < best_cost) best_cost = cost, best = Plan{kernel, k};
            prefix += static_cast<double>(blocks_in_order[k]);
        }
    }
    return best;
}

Sha256Digest digest_of_state(const std::uint32_t* state, std::size_t lanes, std::size_t lane) {
    Sha256Digest out{};
    for (std::size_t j = 0; j < 8; ++j) {
        const std::uint32_t word = state[j * lanes + lane];
        for (std::size_t b = 0; b < 4; ++b) out[4 * j + b] = static_cast<std::uint8_t>(word >> (24 - 8 * b));
    }
    return out;
}

Status hash_single(std::size_t message, std::uint64_t length, const Sha256MessageReader& read,
                   std::span<std::uint8_t> scratch, Sha256Digest& out) {
    Sha256 sha;
    const std::size_t piece = std::min(kMaxSinglePiece, scratch.size());
    for (std::uint64_t at = 0; at < length;) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(piece, length - at));
        CORVESTA_TRY(read(message, at, scratch.first(take)));
        sha.update(scratch.first(take));
        at += take;
    }
    out = sha.finish();
    return {};
}

// One lane's message in progress.
struct Lane {
    std::size_t message = 0;
    std::uint64_t length = 0;
    std::uint64_t read = 0;    // bytes of the message read so far
    std::uint8_t* piece = nullptr;
    std::size_t blocks = 0;    // blocks of the piece not yet compressed
    bool active = false;
    bool last = false;         // the piece ends with the padding
};

// Reads the lane's next piece; the last one gets the padding (the 0x80 byte,
// zeros, the bit length big-endian) so that it ends on a block boundary.
Status refill(Lane& lane, std::uint8_t* base, std::size_t piece_size, const Sha256MessageReader& read) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, lane.length - lane.read));
    if (take > 0) CORVESTA_TRY(read(lane.message, lane.read, std::span(base, take)));
    lane.read += take;
    lane.piece = base;
    std::size_t bytes = take;
    if (lane.read == lane.length) {
        const std::size_t padded = (take + 9 + kBlock - 1) / kBlock * kBlock;
        std::memset(base + take, 0, padded - take);
        base[take] = 0x80;
        const std::uint64_t bits = lane.length * 8;  // modulo 2^64, as the digest defines it
        for (std::size_t b = 0; b < 8; ++b) base[padded - 1 - b] = static_cast<std::uint8_t>(bits >> (8 * b));
        bytes = padded;
        lane.last = true;
    }
    lane.blocks = bytes / kBlock;
    return {};
}

// Finishes lane `l`'s message through the library digest: the chain so
// far, the blocks of its piece not yet compressed, then the rest of the
// message read into the lane's own room (the other lanes' pieces stay put).
Status finish_alone(const std::uint32_t* state, std::size_t lanes, std::size_t l, const Lane& x,
                    std::span<std::uint8_t> room, const Sha256MessageReader& read, Sha256Digest& out) {
    std::array<std::uint32_t, 8> chain{};
    for (std::size_t j = 0; j < 8; ++j) chain[j] = state[j * lanes + l];
    const std::uint64_t pending = std::uint64_t{x.blocks} * kBlock;
    Sha256Resumed sha(chain, x.read - pending);
    sha.update(std::span<const std::uint8_t>(x.piece, static_cast<std::size_t>(pending)));
    for (std::uint64_t at = x.read; at < x.length;) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), x.length - at));
        CORVESTA_TRY(read(x.message, at, room.first(take)));
        sha.update(room.first(take));
        at += take;
    }
    out = sha.finish();
    return {};
}

// `hand_off`: the messages left alone in the lanes at the end are finished
// through the library digest (the schedule's road); without it every block
// is compressed in the lanes (a named variant's).
Status hash_in_lanes(const LaneKernel& kernel, std::span<const std::size_t> messages,
                     std::span<const std::uint64_t> lengths, const Sha256MessageReader& read,
                     std::span<std::uint8_t> scratch, std::span<Sha256Digest> out, bool hand_off) {
    const std::size_t lanes = kernel.lanes;
    const std::size_t piece_size = lane_piece(scratch.size(), lanes);
    const std::size_t stride = piece_size + kPadRoom;
    // Idle lanes compress whatever their buffer holds into a state no one
    // reads; zeroed, that is never uninitialised memory.
    std::memset(scratch.data(), 0, stride * lanes);
    alignas(64) std::array<std::uint32_t, 8 * kMaxLanes> state{};
    std::array<Lane, kMaxLanes> lane{};
    std::array<const std::uint8_t*, kMaxLanes> data{};
    std::size_t next = 0;  // the next message (in longest-first order) to start
    for (;;) {
        std::size_t active = 0;
        for (std::size_t l = 0; l < lanes; ++l) {
            std::uint8_t* base = scratch.data() + l * stride;
            Lane& x = lane[l];
            if (x.active && x.blocks == 0) {
                if (x.last) {
                    out[x.message] = digest_of_state(state.data(), lanes, l);
                    x.active = false;
                } else {
                    CORVESTA_TRY(refill(x, base, piece_size, read));
                }
            }
            if (!x.active && next < messages.size()) {
                x = Lane{.message = messages[next], .length = lengths[messages[next]], .active = true};
                ++next;
                for (std::size_t j = 0; j < 8; ++j) state[j * lanes + l] = sha256_lane_body::kInitialState[j];
                CORVESTA_TRY(refill(x, base, piece_size, read));
            }
            if (x.active) ++active;
        }
        if (active == 0) return {};
        // With no message waiting, a step of the lanes left costs more than
        // the library digest takes for the blocks they advance (fewer lanes
        // than the step cost in blocks): each of their messages is finished
        // from its chain one at a time instead. A lane on its last piece
        // (padded in place) finishes in the lanes.
        if (hand_off && next == messages.size() && static_cast<double>(active) < kernel.block_cost) {
            for (std::size_t l = 0; l < lanes; ++l) {
                Lane& x = lane[l];
                if (!x.active || x.last) continue;
                CORVESTA_TRY(finish_alone(state.data(), lanes, l, x, std::span(scratch.data() + l * stride, piece_size),
                                          read, out[x.message]));
                x.active = false;
                --active;
            }
            if (active == 0) return {};
        }
        std::size_t steps = piece_size / kBlock + 2;
        for (std::size_t l = 0; l < lanes; ++l)
            if (lane[l].active) steps = std::min(steps, lane[l].blocks);
        for (std::size_t l = 0; l < lanes; ++l) data[l] = lane[l].active ? lane[l].piece : scratch.data() + l * stride;
        kernel.compress(state.data(), data.data(), steps);
        for (std::size_t l = 0; l < lanes; ++l) {
            if (!lane[l].active) continue;
            lane[l].piece += steps * kBlock;
            lane[l].blocks -= steps;
        }
    }
}

}  // namespace

std::vector<std::string_view> sha256_lane_variants() {
    std::vector<std::string_view> out;
    for (const KernelEntry& e : compiled_kernels()) out.push_back(e.kernel->name);
    return out;
}

bool sha256_lane_variant_runs(std::string_view variant) noexcept {
    for (const KernelEntry& e : compiled_kernels())
        if (e.kernel->name == variant) return host_runs(e.needs);
    return false;
}

bool sha256_lanes_pay_off() noexcept { return !host_has_sha_extensions(); }

Result<std::vector<Sha256Digest>> sha256_messages(std::span<const std::uint64_t> lengths,
                                                  const Sha256MessageReader& read, std::span<std::uint8_t> scratch,
                                                  std::string_view variant) {
    if (scratch.empty()) return fail_invalid_argument("SHA-256 scratch buffer is empty");
    std::vector<Sha256Digest> out(lengths.size());
    std::vector<std::size_t> order(lengths.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return lengths[x] > lengths[y]; });

    Plan plan{nullptr, order.size()};
    if (!variant.empty()) {
        for (const KernelEntry& e : compiled_kernels())
            if (e.kernel->name == variant && host_runs(e.needs)) plan = Plan{e.kernel, 0};
        if (plan.kernel == nullptr)
            return fail_invalid_argument(fmt::format("SHA-256 lane variant {} does not run on this host", variant));
        if (lane_piece(scratch.size(), plan.kernel->lanes) < kBlock)
            return fail_invalid_argument(
                fmt::format("SHA-256 scratch of {} bytes is too small for {}", scratch.size(), variant));
    } else if (sha256_lanes_pay_off() || sha256_lanes_detail::WeighLanesOnEveryHost::active()) {
        std::vector<const LaneKernel*> usable;
        for (const KernelEntry& e : compiled_kernels())
            if (host_runs(e.needs) && lane_piece(scratch.size(), e.kernel->lanes) >= kMinLanePiece)
                usable.push_back(e.kernel);
        std::vector<std::uint64_t> blocks(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) blocks[i] = block_count(lengths[order[i]]);
        plan = choose_plan(blocks, usable);
    }

    for (std::size_t i = 0; i < plan.singles; ++i)
        CORVESTA_TRY(hash_single(order[i], lengths[order[i]], read, scratch, out[order[i]]));
    if (plan.kernel != nullptr && plan.singles < order.size())
        CORVESTA_TRY(hash_in_lanes(*plan.kernel, std::span(order).subspan(plan.singles), lengths, read, scratch, out,
                                   variant.empty()));
    return out;
}

}  // namespace corvesta
