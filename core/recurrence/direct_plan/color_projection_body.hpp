// The colour-projection certificate body, described once: the builder
// writes it from these records, and a container's writer and reader check
// its framing through the same description.
//
// Stored in this order: the magic (30 bytes) and two zero bytes, the u32
// version, four u64 counts (live currents, classes, contributions,
// closures), the class, contribution and closure records, the callers'
// digests behind their u64 count, and the SHA-256 of everything before it.
// Every list inside a record is a u64 count and its elements; a factor is
// its four i128 words, real part first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/counted_list.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/fixed_record_kinds.hpp"
#include "core/recurrence/closure_proof/closure_proof_records.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta {

inline constexpr std::string_view kColorProjectionMagic = "PYVOR-COLOR-PROJECTION-BODY-V1";
inline constexpr std::uint32_t kColorProjectionVersion = 1;

// One current of a projection class and the identity of its colour state.
struct ProjectionClassMember {
    std::uint32_t current = 0;
    Sha256Digest color_identity{};
};

// The member currents one gathered contribution or closure takes, one per
// parent class.
struct ProjectionParentTuple {
    std::vector<std::uint32_t> currents;
};

struct ProjectionClassRecord {
    std::uint32_t id = 0;
    Sha256Digest semantic_digest{};
    std::vector<std::uint32_t> selector_domain;
    std::vector<ProjectionClassMember> members;
};

struct ProjectedContributionRecord {
    Sha256Digest semantic_digest{};
    std::uint32_t destination_class = 0;
    std::uint32_t representative_destination = 0;
    std::uint32_t quantum_flow = 0;
    std::uint32_t witness = 0;
    std::vector<std::uint32_t> parent_classes;
    std::vector<std::uint32_t> destination_members;
    std::vector<ProjectionParentTuple> member_parent_tuples;
    ExactComplexRational factor;
};

struct ProjectedClosureRecord {
    Sha256Digest semantic_digest{};
    std::uint32_t sector = 0;
    std::uint32_t closure_template = 0;
    std::optional<std::uint32_t> quantum_flow;
    std::vector<std::uint32_t> parent_classes;
    std::vector<std::uint32_t> representative_parents;
    std::vector<ProjectionParentTuple> member_parent_tuples;
    ExactComplexRational factor;
};

// The three record counts are the sizes of their tables.
struct ColorProjectionBody {
    std::uint64_t live_current_count = 0;
    std::uint64_t class_count = 0;
    std::uint64_t contribution_count = 0;
    std::uint64_t closure_count = 0;
    std::vector<ProjectionClassRecord> classes;
    std::vector<ProjectedContributionRecord> contributions;
    std::vector<ProjectedClosureRecord> closures;
    std::vector<Sha256Digest> caller_digests;
};

namespace color_projection_detail {

// Every refusal of the framing has the same words.
inline constexpr std::string_view kInvalidFraming = "recurrence color-projection certificate body has invalid framing";
[[nodiscard]] inline CorvestaError framing_refusal(std::string_view text, std::uint64_t) {
    return CorvestaError::integrity(text);
}

// A list of the body: a plain u64 count, bounded on reading by the bytes
// left (the builder's lists hold its own u32 IDs).
template <auto Member, class Element>
using BodyList = CountedList<Member, Element, WithinBytesLeft<>, TableCountWording>;

// A described record as a list's element.
template <class R>
struct RecordValue {
    static constexpr std::size_t min_width = record_min_width<R>();
    template <class W>
    static Status write(W& w, const R& r) {
        return write_record(w, r);
    }
    static Result<R> read(ByteCursor& c, std::string_view) {
        R r{};
        CORVESTA_TRY(read_record(c, r));
        return r;
    }
};

// A table whose count the body's head holds (`Count`): its records one
// after another.  The head is written before the table, so a count that is
// not the table's size would be stored as read back; the writer refuses it.
template <auto Member, auto Count>
struct Rows {
    using Row = typename fixed_record_detail::MemberTraits<Member>::Value::value_type;
    static constexpr std::size_t width = 0;
    static constexpr std::size_t min_width = 0;
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        const auto& rows = r.*Member;
        if (r.*Count != rows.size())
            return fail_integrity(
                fmt::format("recurrence color-projection certificate body declares {} {} records "
                            "but holds {}",
                            r.*Count, label, rows.size()));
        for (const Row& row : rows) CORVESTA_TRY(write_record(w, row));
        return {};
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        const std::size_t n = CORVESTA_TRY(c.table_count(r.*Count, record_min_width<Row>(), label));
        return read_records(c, n, r.*Member);
    }
};

}  // namespace color_projection_detail

template <>
struct FixedRecord<ProjectionClassMember> {
    using M = ProjectionClassMember;
    static constexpr std::tuple fields{
        Le<&M::current>{"projection class member current"},
        Digest<&M::color_identity>{"projection class member color identity"},
    };
};

template <>
struct FixedRecord<ProjectionParentTuple> {
    static constexpr std::tuple fields{
        color_projection_detail::BodyList<&ProjectionParentTuple::currents, LeValue<std::uint32_t>>{
            "projection parent tuple"},
    };
};

template <>
struct FixedRecord<ProjectionClassRecord> {
    using C = ProjectionClassRecord;
    static constexpr std::tuple fields{
        Le<&C::id>{"projection class ID"},
        Digest<&C::semantic_digest>{"projection class semantic digest"},
        color_projection_detail::BodyList<&C::selector_domain, LeValue<std::uint32_t>>{
            "projection class selector domain"},
        color_projection_detail::BodyList<&C::members, color_projection_detail::RecordValue<ProjectionClassMember>>{
            "projection class members"},
    };
};

template <>
struct FixedRecord<ProjectedContributionRecord> {
    using C = ProjectedContributionRecord;
    static constexpr std::tuple fields{
        Digest<&C::semantic_digest>{"projected contribution semantic digest"},
        Le<&C::destination_class>{"projected contribution destination class"},
        Le<&C::representative_destination>{"projected contribution representative destination"},
        Le<&C::quantum_flow>{"projected contribution quantum flow"},
        Le<&C::witness>{"projected contribution witness"},
        color_projection_detail::BodyList<&C::parent_classes, LeValue<std::uint32_t>>{
            "projected contribution parent classes"},
        color_projection_detail::BodyList<&C::destination_members, LeValue<std::uint32_t>>{
            "projected contribution destination members"},
        color_projection_detail::BodyList<&C::member_parent_tuples,
                                          color_projection_detail::RecordValue<ProjectionParentTuple>>{
            "projected contribution member parent tuples"},
        ExactFactor<&C::factor>{"projected contribution factor"},
    };
};

template <>
struct FixedRecord<ProjectedClosureRecord> {
    using C = ProjectedClosureRecord;
    static constexpr std::tuple fields{
        Digest<&C::semantic_digest>{"projected closure semantic digest"},
        Le<&C::sector>{"projected closure sector"},
        Le<&C::closure_template>{"projected closure template"},
        Absent<&C::quantum_flow>{"projected closure quantum flow"},
        color_projection_detail::BodyList<&C::parent_classes, LeValue<std::uint32_t>>{
            "projected closure parent classes"},
        color_projection_detail::BodyList<&C::representative_parents, LeValue<std::uint32_t>>{
            "projected closure representative parents"},
        color_projection_detail::BodyList<&C::member_parent_tuples,
                                          color_projection_detail::RecordValue<ProjectionParentTuple>>{
            "projected closure member parent tuples"},
        ExactFactor<&C::factor>{"projected closure factor"},
    };
};

// The magic, its two zero bytes and the version open the body.
struct ColorProjectionBodyOpening {
    static constexpr std::tuple fields{
        Magic<kColorProjectionMagic.size()>{magic_bytes<kColorProjectionMagic.size()>(kColorProjectionMagic), "magic",
                                            color_projection_detail::kInvalidFraming,
                                            color_projection_detail::framing_refusal},
        ZeroFill<2>{"magic padding", color_projection_detail::kInvalidFraming,
                    color_projection_detail::framing_refusal},
        Constant<std::uint32_t>{kColorProjectionVersion, "version", color_projection_detail::kInvalidFraming,
                                color_projection_detail::framing_refusal},
    };
};

// What follows the opening, up to the trailing SHA-256.
template <>
struct FixedRecord<ColorProjectionBody> {
    using B = ColorProjectionBody;
    static constexpr std::tuple fields{
        Le<&B::live_current_count>{"live current count"},
        Le<&B::class_count>{"projection class count"},
        Le<&B::contribution_count>{"projected contribution count"},
        Le<&B::closure_count>{"projected closure count"},
        color_projection_detail::Rows<&B::classes, &B::class_count>{"projection class"},
        color_projection_detail::Rows<&B::contributions, &B::contribution_count>{"projected contribution"},
        color_projection_detail::Rows<&B::closures, &B::closure_count>{"projected closure"},
        color_projection_detail::BodyList<&B::caller_digests, DigestValue>{"caller digests"},
    };
};

inline constexpr std::size_t kColorProjectionSealWidth = 32;

// The stored body: opening, fields, and the SHA-256 of all bytes before it.
// A record count that is not its table's size is refused (Integrity).
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_color_projection_body(const ColorProjectionBody& body);

// The framing of a stored body: at least the opening and the seal, the
// magic padded with two zero bytes, the version, and the SHA-256 of
// everything before the last 32 bytes at the end.  Integrity errors.
[[nodiscard]] Status check_color_projection_certificate_body(std::span<const std::uint8_t> body);

}  // namespace corvesta
