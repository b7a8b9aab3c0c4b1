#include "core/engine/on_the_fly_cache/cache_records.hpp"

#include <concepts>
#include <cstring>
#include <exception>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/compact_record.hpp"
#include "core/foundations/counted_list.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::on_the_fly_cache {

namespace {

// Propagates a decoding fault out of a function returning CacheDecodeResult;
// each expansion names its result apart, as CORVESTA_TRY does, so that nested
// uses shadow nothing.
#define OTF_CACHE_TRY(...) OTF_CACHE_TRY_NAMED_(CORVESTA_TRY_RESULT_NAME_(__COUNTER__), __VA_ARGS__)
#define OTF_CACHE_TRY_NAMED_(result, ...)                      \
    ({                                                         \
        auto result = (__VA_ARGS__);                           \
        if (!result) [[unlikely]]                              \
            return std::unexpected(std::move(result).error()); \
        std::move(*result);                                    \
    })

constexpr std::uint32_t kRoleCount = 4;
// An empty momentum form is one count byte.
constexpr std::size_t kMinMomentumFormSize = 1;

UInt128 zig_zag_128(Int128 value) { return (static_cast<UInt128>(value) << 1) ^ static_cast<UInt128>(value >> 127); }

}  // namespace
}  // namespace corvesta::on_the_fly_cache

// ---------------------------------------------------------------------------
// The records, each described once as the bootstrap image's are
// (compact_record.hpp): `fields` lists the members in stored order. Beyond
// the bootstrap vocabulary a description names what the cache stores in its
// own way: `SemanticDigest` 32 bytes, never all zero; `RawBytes` a fixed
// run of raw bytes; `Sequence<&R::m, min>{what}` a list whose count the
// reader bounds by `min` bytes an element and names `what` in its faults;
// `OptionalSequence{name, what, min}` such a list behind a presence byte;
// `StoredCode` an enumeration as its code, an unknown one kept as read;
// and for a record that is a std::variant, a kind that visits its
// alternative behind the index (`v.alternative`).

namespace corvesta::on_the_fly_cache {
namespace {

template <auto Member>
struct SemanticDigest {
    template <class V, class R>
    bool visit(V& v, R& r) const {
        return v.digest(r.*Member);
    }
};

template <auto Member>
struct RawBytes {
    template <class V, class R>
    bool visit(V& v, R& r) const {
        return v.bytes(r.*Member);
    }
};

// A list's count is read, bounded and refused by the cache's reader
// (`CacheRecordReader::count`), in these words; the element itself is the
// visitor's, and names only its smallest encoding.
using SequenceBound = WithinBytesLeft<>;
struct SequenceWording {
    static CacheDecodeFault refuse(std::string_view what, std::uint64_t n, std::size_t remaining) {
        return fmt::format("{} count {} exceeds what the {} remaining bytes can hold", what, n, remaining);
    }
};
template <std::size_t MinWidth>
struct CompactElement {
    static constexpr std::size_t min_width = MinWidth;
};
template <auto Member, std::size_t MinElementSize>
using Sequence = CountedList<Member, CompactElement<MinElementSize>, SequenceBound, SequenceWording>;

template <auto Member>
struct OptionalSequence {
    std::string_view type_name;
    std::string_view what;
    std::size_t min_element_size;

    template <class V, class R>
    bool visit(V& v, R& r) const {
        return v.option(r.*Member, type_name, [&](auto& list) { return v.sequence(list, what, min_element_size); });
    }
};

// An enumeration stored as its code, whatever the code: the reader keeps an
// unknown one for the restore to refuse.
template <auto Member>
struct StoredCode {
    using Code = std::underlying_type_t<typename fixed_record_detail::MemberTraits<Member>::Value>;

    template <class V, class R>
    bool visit(V& v, R& r) const {
        if constexpr (std::is_const_v<R>) {
            return v(std::to_underlying(r.*Member));
        } else {
            Code code = 0;
            if (!v(code)) return false;
            r.*Member = static_cast<typename fixed_record_detail::MemberTraits<Member>::Value>(code);
            return true;
        }
    }
};

// Variant 1, the identity finalizer, is its catalogue digest alone.
struct ExecutorKeyAlternative {
    template <class V, class R>
    bool visit(V& v, R& r) const {
        return v.alternative(r, "OnTheFlyExecutorKeyV1", [&](auto& key) {
            if constexpr (std::same_as<std::remove_cvref_t<decltype(key)>, Sha256Digest>) return v.digest(key);
            else return v(key);
        });
    }
};

// The label and the smallest encoding of a family's list of rows.
struct RowList {
    std::string_view what;
    std::size_t min_element_size;
};
template <class Row>
constexpr RowList row_list() {
    if constexpr (std::same_as<Row, OnTheFlySourceRowV1>) return {"source rows", kMinSourceRowSize};
    else if constexpr (std::same_as<Row, OnTheFlyContributionRowV1>)
        return {"contribution rows", kMinContributionRowSize};
    else if constexpr (std::same_as<Row, OnTheFlyFinalizationRowV1>)
        return {"finalization rows", kMinFinalizationRowSize};
    else return {"closure rows", kMinClosureRowSize};
}

// The variant index is the rows' role.
struct FamilyRowsAlternative {
    template <class V, class R>
    bool visit(V& v, R& r) const {
        return v.alternative(r, "OnTheFlyFamilyRowsV1", [&](auto& rows) {
            constexpr RowList list = row_list<typename std::remove_cvref_t<decltype(rows)>::value_type>();
            return v.sequence(rows, list.what, list.min_element_size);
        });
    }
};

}  // namespace
}  // namespace corvesta::on_the_fly_cache

namespace corvesta {

namespace otf = on_the_fly_cache;
using otf::OptionalSequence;
using otf::RawBytes;
using otf::SemanticDigest;
using otf::Sequence;
using otf::StoredCode;

CORVESTA_COMPACT_RECORD(otf::OnTheFlySelectionIdentityV1, OnTheFlySelectionIdentityV1,
                        OptionalSequence<&R::helicities>{"Option<Vec<u64>>", "selected helicities", otf::kMinU64Size},
                        OptionalSequence<&R::color_flows>{"Option<Vec<u64>>", "selected color flows", otf::kMinU64Size})
CORVESTA_COMPACT_RECORD(otf::OnTheFlyResolvedCouplingPolicyV1, OnTheFlyResolvedCouplingPolicyV1,
                        SemanticDigest<&R::seed_digest>{},
                        Sequence<&R::coupling_limits, otf::kMinOptionalU32Size>{"coupling limits"},
                        &R::source_topology_count, &R::global_topology_count, &R::transition_witness_attempt_count,
                        &R::closure_witness_attempt_count, &R::minimal_coupling_order_count)
CORVESTA_COMPACT_RECORD(otf::OnTheFlyQueryFamilyCensusV1, OnTheFlyQueryFamilyCensusV1, &R::counts)
CORVESTA_COMPACT_RECORD(otf::LcProjectionV1, LcProjectionV1,
                        Sequence<&R::query_entries, otf::kMinU64Size>{"LC query entries"}, &R::census,
                        &R::point_capacity)
CORVESTA_COMPACT_RECORD(otf::ContractedProjectionV1, ContractedProjectionV1,
                        Sequence<&R::helicity_ordinals, otf::kMinU64Size>{"contracted helicity ordinals"},
                        &R::structural_color_count, &R::lc)
CORVESTA_COMPACT_RECORD(otf::OnTheFlyOperationKeyV1, OnTheFlyOperationKeyV1,
                        SemanticDigest<&R::template_catalog_digest>{},
                        EnumIndex<&R::role>{"DirectExecutorRole", otf::kRoleCount},
                        EnumIndex<&R::operation_kind>{"OnTheFlyOperationKindV1", otf::kOperationKindCount},
                        &R::executor_template_id, SemanticDigest<&R::template_semantic_digest>{},
                        &R::evaluator_binding_id, SemanticDigest<&R::binding_semantic_digest>{})
CORVESTA_COMPACT_RECORD(otf::OnTheFlyExecutorKeyV1, OnTheFlyExecutorKeyV1, otf::ExecutorKeyAlternative{})
CORVESTA_COMPACT_RECORD(otf::OnTheFlyBoundExecutorV1, OnTheFlyBoundExecutorV1, &R::key, RawBytes<&R::parent_order>{})
CORVESTA_COMPACT_RECORD(otf::OnTheFlySourceRowV1, OnTheFlySourceRowV1, &R::source_slot, &R::destination,
                        &R::momentum_form, &R::source_template_id, &R::helicity, &R::exact_factor, &R::reserved)
CORVESTA_COMPACT_RECORD(otf::OnTheFlyContributionRowV1, OnTheFlyContributionRowV1, &R::first_parent, &R::second_parent,
                        &R::first_parent_momentum_form, &R::second_parent_momentum_form, &R::destination,
                        &R::exact_factor, &R::reserved, &R::first_contribution)
CORVESTA_COMPACT_RECORD(otf::OnTheFlyFinalizationRowV1, OnTheFlyFinalizationRowV1, &R::destination, &R::component_count,
                        &R::momentum_form, &R::exact_factor, &R::word_low, &R::word_high)
CORVESTA_COMPACT_RECORD(otf::OnTheFlyClosureRowV1, OnTheFlyClosureRowV1, &R::left_parent, &R::right_parent,
                        &R::left_parent_momentum_form, &R::right_parent_momentum_form, &R::reserved, &R::exact_factor,
                        &R::closure_factor_start, &R::component_count, &R::word_low, &R::word_high)
CORVESTA_COMPACT_RECORD(otf::OnTheFlyFamilyRowsV1, OnTheFlyFamilyRowsV1, otf::FamilyRowsAlternative{})
CORVESTA_COMPACT_RECORD(otf::OnTheFlyRowGroupV1, OnTheFlyRowGroupV1, SemanticDigest<&R::semantic_digest>{},
                        &R::group_word_1, EnumIndex<&R::role>{"DirectExecutorRole", otf::kRoleCount}, &R::group_word_2,
                        &R::executor, Sequence<&R::bound_executors, otf::kMinBoundExecutorSize>{"bound executors"},
                        &R::rows)
CORVESTA_COMPACT_RECORD(otf::OnTheFlyFamilySnapshotV1, OnTheFlyFamilySnapshotV1, StoredCode<&R::strategy>{}, &R::census,
                        &R::shape_word_1, &R::shape_half_word, &R::parameter_count, &R::shape_word_2, &R::shape_word_3,
                        Sequence<&R::momentum_forms, otf::kMinMomentumFormSize>{"momentum forms"},
                        Sequence<&R::exact_factors, otf::kMinExactComplexRationalSize>{"exact factors"},
                        Sequence<&R::row_groups, otf::kMinRowGroupSize>{"row groups"})
CORVESTA_COMPACT_RECORD(ExactComplexRational, ExactComplexRational, &R::real, &R::imag)
CORVESTA_COMPACT_RECORD(recurrence::MomentumTerm, MomentumTerm, &R::source_slot, &R::coefficient)

}  // namespace corvesta

namespace corvesta::on_the_fly_cache {

namespace {

// Writes a described record in the compact encoding: every integer in its
// shortest form, whatever its width.
class CacheWriteVisitor {
public:
    explicit CacheWriteVisitor(CacheRecordWriter& w) noexcept : w_(w) {}

    template <class T>
        requires(std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t>)
    bool operator()(T v) {
        w_.u64(v);
        return true;
    }
    bool operator()(std::int32_t v) {
        w_.i32(v);
        return true;
    }
    template <std::size_t N>
    bool operator()(const std::array<std::uint32_t, N>& values) {
        for (const std::uint32_t v : values) w_.u64(v);
        return true;
    }
    bool operator()(const ExactRational& value) {
        w_.i128(value.numerator);
        w_.i128(value.denominator);
        return true;
    }
    bool operator()(const recurrence::MomentumTerms& form) {
        w_.u64(form.terms().size());
        for (const recurrence::MomentumTerm& term : form.terms()) (*this)(term);
        return true;
    }
    template <class T>
    bool operator()(const std::optional<T>& value) {
        return option(value, compact_option_name<T>(), [&](const T& v) { return (*this)(v); });
    }
    template <CompactRecord R>
    bool operator()(const R& record) {
        return visit_fields<R>(*this, record);
    }

    bool digest(const Sha256Digest& d) {
        w_.raw(d);
        return true;
    }
    template <std::size_t N>
    bool bytes(const std::array<std::uint8_t, N>& b) {
        w_.raw(b);
        return true;
    }
    template <class E>
    bool variant(E e, std::string_view, std::uint32_t) {
        w_.u64(static_cast<std::uint32_t>(e));
        return true;
    }
    template <class T>
    bool sequence(const std::vector<T>& values, std::string_view, std::size_t) {
        w_.u64(values.size());
        for (const T& v : values) (*this)(v);
        return true;
    }
    template <class T, class Inner>
    bool option(const std::optional<T>& value, std::string_view, Inner&& inner) {
        w_.presence(value.has_value());
        return !value || inner(*value);
    }
    template <class... A, class Inner>
    bool alternative(const std::variant<A...>& value, std::string_view, Inner&& inner) {
        w_.u64(value.index());
        return std::visit([&](const auto& alt) { return inner(alt); }, value);
    }

private:
    CacheRecordWriter& w_;
};

// Reads a described record back; stops at the first fault, which it keeps
// in the words of the cache reader ("OTF cache decoding failed: " is the
// file reader's). Nothing is reserved for a list before its count has been
// bounded by the bytes left.
class CacheReadVisitor {
public:
    explicit CacheReadVisitor(CacheRecordReader& r) noexcept : r_(r) {}

    std::optional<CacheDecodeFault> fault;

    // Nearly every integer of a family's rows is a whole varint the input
    // holds: those are read inline, the rest (the u128 marker, faults)
    // through the reader's full road from the same position.
    bool operator()(std::uint16_t& v) {
        if (std::uint64_t x = 0; r_.inline_varint(16, x)) {
            v = static_cast<std::uint16_t>(x);
            return true;
        }
        return take(r_.u16(), v);
    }
    bool operator()(std::uint32_t& v) {
        if (std::uint64_t x = 0; r_.inline_varint(32, x)) {
            v = static_cast<std::uint32_t>(x);
            return true;
        }
        return take(r_.u32(), v);
    }
    bool operator()(std::uint64_t& v) {
        if (std::uint64_t x = 0; r_.inline_varint(64, x)) {
            v = x;
            return true;
        }
        return take(r_.u64(), v);
    }
    bool operator()(std::int32_t& v) {
        if (std::uint64_t x = 0; r_.inline_varint(32, x)) {
            const auto z = static_cast<std::uint32_t>(x);
            v = static_cast<std::int32_t>((z >> 1) ^ (0u - (z & 1u)));
            return true;
        }
        return take(r_.i32(), v);
    }
    template <std::size_t N>
    bool operator()(std::array<std::uint32_t, N>& values) {
        for (std::uint32_t& v : values)
            if (!(*this)(v)) return false;
        return true;
    }
    // The one normalisation the reader makes: a non-reduced fraction is
    // reduced, everything else outside the domain is refused.
    bool operator()(ExactRational& value) {
        Int128 numerator = 0;
        Int128 denominator = 0;
        if (!integer_128(numerator) || !integer_128(denominator)) return false;
        auto reduced = ExactRational::new_normalized(numerator, denominator);
        if (!reduced) return refuse(std::move(reduced).error().message);
        value = *reduced;
        return true;
    }
    // A momentum form has no empty state to read into: it is built, in its
    // canonical order, once its terms are read.
    bool momentum_form(std::optional<recurrence::MomentumTerms>& out) {
        std::vector<recurrence::MomentumTerm> terms;
        if (!sequence(terms, "momentum terms", kMinMomentumTermSize)) return false;
        auto form = recurrence::MomentumTerms::create(std::move(terms));
        if (!form) return refuse(std::move(form).error().message);
        out.emplace(std::move(*form));
        return true;
    }
    template <class T>
    bool operator()(std::optional<T>& value) {
        return option(value, compact_option_name<T>(), [&](T& v) { return (*this)(v); });
    }
    template <CompactRecord R>
    bool operator()(R& record) {
        return visit_fields<R>(*this, record);
    }

    bool digest(Sha256Digest& d) {
        std::span<const std::uint8_t> bytes;
        if (!take(r_.raw(d.size()), bytes)) return false;
        std::memcpy(d.data(), bytes.data(), d.size());
        if (is_all_zero(d)) return refuse("semantic digest must not be all zero");
        return true;
    }
    template <std::size_t N>
    bool bytes(std::array<std::uint8_t, N>& b) {
        std::span<const std::uint8_t> read;
        if (!take(r_.raw(N), read)) return false;
        std::memcpy(b.data(), read.data(), N);
        return true;
    }
    template <class E>
    bool variant(E& e, std::string_view type_name, std::uint32_t count) {
        return take(read_variant<E>(r_, type_name, count), e);
    }
    template <class T>
    bool sequence(std::vector<T>& values, std::string_view what, std::size_t min_element_size) {
        std::size_t n = 0;
        if (!take(r_.count(min_element_size, what), n)) return false;
        values.clear();
        try {
            values.reserve(n);
        } catch (const std::exception& e) {
            return refuse(fmt::format("could not allocate {} {}: {}", n, what, e.what()));
        }
        for (std::size_t i = 0; i < n; ++i) {
            if constexpr (std::same_as<T, recurrence::MomentumTerms>) {
                std::optional<recurrence::MomentumTerms> form;
                if (!momentum_form(form)) return false;
                values.push_back(std::move(*form));
            } else if (!(*this)(values.emplace_back())) {
                return false;
            }
        }
        return true;
    }
    template <class T, class Inner>
    bool option(std::optional<T>& value, std::string_view type_name, Inner&& inner) {
        bool present = false;
        if (!take(r_.presence(type_name), present)) return false;
        if (!present) {
            value.reset();
            return true;
        }
        return inner(value.emplace());
    }
    template <class... A, class Inner>
    bool alternative(std::variant<A...>& value, std::string_view type_name, Inner&& inner) {
        std::uint32_t index = 0;
        if (!take(r_.variant(type_name, sizeof...(A)), index)) return false;
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool read = false;
            (void)((index == I && (read = inner(value.template emplace<I>()), true)) || ...);
            return read;
        }(std::index_sequence_for<A...>{});
    }

private:
    // A zig-zag 128-bit integer; forms of up to 64 bits inline.
    bool integer_128(Int128& out) {
        if (std::uint64_t x = 0; r_.inline_varint(128, x)) {
            const UInt128 z = x;
            out = static_cast<Int128>((z >> 1) ^ (UInt128{0} - (z & 1)));
            return true;
        }
        return take(r_.i128(), out);
    }
    bool refuse(CacheDecodeFault message) {
        fault = std::move(message);
        return false;
    }
    template <class T, class U>
    bool take(CacheDecodeResult<T>&& result, U& out) {
        if (!result) return refuse(std::move(result).error());
        out = std::move(*result);
        return true;
    }

    CacheRecordReader& r_;
};

template <class T>
void write_described(CacheRecordWriter& w, const T& record) {
    CacheWriteVisitor v(w);
    v(record);
}

template <class T>
CacheDecodeResult<T> read_described(CacheRecordReader& r) {
    T record{};
    CacheReadVisitor v(r);
    if (!v(record)) return std::unexpected(std::move(*v.fault));
    return record;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer and reader primitives

void CacheRecordWriter::i128(Int128 value) {
    const UInt128 z = zig_zag_128(value);
    if (z <= kU64Max) {
        w_.varint(static_cast<std::uint64_t>(z));
        return;
    }
    output_.push_back(254);
    for (int i = 0; i < 16; ++i) output_.push_back(static_cast<std::uint8_t>(z >> (8 * i)));
}

CacheDecodeResult<Int128> CacheRecordReader::i128() {
    // Zig-zag over the unsigned rule at its full 128 bits.
    const UInt128 z = OTF_CACHE_TRY(r_.u128());
    return static_cast<Int128>((z >> 1) ^ (UInt128{0} - (z & 1)));
}

CacheDecodeResult<std::size_t> CacheRecordReader::count(std::size_t min_element_size, std::string_view what) {
    std::uint64_t n = 0;
    if (!r_.take_varint(64, n)) n = OTF_CACHE_TRY(r_.u64());
    if (SequenceBound::check(n, r_.remaining(), min_element_size) != CountExcess::none)
        return std::unexpected(SequenceWording::refuse(what, n, r_.remaining()));
    return static_cast<std::size_t>(n);
}

// ---------------------------------------------------------------------------
// Records

template <CacheRecord T>
void encode(CacheRecordWriter& w, const T& record) {
    write_described(w, record);
}
template <CacheRecord T>
CacheDecodeResult<T> decode_record(CacheRecordReader& r) {
    return read_described<T>(r);
}

// The encoder and the decoder of each record, instantiated here once.
#define OTF_CACHE_RECORD_CODEC(T)                                    \
    template void encode<T>(CacheRecordWriter & w, const T& record); \
    template CacheDecodeResult<T> decode_record<T>(CacheRecordReader & r);
OTF_CACHE_RECORD_CODEC(OnTheFlySelectionIdentityV1)
OTF_CACHE_RECORD_CODEC(OnTheFlyResolvedCouplingPolicyV1)
OTF_CACHE_RECORD_CODEC(OnTheFlyQueryFamilyCensusV1)
OTF_CACHE_RECORD_CODEC(LcProjectionV1)
OTF_CACHE_RECORD_CODEC(ContractedProjectionV1)
OTF_CACHE_RECORD_CODEC(OnTheFlyExecutorKeyV1)
OTF_CACHE_RECORD_CODEC(OnTheFlyFamilyRowsV1)
OTF_CACHE_RECORD_CODEC(OnTheFlyRowGroupV1)
OTF_CACHE_RECORD_CODEC(OnTheFlyFamilySnapshotV1)
OTF_CACHE_RECORD_CODEC(ExactRational)
#undef OTF_CACHE_RECORD_CODEC

CacheDecodeResult<recurrence::MomentumTerms> decode_momentum_form(CacheRecordReader& r) {
    std::optional<recurrence::MomentumTerms> form;
    CacheReadVisitor v(r);
    if (!v.momentum_form(form)) return std::unexpected(std::move(*v.fault));
    return std::move(*form);
}

}  // namespace corvesta::on_the_fly_cache
