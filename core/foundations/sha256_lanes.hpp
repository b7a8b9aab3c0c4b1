// SHA-256 digests of many independent messages at once.
//
// The digest of one message is a chain of block compressions that no
// instruction set shortens; a container's members are independent chains,
// and vector registers carry eight or sixteen of them side by side, a
// block of each per step. `sha256_messages` reads each message piecewise
// through the caller's reader into a scratch buffer it is given (so it
// allocates nothing proportional to the messages), lays the messages out
// over the lanes of the widest variant that pays for them, and hashes
// those it would not pay for (a message far longer than the others keeps
// one lane busy alone) one at a time through the library digest; a
// message left alone in the lanes once the others are done is finished the
// same way from its lane's chain. The digests are those of `Sha256`, byte
// for byte, whichever road a message takes.
//
//     std::vector<Sha256Digest> digests = CORVESTA_TRY(sha256_messages(lengths, read, scratch));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"

namespace corvesta {

// Fills `into` with the bytes of message `message` from `offset` on; the
// range always lies within the message. A failure ends the digests with it.
using Sha256MessageReader =
    std::function<Status(std::size_t message, std::uint64_t offset, std::span<std::uint8_t> into)>;

// The lane variants compiled into this build ("avx2-x8", "avx512-x16",
// "avx512-x8"), whether or not the host runs them.
[[nodiscard]] std::vector<std::string_view> sha256_lane_variants();
// True when the host runs the named variant.
[[nodiscard]] bool sha256_lane_variant_runs(std::string_view variant) noexcept;
// False on a host with the SHA extensions: the library digest then
// compresses a block in a few dozen cycles, about as fast as a step of
// eight lanes does eight, and the copies into the lanes' scratch make them
// the slower road (measured: 512 MB/s over eight AVX2 lanes against 845
// MB/s for one message alone). The schedule then hashes one message at a
// time; a named variant still runs in its lanes.
[[nodiscard]] bool sha256_lanes_pay_off() noexcept;

// The digest of each message, in the order of `lengths`. `scratch` holds
// the pieces read (a larger one lets more lanes run; 1 MiB serves sixteen);
// its contents are overwritten. `variant` names one lane variant the host
// runs, and then every message rides in its lanes (for tests and
// benchmarks); empty, the schedule chooses among the host's variants and
// the one-at-a-time digest (only the latter where the lanes do not pay off). InvalidArgument when the named variant is
// unknown or not run by the host, or the scratch is too small for it.
[[nodiscard]] Result<std::vector<Sha256Digest>> sha256_messages(std::span<const std::uint64_t> lengths,
                                                                const Sha256MessageReader& read,
                                                                std::span<std::uint8_t> scratch,
                                                                std::string_view variant = {});

}  // namespace corvesta
