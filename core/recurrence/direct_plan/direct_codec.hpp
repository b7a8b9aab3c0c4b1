// The direct plan binary form (magic "QELRDAP2", version 2), the payload of
// the plan container member "schedule/recurrence-direct-schedule-v2.bin".
//
// Little-endian, fixed widths, no alignment or padding: a 280-byte header,
// the 27 table counts (u64 each) and the 27 table bodies.  The reader is
// strict: every field is bounds-checked, reserved fields must be zero,
// digests nonzero, rationals canonical, nothing may follow the last record,
// and the plan built from the decoded parts must reproduce the stored
// runtime-layout digest.  Each table is allocated once, at a size bounded by
// the bytes that remain.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

inline constexpr std::string_view kDirectPlanMagic = "QELRDAP2";
inline constexpr std::uint32_t kDirectPlanVersion = 2;
inline constexpr std::size_t kDirectPlanHeaderSize = 280;
inline constexpr std::size_t kDirectPlanTableCount = 27;

// Where the encoder streams the payload.  A failed write reports the system
// error text as its message; the encoder turns it into
// "could not stream recurrence direct-plan payload: {}" (Serialization).
class DirectPlanSink {
public:
    virtual ~DirectPlanSink() = default;
    [[nodiscard]] virtual Status write(std::span<const std::uint8_t> bytes) = 0;
};

class DirectPlanVectorSink final : public DirectPlanSink {
public:
    [[nodiscard]] Status write(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return {};
    }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::vector<std::uint8_t> take() && { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// InvalidArgument "recurrence direct-plan codec: {text}".
[[nodiscard]] CorvestaError direct_plan_codec_error(std::string_view text);

// Streams the plan; returns the number of bytes written.  A runtime-compacted
// plan is refused before anything is written.  The sink is not flushed.
[[nodiscard]] Result<std::uint64_t> encode_direct_plan(const DirectRecurrencePlan& plan, DirectPlanSink& sink);

// Convenience for tests and small plans: the whole payload in memory.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_direct_plan_bytes(const DirectRecurrencePlan& plan);

// Reads and validates a payload.
[[nodiscard]] Result<DirectRecurrencePlan> decode_direct_plan(std::span<const std::uint8_t> payload);

}  // namespace corvesta
