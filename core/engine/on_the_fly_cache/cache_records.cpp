#include "core/engine/on_the_fly_cache/cache_records.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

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

UInt128 zig_zag_128(Int128 value) { return (static_cast<UInt128>(value) << 1) ^ static_cast<UInt128>(value >> 127); }

void encode_digest(CacheRecordWriter& w, const Sha256Digest& digest) { w.raw(digest); }

void encode_role(CacheRecordWriter& w, DirectExecutorRole role) { w.u64(static_cast<std::uint32_t>(role)); }

template <class T, class Encode>
void encode_sequence(CacheRecordWriter& w, const std::vector<T>& values, Encode&& encode_one) {
    w.u64(values.size());
    for (const T& value : values) encode_one(value);
}

template <class T, class Encode>
void encode_optional(CacheRecordWriter& w, const std::optional<T>& value, Encode&& encode_one) {
    w.presence(value.has_value());
    if (value) encode_one(*value);
}

void encode_u64_list(CacheRecordWriter& w, const std::vector<std::uint64_t>& values) {
    encode_sequence(w, values, [&](std::uint64_t v) { w.u64(v); });
}

void encode_exact_rational(CacheRecordWriter& w, const ExactRational& value) {
    w.i128(value.numerator);
    w.i128(value.denominator);
}

void encode_exact_complex(CacheRecordWriter& w, const ExactComplexRational& value) {
    encode_exact_rational(w, value.real);
    encode_exact_rational(w, value.imag);
}

void encode_momentum_form(CacheRecordWriter& w, const recurrence::MomentumTerms& form) {
    w.u64(form.terms().size());
    for (const recurrence::MomentumTerm& term : form.terms()) {
        w.u64(term.source_slot);
        w.i32(term.coefficient);
    }
}

void encode_row(CacheRecordWriter& w, const OnTheFlySourceRowV1& row) {
    w.u64(row.source_slot);
    w.u64(row.destination);
    w.u64(row.momentum_form);
    w.u64(row.source_template_id);
    w.i32(row.helicity);
    w.u64(row.exact_factor);
    w.u64(row.reserved);
}
void encode_row(CacheRecordWriter& w, const OnTheFlyContributionRowV1& row) {
    for (const std::uint32_t v :
         {row.first_parent, row.second_parent, row.first_parent_momentum_form, row.second_parent_momentum_form,
          row.destination, row.exact_factor, row.reserved, row.first_contribution})
        w.u64(v);
}
void encode_row(CacheRecordWriter& w, const OnTheFlyFinalizationRowV1& row) {
    w.u64(row.destination);
    w.u64(row.component_count);
    w.u64(row.momentum_form);
    w.u64(row.exact_factor);
    w.u64(row.word_low);
    w.u64(row.word_high);
}
void encode_row(CacheRecordWriter& w, const OnTheFlyClosureRowV1& row) {
    for (const std::uint32_t v :
         {row.left_parent, row.right_parent, row.left_parent_momentum_form, row.right_parent_momentum_form,
          row.reserved, row.exact_factor, row.closure_factor_start})
        w.u64(v);
    w.u64(row.component_count);
    w.u64(row.word_low);
    w.u64(row.word_high);
}

// ---------------------------------------------------------------------------

CacheDecodeResult<Sha256Digest> decode_semantic_digest(CacheRecordReader& r) {
    const auto bytes = OTF_CACHE_TRY(r.raw(32));
    Sha256Digest digest{};
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    if (std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; }))
        return std::unexpected(CacheDecodeFault("semantic digest must not be all zero"));
    return digest;
}

CacheDecodeResult<DirectExecutorRole> decode_role(CacheRecordReader& r) {
    const std::uint32_t index = OTF_CACHE_TRY(r.variant("DirectExecutorRole", kRoleCount));
    return static_cast<DirectExecutorRole>(index);
}

// A sequence: its count bounded by the bytes left, then its elements.
template <class T, class Decode>
CacheDecodeResult<std::vector<T>> decode_sequence(CacheRecordReader& r, std::size_t min_element_size,
                                                  std::string_view what, Decode&& decode_one) {
    const std::size_t n = OTF_CACHE_TRY(r.count(min_element_size, what));
    std::vector<T> values;
    try {
        values.reserve(n);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("could not allocate {} {}: {}", n, what, e.what()));
    }
    for (std::size_t i = 0; i < n; ++i) values.push_back(OTF_CACHE_TRY(decode_one()));
    return values;
}

template <class Decode>
auto decode_optional(CacheRecordReader& r, std::string_view type_name, Decode&& decode_one)
    -> CacheDecodeResult<std::optional<typename std::invoke_result_t<Decode>::value_type>> {
    using T = typename std::invoke_result_t<Decode>::value_type;
    if (!OTF_CACHE_TRY(r.presence(type_name))) return std::optional<T>();
    return std::optional<T>(OTF_CACHE_TRY(decode_one()));
}

CacheDecodeResult<std::vector<std::uint64_t>> decode_u64_list(CacheRecordReader& r, std::string_view what) {
    return decode_sequence<std::uint64_t>(r, kMinU64Size, what, [&] { return r.u64(); });
}

CacheDecodeResult<ExactComplexRational> decode_exact_complex(CacheRecordReader& r) {
    ExactComplexRational value;
    value.real = OTF_CACHE_TRY(decode_exact_rational(r));
    value.imag = OTF_CACHE_TRY(decode_exact_rational(r));
    return value;
}

CacheDecodeResult<OnTheFlySourceRowV1> decode_source_row(CacheRecordReader& r) {
    OnTheFlySourceRowV1 row;
    row.source_slot = OTF_CACHE_TRY(r.u32());
    row.destination = OTF_CACHE_TRY(r.u32());
    row.momentum_form = OTF_CACHE_TRY(r.u32());
    row.source_template_id = OTF_CACHE_TRY(r.u32());
    row.helicity = OTF_CACHE_TRY(r.i32());
    row.exact_factor = OTF_CACHE_TRY(r.u32());
    row.reserved = OTF_CACHE_TRY(r.u32());
    return row;
}
CacheDecodeResult<OnTheFlyContributionRowV1> decode_contribution_row(CacheRecordReader& r) {
    OnTheFlyContributionRowV1 row;
    for (std::uint32_t* field :
         {&row.first_parent, &row.second_parent, &row.first_parent_momentum_form, &row.second_parent_momentum_form,
          &row.destination, &row.exact_factor, &row.reserved, &row.first_contribution})
        *field = OTF_CACHE_TRY(r.u32());
    return row;
}
CacheDecodeResult<OnTheFlyFinalizationRowV1> decode_finalization_row(CacheRecordReader& r) {
    OnTheFlyFinalizationRowV1 row;
    row.destination = OTF_CACHE_TRY(r.u32());
    row.component_count = OTF_CACHE_TRY(r.u16());
    row.momentum_form = OTF_CACHE_TRY(r.u32());
    row.exact_factor = OTF_CACHE_TRY(r.u32());
    row.word_low = OTF_CACHE_TRY(r.u32());
    row.word_high = OTF_CACHE_TRY(r.u32());
    return row;
}
CacheDecodeResult<OnTheFlyClosureRowV1> decode_closure_row(CacheRecordReader& r) {
    OnTheFlyClosureRowV1 row;
    for (std::uint32_t* field :
         {&row.left_parent, &row.right_parent, &row.left_parent_momentum_form, &row.right_parent_momentum_form,
          &row.reserved, &row.exact_factor, &row.closure_factor_start})
        *field = OTF_CACHE_TRY(r.u32());
    row.component_count = OTF_CACHE_TRY(r.u16());
    row.word_low = OTF_CACHE_TRY(r.u32());
    row.word_high = OTF_CACHE_TRY(r.u32());
    return row;
}

CacheDecodeResult<OnTheFlyBoundExecutorV1> decode_bound_executor(CacheRecordReader& r) {
    OnTheFlyBoundExecutorV1 bound;
    bound.key = OTF_CACHE_TRY(decode_executor_key(r));
    const auto order = OTF_CACHE_TRY(r.raw(2));
    bound.parent_order = {order[0], order[1]};
    return bound;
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
    const std::uint64_t n = OTF_CACHE_TRY(r_.u64());
    if (n > r_.remaining() / min_element_size)
        return std::unexpected(
            fmt::format("{} count {} exceeds what the {} remaining bytes can hold", what, n, r_.remaining()));
    return static_cast<std::size_t>(n);
}

// ---------------------------------------------------------------------------
// Records

void encode(CacheRecordWriter& w, const OnTheFlySelectionIdentityV1& record) {
    encode_optional(w, record.helicities, [&](const auto& list) { encode_u64_list(w, list); });
    encode_optional(w, record.color_flows, [&](const auto& list) { encode_u64_list(w, list); });
}

CacheDecodeResult<OnTheFlySelectionIdentityV1> decode_selection_identity(CacheRecordReader& r) {
    OnTheFlySelectionIdentityV1 record;
    record.helicities = OTF_CACHE_TRY(
        decode_optional(r, "Option<Vec<u64>>", [&] { return decode_u64_list(r, "selected helicities"); }));
    record.color_flows = OTF_CACHE_TRY(
        decode_optional(r, "Option<Vec<u64>>", [&] { return decode_u64_list(r, "selected color flows"); }));
    return record;
}

void encode(CacheRecordWriter& w, const OnTheFlyResolvedCouplingPolicyV1& record) {
    encode_digest(w, record.seed_digest);
    encode_sequence(w, record.coupling_limits, [&](const std::optional<std::uint32_t>& cap) {
        encode_optional(w, cap, [&](std::uint32_t v) { w.u64(v); });
    });
    for (const std::uint64_t v :
         {record.source_topology_count, record.global_topology_count, record.transition_witness_attempt_count,
          record.closure_witness_attempt_count, record.minimal_coupling_order_count})
        w.u64(v);
}

CacheDecodeResult<OnTheFlyResolvedCouplingPolicyV1> decode_coupling_policy(CacheRecordReader& r) {
    OnTheFlyResolvedCouplingPolicyV1 record;
    record.seed_digest = OTF_CACHE_TRY(decode_semantic_digest(r));
    record.coupling_limits =
        OTF_CACHE_TRY(decode_sequence<std::optional<std::uint32_t>>(r, kMinOptionalU32Size, "coupling limits", [&] {
            return decode_optional(r, "Option<u32>", [&] { return r.u32(); });
        }));
    for (std::uint64_t* field :
         {&record.source_topology_count, &record.global_topology_count, &record.transition_witness_attempt_count,
          &record.closure_witness_attempt_count, &record.minimal_coupling_order_count})
        *field = OTF_CACHE_TRY(r.u64());
    return record;
}

void encode(CacheRecordWriter& w, const OnTheFlyQueryFamilyCensusV1& record) {
    for (const std::uint32_t count : record.counts) w.u64(count);
}

CacheDecodeResult<OnTheFlyQueryFamilyCensusV1> decode_census(CacheRecordReader& r) {
    OnTheFlyQueryFamilyCensusV1 record;
    for (std::uint32_t& count : record.counts) count = OTF_CACHE_TRY(r.u32());
    return record;
}

void encode(CacheRecordWriter& w, const LcProjectionV1& record) {
    encode_sequence(w, record.query_entries, [&](const std::optional<std::uint64_t>& entry) {
        encode_optional(w, entry, [&](std::uint64_t v) { w.u64(v); });
    });
    encode_optional(w, record.census, [&](const OnTheFlyQueryFamilyCensusV1& census) { encode(w, census); });
    w.u64(record.point_capacity);
}

CacheDecodeResult<LcProjectionV1> decode_lc_projection(CacheRecordReader& r) {
    LcProjectionV1 record;
    record.query_entries =
        OTF_CACHE_TRY(decode_sequence<std::optional<std::uint64_t>>(r, kMinU64Size, "LC query entries", [&] {
            return decode_optional(r, "Option<u64>", [&] { return r.u64(); });
        }));
    record.census =
        OTF_CACHE_TRY(decode_optional(r, "Option<OnTheFlyQueryFamilyCensusV1>", [&] { return decode_census(r); }));
    record.point_capacity = OTF_CACHE_TRY(r.u32());
    return record;
}

void encode(CacheRecordWriter& w, const ContractedProjectionV1& record) {
    encode_u64_list(w, record.helicity_ordinals);
    w.u64(record.structural_color_count);
    encode(w, record.lc);
}

CacheDecodeResult<ContractedProjectionV1> decode_contracted_projection(CacheRecordReader& r) {
    ContractedProjectionV1 record;
    record.helicity_ordinals = OTF_CACHE_TRY(decode_u64_list(r, "contracted helicity ordinals"));
    record.structural_color_count = OTF_CACHE_TRY(r.u64());
    record.lc = OTF_CACHE_TRY(decode_lc_projection(r));
    return record;
}

void encode(CacheRecordWriter& w, const OnTheFlyExecutorKeyV1& record) {
    w.u64(record.index());
    if (const auto* key = std::get_if<OnTheFlyOperationKeyV1>(&record)) {
        encode_digest(w, key->template_catalog_digest);
        encode_role(w, key->role);
        w.u64(static_cast<std::uint32_t>(key->operation_kind));
        w.u64(key->executor_template_id);
        encode_digest(w, key->template_semantic_digest);
        w.u64(key->evaluator_binding_id);
        encode_digest(w, key->binding_semantic_digest);
    } else {
        encode_digest(w, std::get<Sha256Digest>(record));
    }
}

CacheDecodeResult<OnTheFlyExecutorKeyV1> decode_executor_key(CacheRecordReader& r) {
    const std::uint32_t index = OTF_CACHE_TRY(r.variant("OnTheFlyExecutorKeyV1", 2));
    if (index == 1) return OnTheFlyExecutorKeyV1(std::in_place_index<1>, OTF_CACHE_TRY(decode_semantic_digest(r)));
    OnTheFlyOperationKeyV1 key;
    key.template_catalog_digest = OTF_CACHE_TRY(decode_semantic_digest(r));
    key.role = OTF_CACHE_TRY(decode_role(r));
    key.operation_kind =
        static_cast<OnTheFlyOperationKindV1>(OTF_CACHE_TRY(r.variant("OnTheFlyOperationKindV1", kOperationKindCount)));
    key.executor_template_id = OTF_CACHE_TRY(r.u32());
    key.template_semantic_digest = OTF_CACHE_TRY(decode_semantic_digest(r));
    key.evaluator_binding_id = OTF_CACHE_TRY(r.u32());
    key.binding_semantic_digest = OTF_CACHE_TRY(decode_semantic_digest(r));
    return OnTheFlyExecutorKeyV1(std::in_place_index<0>, key);
}

void encode(CacheRecordWriter& w, const OnTheFlyFamilyRowsV1& record) {
    w.u64(record.index());
    std::visit([&](const auto& rows) { encode_sequence(w, rows, [&](const auto& row) { encode_row(w, row); }); },
               record);
}

CacheDecodeResult<OnTheFlyFamilyRowsV1> decode_family_rows(CacheRecordReader& r) {
    switch (OTF_CACHE_TRY(r.variant("OnTheFlyFamilyRowsV1", kRoleCount))) {
        case 0:
            return OnTheFlyFamilyRowsV1(OTF_CACHE_TRY(decode_sequence<OnTheFlySourceRowV1>(
                r, kMinSourceRowSize, "source rows", [&] { return decode_source_row(r); })));
        case 1:
            return OnTheFlyFamilyRowsV1(OTF_CACHE_TRY(decode_sequence<OnTheFlyContributionRowV1>(
                r, kMinContributionRowSize, "contribution rows", [&] { return decode_contribution_row(r); })));
        case 2:
            return OnTheFlyFamilyRowsV1(OTF_CACHE_TRY(decode_sequence<OnTheFlyFinalizationRowV1>(
                r, kMinFinalizationRowSize, "finalization rows", [&] { return decode_finalization_row(r); })));
        default:
            return OnTheFlyFamilyRowsV1(OTF_CACHE_TRY(decode_sequence<OnTheFlyClosureRowV1>(
                r, kMinClosureRowSize, "closure rows", [&] { return decode_closure_row(r); })));
    }
}

void encode(CacheRecordWriter& w, const OnTheFlyRowGroupV1& record) {
    encode_digest(w, record.semantic_digest);
    w.u64(record.group_word_1);
    encode_role(w, record.role);
    w.u64(record.group_word_2);
    encode(w, record.executor);
    encode_sequence(w, record.bound_executors, [&](const OnTheFlyBoundExecutorV1& bound) {
        encode(w, bound.key);
        w.raw(bound.parent_order);
    });
    encode(w, record.rows);
}

CacheDecodeResult<OnTheFlyRowGroupV1> decode_row_group(CacheRecordReader& r) {
    OnTheFlyRowGroupV1 record;
    record.semantic_digest = OTF_CACHE_TRY(decode_semantic_digest(r));
    record.group_word_1 = OTF_CACHE_TRY(r.u32());
    record.role = OTF_CACHE_TRY(decode_role(r));
    record.group_word_2 = OTF_CACHE_TRY(r.u32());
    record.executor = OTF_CACHE_TRY(decode_executor_key(r));
    record.bound_executors = OTF_CACHE_TRY(decode_sequence<OnTheFlyBoundExecutorV1>(
        r, kMinBoundExecutorSize, "bound executors", [&] { return decode_bound_executor(r); }));
    record.rows = OTF_CACHE_TRY(decode_family_rows(r));
    return record;
}

void encode(CacheRecordWriter& w, const OnTheFlyFamilySnapshotV1& record) {
    w.u64(record.strategy);
    encode(w, record.census);
    w.u64(record.shape_word_1);
    w.u64(record.shape_half_word);
    w.u64(record.parameter_count);
    w.u64(record.shape_word_2);
    w.u64(record.shape_word_3);
    encode_sequence(w, record.momentum_forms, [&](const recurrence::MomentumTerms& f) { encode_momentum_form(w, f); });
    encode_sequence(w, record.exact_factors, [&](const ExactComplexRational& f) { encode_exact_complex(w, f); });
    encode_sequence(w, record.row_groups, [&](const OnTheFlyRowGroupV1& g) { encode(w, g); });
}

CacheDecodeResult<OnTheFlyFamilySnapshotV1> decode_family_snapshot(CacheRecordReader& r) {
    OnTheFlyFamilySnapshotV1 record;
    record.strategy = OTF_CACHE_TRY(r.u32());
    record.census = OTF_CACHE_TRY(decode_census(r));
    record.shape_word_1 = OTF_CACHE_TRY(r.u32());
    record.shape_half_word = OTF_CACHE_TRY(r.u16());
    record.parameter_count = OTF_CACHE_TRY(r.u32());
    record.shape_word_2 = OTF_CACHE_TRY(r.u32());
    record.shape_word_3 = OTF_CACHE_TRY(r.u32());
    // An empty momentum form is one count byte.
    record.momentum_forms = OTF_CACHE_TRY(
        decode_sequence<recurrence::MomentumTerms>(r, 1, "momentum forms", [&] { return decode_momentum_form(r); }));
    record.exact_factors = OTF_CACHE_TRY(decode_sequence<ExactComplexRational>(
        r, kMinExactComplexRationalSize, "exact factors", [&] { return decode_exact_complex(r); }));
    record.row_groups = OTF_CACHE_TRY(
        decode_sequence<OnTheFlyRowGroupV1>(r, kMinRowGroupSize, "row groups", [&] { return decode_row_group(r); }));
    return record;
}

CacheDecodeResult<ExactRational> decode_exact_rational(CacheRecordReader& r) {
    const Int128 numerator = OTF_CACHE_TRY(r.i128());
    const Int128 denominator = OTF_CACHE_TRY(r.i128());
    // The one normalisation the reader makes: a non-reduced fraction is
    // reduced, everything else outside the domain is refused.
    auto value = ExactRational::new_normalized(numerator, denominator);
    if (!value) return std::unexpected(std::move(value).error().message);
    return *value;
}

CacheDecodeResult<recurrence::MomentumTerms> decode_momentum_form(CacheRecordReader& r) {
    auto terms = OTF_CACHE_TRY(decode_sequence<recurrence::MomentumTerm>(
        r, kMinMomentumTermSize, "momentum terms", [&]() -> CacheDecodeResult<recurrence::MomentumTerm> {
            recurrence::MomentumTerm term;
            term.source_slot = OTF_CACHE_TRY(r.u32());
            term.coefficient = OTF_CACHE_TRY(r.i32());
            return term;
        }));
    auto form = recurrence::MomentumTerms::create(std::move(terms));
    if (!form) return std::unexpected(std::move(form).error().message);
    return std::move(*form);
}

}  // namespace corvesta::on_the_fly_cache
