// The resolved-helicity dispatch of an all-flow-union direct plan (magic
// "QELRHDS1", version 1), stored beside the plan container as
// "recurrence-helicity-dispatch-v1.bin".
//
// An all-flow-union plan evaluates every resolved helicity in one pass.  The
// dispatch cuts each non-source row group of that plan into split row groups,
// gives each piece the set of resolved helicities that need its rows (an
// interned bitmask, a support domain) and lists, per resolved helicity and in
// schedule order, the pieces it needs, so that one helicity can run alone.
//
//     DirectHelicityDispatch d = CORVESTA_TRY(decode_helicity_dispatch(bytes));
//     CORVESTA_TRY(validate_helicity_dispatch_for_plan(d, plan));
//     for (std::uint32_t g : CORVESTA_TRY(d.group_ids_for_helicity(h))) run(d.split_row_groups()[g]);
//
// A dispatch exists only validated: the reader returns what passed
// `validate_helicity_dispatch`, and so does `DirectHelicityDispatch::create`.
//
// Binary form, little-endian, fixed widths, no gaps, nothing after the last
// record.  Header (120 bytes):
//
//     0 magic "QELRHDS1"       8 version u32 = 1     12 reserved u32 = 0
//    16 runtime-layout digest (32, nonzero)
//    48 source rows u64   56 contribution rows u64   64 finalization rows u64
//    72 closure rows u64  80 amplitude destinations u32  84 direct executors u32
//    88 resolved helicities u32  92 support domains S u32  96 split groups G u32
//   100 dispatches D u32  104 support words W u64  112 dispatch group IDs I u64
//
// then S × 16 (word start u64, word count u32, reserved u32), W × 8 words,
// G × 24 (stage u16, role u16, executor u32, row start u64, row count u32,
// support domain u32), D × 24 (helicity u32, reserved u32, group-ID start u64,
// group-ID count u32, reserved u32) and I × 4 group IDs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

inline constexpr std::string_view kHelicityDispatchMagic = "QELRHDS1";
inline constexpr std::uint32_t kHelicityDispatchVersion = 1;
inline constexpr std::size_t kHelicityDispatchHeaderSize = 120;
inline constexpr std::size_t kSupportDomainRecordSize = 16;
inline constexpr std::size_t kSupportWordRecordSize = 8;
inline constexpr std::size_t kSplitRowGroupRecordSize = 24;
inline constexpr std::size_t kDispatchRecordSize = 24;
inline constexpr std::size_t kDispatchGroupIdRecordSize = 4;
inline constexpr std::string_view kHelicityDispatchFileName = "recurrence-helicity-dispatch-v1.bin";
inline constexpr std::string_view kHelicityDispatchAbi = "pyvorantel-recurrence-helicity-dispatch-v1";
// A contribution piece whose rows have no executor of their own.
inline constexpr std::uint32_t kSplitGroupNoExecutor = kAbsentU32;

struct SupportDomain {
    std::uint64_t word_start = 0;
    std::uint32_t word_count = 0;
    friend bool operator==(const SupportDomain&, const SupportDomain&) = default;
};

struct SplitRowGroup {
    std::uint16_t stage = 0;
    DirectExecutorRole role = DirectExecutorRole::Contribution;
    std::uint32_t executor = 0;
    std::uint64_t row_start = 0;
    std::uint32_t row_count = 0;
    std::uint32_t support_domain = 0;
    friend bool operator==(const SplitRowGroup&, const SplitRowGroup&) = default;
};

struct ResolvedHelicityDispatch {
    std::uint32_t helicity = 0;
    std::uint64_t group_id_start = 0;
    std::uint32_t group_id_count = 0;
    friend bool operator==(const ResolvedHelicityDispatch&, const ResolvedHelicityDispatch&) = default;
};

// Everything a dispatch holds, before it is validated.
struct DirectHelicityDispatchParts {
    std::vector<SupportDomain> support_domains;
    std::vector<std::uint64_t> support_words;
    std::vector<SplitRowGroup> split_row_groups;
    std::vector<ResolvedHelicityDispatch> dispatches;
    std::vector<std::uint32_t> dispatch_group_ids;
    Sha256Digest runtime_layout_digest{};
    std::uint64_t source_row_count = 0;
    std::uint64_t contribution_row_count = 0;
    std::uint64_t finalization_row_count = 0;
    std::uint64_t closure_row_count = 0;
    std::uint32_t amplitude_destination_count = 0;
    std::uint32_t direct_executor_count = 0;
    std::uint32_t resolved_helicity_count = 0;
    friend bool operator==(const DirectHelicityDispatchParts&, const DirectHelicityDispatchParts&) = default;
};

class DirectHelicityDispatch {
public:
    [[nodiscard]] const DirectHelicityDispatchParts& parts() const noexcept { return parts_; }
    [[nodiscard]] std::span<const SupportDomain> support_domains() const noexcept { return parts_.support_domains; }
    [[nodiscard]] std::span<const std::uint64_t> support_words() const noexcept { return parts_.support_words; }
    [[nodiscard]] std::span<const SplitRowGroup> split_row_groups() const noexcept { return parts_.split_row_groups; }
    [[nodiscard]] std::span<const ResolvedHelicityDispatch> dispatches() const noexcept { return parts_.dispatches; }
    [[nodiscard]] std::span<const std::uint32_t> dispatch_group_ids() const noexcept {
        return parts_.dispatch_group_ids;
    }
    [[nodiscard]] const Sha256Digest& runtime_layout_digest() const noexcept { return parts_.runtime_layout_digest; }
    [[nodiscard]] std::uint32_t resolved_helicity_count() const noexcept { return parts_.resolved_helicity_count; }

    // The split row groups helicity `helicity` needs, in schedule order.  The
    // dispatch at that index must carry that helicity and its range must lie
    // inside the group-ID table.
    [[nodiscard]] Result<std::span<const std::uint32_t>> group_ids_for_helicity(std::uint32_t helicity) const;

    friend bool operator==(const DirectHelicityDispatch&, const DirectHelicityDispatch&) = default;

private:
    explicit DirectHelicityDispatch(DirectHelicityDispatchParts parts) : parts_(std::move(parts)) {}
    friend Result<DirectHelicityDispatch> validate_helicity_dispatch(DirectHelicityDispatchParts parts);

    DirectHelicityDispatchParts parts_;
};

// InvalidArgument "recurrence helicity dispatch: {text}".
[[nodiscard]] CorvestaError helicity_dispatch_error(std::string_view text);

// The checks of a dispatch on its own; the only way to make one.
[[nodiscard]] Result<DirectHelicityDispatch> validate_helicity_dispatch(DirectHelicityDispatchParts parts);

// The dispatch against its base plan: all-flow union, the same layout digest
// and dimensions, and split row groups that refine the plan's non-source row
// groups piece by piece.
[[nodiscard]] Status validate_helicity_dispatch_for_plan(const DirectHelicityDispatch& dispatch,
                                                         const DirectRecurrencePlan& plan);

// The refinement step of the plan check: the split row groups cut every
// non-source base row group, in schedule order, into consecutive pieces with
// its stage, role and executor, none crossing a boundary or left over.
[[nodiscard]] Status validate_split_groups_against_base(std::span<const DirectRowGroup> base,
                                                        std::span<const SplitRowGroup> split);

// Reads and validates a payload.
[[nodiscard]] Result<DirectHelicityDispatch> decode_helicity_dispatch(std::span<const std::uint8_t> payload);

// The payload in memory (tests and small dispatches; the publisher streams).
[[nodiscard]] std::vector<std::uint8_t> encode_helicity_dispatch_bytes(const DirectHelicityDispatch& dispatch);

struct PublishedHelicityDispatch {
    Sha256Digest sha256{};
    std::uint64_t size_bytes = 0;
};

// Streams the dispatch into a temporary file beside `destination` (1 MiB
// buffer, hashed on the way), gives it mode 0644, syncs it and moves it into
// place without replacing anything: an existing destination is refused
// atomically with InvalidArgument "recurrence helicity-dispatch destination
// already exists: {path}".  On any failure the destination is untouched and
// the temporary file removed.
[[nodiscard]] Result<PublishedHelicityDispatch> publish_helicity_dispatch(const std::filesystem::path& destination,
                                                                          const DirectHelicityDispatch& dispatch);

}  // namespace corvesta
