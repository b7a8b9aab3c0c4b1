#include "core/recurrence/direct_plan/direct_codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/recurrence/input/input_checks.hpp"

namespace corvesta {

CorvestaError direct_plan_codec_error(std::string_view text) {
    return CorvestaError(CorvestaErrorKind::InvalidArgument, fmt::format("recurrence direct-plan codec: {}", text));
}

namespace {

template <class... Args>
std::unexpected<CorvestaError> codec_fail(fmt::format_string<Args...> format, Args&&... args) {
    return fail(direct_plan_codec_error(fmt::format(format, std::forward<Args>(args)...)));
}

constexpr std::uint64_t kCountLimit = 0xFFFFFFFFull;

// Smallest wire records of the four proof tables (every sequence empty).
constexpr std::uint64_t kMinContributionRecord = 232;
constexpr std::uint64_t kMinGroupRecord = 188;
constexpr std::uint64_t kMinReflectionRecord = 184;
constexpr std::uint64_t kMinThreeLineRecord = 104;

struct TableSpec {
    std::string_view label;
    std::uint64_t record_size;  // 0: variable, the count is not bounded on reading
};

constexpr std::array<TableSpec, kDirectPlanTableCount> kTables{{
    {"currents", 44},
    {"sources", 28},
    {"contributions", 32},
    {"finalizations", 24},
    {"closures", 40},
    {"row groups", 28},
    {"momentum forms", 16},
    {"momentum terms", 8},
    {"selector domains", 16},
    {"selector words", 8},
    {"replay targets", 44},
    {"source permutations", 4},
    {"replay momentum signs", 4},
    {"replay helicity map", 4},
    {"amplitude destinations", 32},
    {"resolved helicities", 44},
    {"source-state assignments", 8},
    {"source dispatch variants", 64},
    {"source embeddings", 12},
    {"source projections", 8},
    {"resolved source selections", 8},
    {"public helicities", 4},
    {"exact factors", 64},
    {"closure proof contributions", 0},
    {"closure proof groups", 0},
    {"reflection certificates", 0},
    {"three-line traversal certificates", 0},
}};

// --------------------------------------------------------------------------
// Writer

class DirectPlanWriter {
public:
    explicit DirectPlanWriter(DirectPlanSink& sink) : sink_(sink) {}

    Status write_bytes(std::span<const std::uint8_t> bytes) {
        if (__builtin_add_overflow(length_, std::uint64_t{bytes.size()}, &length_))
            return fail(direct_plan_codec_error("payload length overflows u64"));
        if (bytes.size() > staging_.size() - staged_) CORVESTA_TRY(flush());
        if (bytes.size() > staging_.size()) return forward(bytes);
        std::memcpy(staging_.data() + staged_, bytes.data(), bytes.size());
        staged_ += bytes.size();
        return {};
    }
    template <class T>
    Status put(T value) {
        std::array<std::uint8_t, sizeof(T)> bytes{};
        using U = std::make_unsigned_t<T>;
        const auto raw = static_cast<UInt128>(static_cast<U>(value));
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(raw >> (8 * i));
        return write_bytes(bytes);
    }
    Status u16(std::uint16_t v) { return put(v); }
    Status u32(std::uint32_t v) { return put(v); }
    Status i32(std::int32_t v) { return put(v); }
    Status u64(std::uint64_t v) { return put(v); }
    Status opt_u32(const std::optional<std::uint32_t>& v) { return u32(v.value_or(kDirectAbsent)); }
    Status digest(const Sha256Digest& d) { return write_bytes(d); }
    Status i128(Int128 v) { return put(v); }
    Status complex(const ExactComplexRational& f) {
        CORVESTA_TRY(i128(f.real.numerator));
        CORVESTA_TRY(i128(f.real.denominator));
        CORVESTA_TRY(i128(f.imag.numerator));
        return i128(f.imag.denominator);
    }
    Status count(std::string_view label, std::uint64_t n) {
        if (n > kCountLimit) return codec_fail("{} count exceeds the u32 ID domain", label);
        return u64(n);
    }
    // A sequence is its count followed by its elements, each written by `element`.
    template <class T, class Element>
    Status seq(std::string_view label, std::span<const T> values, Element element) {
        CORVESTA_TRY(count(label, values.size()));
        for (const auto& v : values) CORVESTA_TRY(element(v));
        return {};
    }
    Status u32_seq(std::string_view label, std::span<const std::uint32_t> values) {
        return seq(label, values, [this](std::uint32_t v) { return u32(v); });
    }
    Status opt_u32_seq(std::span<const std::optional<std::uint32_t>> values) {
        return seq("closure construction runtime-parent IDs", values, [this](const auto& v) { return opt_u32(v); });
    }
    Status digest_seq(std::string_view label, std::span<const Sha256Digest> values) {
        return seq(label, values, [this](const Sha256Digest& v) { return digest(v); });
    }
    Status flush() {
        if (staged_ == 0) return {};
        const std::size_t n = staged_;
        staged_ = 0;
        return forward(std::span<const std::uint8_t>(staging_.data(), n));
    }
    [[nodiscard]] std::uint64_t length() const noexcept { return length_; }

private:
    Status forward(std::span<const std::uint8_t> bytes) {
        if (auto written = sink_.write(bytes); !written)
            return fail(CorvestaError::serialization(
                fmt::format("could not stream recurrence direct-plan payload: {}", written.error().message)));
        return {};
    }

    DirectPlanSink& sink_;
    std::uint64_t length_ = 0;
    std::array<std::uint8_t, 4096> staging_{};
    std::size_t staged_ = 0;
};

Status encode_tables(DirectPlanWriter& w, const DirectRecurrencePlanParts& p) {
    for (const auto& c : p.currents) {
        CORVESTA_TRY(w.u32(c.semantic_id));
        CORVESTA_TRY(w.u16(static_cast<std::uint16_t>(c.node_kind)));
        CORVESTA_TRY(w.u16(c.stage));
        CORVESTA_TRY(w.u32(c.state_template));
        CORVESTA_TRY(w.u32(c.component_base));
        CORVESTA_TRY(w.u16(c.component_count));
        CORVESTA_TRY(w.u16(0));
        for (const std::uint32_t v : {c.momentum_form, c.selector_domain, c.first_use, c.last_use, c.source_row, c.finalization_row})
            CORVESTA_TRY(w.u32(v));
    }
    for (const auto& s : p.sources) {
        for (const std::uint32_t v : {s.slot, s.destination, s.momentum_form, s.template_id}) CORVESTA_TRY(w.u32(v));
        CORVESTA_TRY(w.i32(s.spin_state));
        CORVESTA_TRY(w.u32(s.exact_factor));
        CORVESTA_TRY(w.u32(s.selector_domain));
    }
    for (const auto& c : p.contributions)
        for (const std::uint32_t v : {c.parent0, c.parent1, c.momentum0, c.momentum1, c.destination, c.exact_factor,
                                      c.selector_domain, c.flags})
            CORVESTA_TRY(w.u32(v));
    for (const auto& f : p.finalizations) {
        CORVESTA_TRY(w.u32(f.component_base));
        CORVESTA_TRY(w.u16(f.component_count));
        CORVESTA_TRY(w.u16(0));
        for (const std::uint32_t v : {f.momentum_form, f.exact_factor, f.selector_domain, f.flags}) CORVESTA_TRY(w.u32(v));
    }
    for (const auto& c : p.closures) {
        for (const std::uint32_t v : {c.parent0, c.parent1, c.momentum0, c.momentum1, c.destination, c.exact_factor,
                                      c.component_factor_start})
            CORVESTA_TRY(w.u32(v));
        CORVESTA_TRY(w.u16(c.component_count));
        CORVESTA_TRY(w.u16(0));
        CORVESTA_TRY(w.u32(c.selector_domain));
        CORVESTA_TRY(w.u32(c.flags));
    }
    for (const auto& g : p.row_groups) {
        CORVESTA_TRY(w.u16(g.stage));
        CORVESTA_TRY(w.u16(static_cast<std::uint16_t>(g.role)));
        CORVESTA_TRY(w.u16(static_cast<std::uint16_t>(g.operation)));
        CORVESTA_TRY(w.u16(0));
        CORVESTA_TRY(w.u32(g.executor));
        CORVESTA_TRY(w.u64(g.row_start));
        CORVESTA_TRY(w.u32(g.row_count));
        CORVESTA_TRY(w.u32(0));
    }
    for (const auto& m : p.momentum_forms) {
        CORVESTA_TRY(w.u64(m.term_start));
        CORVESTA_TRY(w.u32(m.term_count));
        CORVESTA_TRY(w.u32(0));
    }
    for (const auto& t : p.momentum_terms) {
        CORVESTA_TRY(w.u32(t.source));
        CORVESTA_TRY(w.i32(t.coefficient));
    }
    for (const auto& d : p.selector_domains) {
        CORVESTA_TRY(w.u64(d.word_start));
        CORVESTA_TRY(w.u32(d.word_count));
        CORVESTA_TRY(w.u32(0));
    }
    for (const auto word : p.selector_words) CORVESTA_TRY(w.u64(word));
    for (const auto& t : p.replay_targets) {
        CORVESTA_TRY(w.u32(t.public_flow));
        CORVESTA_TRY(w.u32(t.representative));
        CORVESTA_TRY(w.u64(t.permutation_start));
        CORVESTA_TRY(w.u32(t.permutation_count));
        CORVESTA_TRY(w.u64(t.helicity_map_start));
        for (const std::uint32_t v : {t.helicity_map_count, t.phase_factor, t.multiplicity, t.selector_domain})
            CORVESTA_TRY(w.u32(v));
    }
    for (const auto v : p.source_permutations) CORVESTA_TRY(w.u32(v));
    for (const auto v : p.replay_momentum_signs) CORVESTA_TRY(w.i32(v));
    for (const auto v : p.replay_helicity_map) CORVESTA_TRY(w.u32(v));
    for (const auto& d : p.amplitude_destinations) {
        CORVESTA_TRY(w.u64(d.closure_start));
        for (const std::uint32_t v : {d.id, d.sector, d.helicity, d.closure_count, d.selector_domain, 0u}) CORVESTA_TRY(w.u32(v));
    }
    for (const auto& h : p.resolved_helicities) {
        CORVESTA_TRY(w.u64(h.source_state_start));
        CORVESTA_TRY(w.u64(h.source_selection_start));
        CORVESTA_TRY(w.u64(h.public_value_start));
        for (const std::uint32_t v : {h.id, h.source_state_count, h.source_selection_count, h.public_value_count, h.selector_domain})
            CORVESTA_TRY(w.u32(v));
    }
    for (const auto& a : p.source_state_assignments) {
        CORVESTA_TRY(w.u32(a.source_slot));
        CORVESTA_TRY(w.u32(a.index));
    }
    for (const auto& v : p.source_dispatch_variants) {
        CORVESTA_TRY(w.u64(v.embedding_start));
        CORVESTA_TRY(w.u64(v.projection_start));
        for (const std::uint32_t x : {v.source_row, v.domain, v.runtime_variant, v.source_state_index, v.source_template,
                                      v.source_state, v.crossed_state})
            CORVESTA_TRY(w.u32(x));
        CORVESTA_TRY(w.i32(v.crossed_spin_state));
        for (const std::uint32_t x : {v.direct_executor, v.crossing_factor, v.embedding_count, v.projection_count})
            CORVESTA_TRY(w.u32(x));
    }
    for (const auto& e : p.source_embeddings)
        for (const std::uint32_t v : {e.full_component, e.source_component, e.factor}) CORVESTA_TRY(w.u32(v));
    for (const auto& pr : p.source_projections) {
        CORVESTA_TRY(w.u32(pr.source_component));
        CORVESTA_TRY(w.u32(pr.full_component));
    }
    for (const auto& s : p.resolved_source_selections) {
        CORVESTA_TRY(w.u32(s.slot));
        CORVESTA_TRY(w.u32(s.variant));
    }
    for (const auto v : p.public_helicities) CORVESTA_TRY(w.i32(v));
    for (const auto& f : p.exact_factors) CORVESTA_TRY(w.complex(f));

    for (const auto& row : p.closure_proof_contributions) {
        const auto& c = row.fields();
        CORVESTA_TRY(w.u32(c.id));
        CORVESTA_TRY(w.u32(c.target_sector));
        CORVESTA_TRY(w.opt_u32(c.target_destination));
        CORVESTA_TRY(w.opt_u32(c.target_helicity));
        CORVESTA_TRY(w.u32(c.template_id));
        CORVESTA_TRY(w.digest(c.template_semantic_digest));
        CORVESTA_TRY(w.opt_u32(c.quantum_flow));
        CORVESTA_TRY(w.u32_seq("closure construction builder-parent IDs", c.builder_parent_ids));
        CORVESTA_TRY(w.opt_u32_seq(c.runtime_parent_ids));
        CORVESTA_TRY(w.digest_seq("closure construction parent semantic digests", c.parent_semantic_digests));
        CORVESTA_TRY(w.digest_seq("closure construction parent color digests", c.parent_color_digests));
        CORVESTA_TRY(w.u32_seq("closure construction parent permutation", c.construction_parent_permutation));
        CORVESTA_TRY(w.u32_seq("closure reconstruction parent permutation", c.reconstruction_parent_permutation));
        CORVESTA_TRY(w.u32_seq("closure evaluator parent permutation", c.evaluator_parent_permutation));
        CORVESTA_TRY(w.u32(c.color_witness_term));
        CORVESTA_TRY(w.digest(c.color_witness_proof_digest));
        CORVESTA_TRY(w.opt_u32(c.three_line_certificate));
        CORVESTA_TRY(w.u32_seq("closure pairing certificates", c.pairing_certificates));
        CORVESTA_TRY(w.opt_u32(c.reflection_certificate));
        CORVESTA_TRY(w.complex(c.factor));
        CORVESTA_TRY(w.u32(c.multiplicity));
    }
    for (const auto& row : p.closure_proof_groups) {
        const auto& g = row.fields();
        CORVESTA_TRY(w.u32(g.id));
        CORVESTA_TRY(w.opt_u32(g.runtime_term));
        CORVESTA_TRY(w.opt_u32(g.direct_row));
        CORVESTA_TRY(w.u64(g.contribution_start));
        CORVESTA_TRY(w.u64(g.contribution_count));
        CORVESTA_TRY(w.complex(g.summed_factor));
        CORVESTA_TRY(w.digest(g.component_factor_digest));
        CORVESTA_TRY(w.digest(g.candidate_selector_digest));
        CORVESTA_TRY(w.digest(g.selector_domain_digest));
    }
    for (const auto& r : p.reflection_certificates) {
        CORVESTA_TRY(w.u32(r.id));
        CORVESTA_TRY(w.digest(r.orbit_identity));
        CORVESTA_TRY(w.digest(r.reciprocal_identity));
        CORVESTA_TRY(w.u32_seq("reflection source permutation", r.source_permutation));
        CORVESTA_TRY(w.complex(r.exact_phase));
        CORVESTA_TRY(w.u32(r.fixed_point ? 1 : 0));
        CORVESTA_TRY(w.u32(r.orbit_size));
        CORVESTA_TRY(w.u32(r.proof_algorithm));
        CORVESTA_TRY(w.digest(r.proof_digest));
    }
    for (const auto& t : p.three_line_certificates) {
        const auto& f = t.fields;
        CORVESTA_TRY(w.u32(t.id));
        CORVESTA_TRY(w.u32(f.sector));
        CORVESTA_TRY(w.u32(static_cast<std::uint32_t>(f.kind)));
        CORVESTA_TRY(w.u32(f.sink_block));
        CORVESTA_TRY(w.u32_seq("three-line reference block order", f.reference_block_order));
        CORVESTA_TRY(w.u32_seq("three-line witness block order", f.witness_block_order));
        CORVESTA_TRY(w.u32_seq("three-line block permutation", f.block_permutation));
        CORVESTA_TRY(w.u32_seq("three-line reference source order", f.reference_source_order));
        CORVESTA_TRY(w.u32_seq("three-line witness source order", f.witness_source_order));
        CORVESTA_TRY(w.u32_seq("three-line source-position permutation", f.source_position_permutation));
        CORVESTA_TRY(w.u32(f.closure_anchor_source_slot));
        CORVESTA_TRY(w.u32(f.pairing_rule));
        CORVESTA_TRY(w.digest(t.proof_digest));
    }
    return {};
}

std::array<std::uint64_t, kDirectPlanTableCount> table_sizes(const DirectRecurrencePlanParts& p) {
    return {p.currents.size(),
            p.sources.size(),
            p.contributions.size(),
            p.finalizations.size(),
            p.closures.size(),
            p.row_groups.size(),
            p.momentum_forms.size(),
            p.momentum_terms.size(),
            p.selector_domains.size(),
            p.selector_words.size(),
            p.replay_targets.size(),
            p.source_permutations.size(),
            p.replay_momentum_signs.size(),
            p.replay_helicity_map.size(),
            p.amplitude_destinations.size(),
            p.resolved_helicities.size(),
            p.source_state_assignments.size(),
            p.source_dispatch_variants.size(),
            p.source_embeddings.size(),
            p.source_projections.size(),
            p.resolved_source_selections.size(),
            p.public_helicities.size(),
            p.exact_factors.size(),
            p.closure_proof_contributions.size(),
            p.closure_proof_groups.size(),
            p.reflection_certificates.size(),
            p.three_line_certificates.size()};
}

// --------------------------------------------------------------------------
// Reader

class DirectPlanReader {
public:
    explicit DirectPlanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Result<std::span<const std::uint8_t>> read_bytes(std::size_t n, std::string_view label) {
        std::size_t end = 0;
        if (__builtin_add_overflow(position_, n, &end)) return codec_fail("{} offset overflows usize", label);
        if (end > bytes_.size())
            return codec_fail("truncated {} at byte {}: need {}, have {}", label, position_, n, remaining());
        auto out = bytes_.subspan(position_, n);
        position_ = end;
        return out;
    }
    template <class T>
    Result<T> get(std::string_view label) {
        const auto bytes = CORVESTA_TRY(read_bytes(sizeof(T), label));
        std::make_unsigned_t<T> raw = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) raw |= static_cast<std::make_unsigned_t<T>>(bytes[i]) << (8 * i);
        return static_cast<T>(raw);
    }
    Result<std::uint16_t> u16(std::string_view l) { return get<std::uint16_t>(l); }
    Result<std::uint32_t> u32(std::string_view l) { return get<std::uint32_t>(l); }
    Result<std::int32_t> i32(std::string_view l) { return get<std::int32_t>(l); }
    Result<std::uint64_t> u64(std::string_view l) { return get<std::uint64_t>(l); }
    Result<std::optional<std::uint32_t>> opt_u32(std::string_view l) {
        const std::uint32_t v = CORVESTA_TRY(u32(l));
        if (v == kDirectAbsent) return std::optional<std::uint32_t>{};
        return std::optional<std::uint32_t>{v};
    }
    Result<Sha256Digest> digest(std::string_view l) {
        const auto bytes = CORVESTA_TRY(read_bytes(32, l));
        Sha256Digest d{};
        std::copy(bytes.begin(), bytes.end(), d.begin());
        if (auto nonzero = recurrence::require_nonzero_semantic_digest(d); !nonzero)
            return fail(direct_plan_codec_error(nonzero.error().message));
        return d;
    }
    Result<Int128> i128(std::string_view l) { return get<Int128>(l); }
    Result<ExactRational> rational(std::string_view label) {
        const Int128 n = CORVESTA_TRY(i128(fmt::format("{} numerator", label)));
        const Int128 d = CORVESTA_TRY(i128(fmt::format("{} denominator", label)));
        if (d <= 0) return fail(direct_plan_codec_error("exact rational denominator must be positive"));
        if (n == kInt128Min)
            return fail(direct_plan_codec_error("exact rational numerator exceeds the symmetric dependency-free i128 domain"));
        if (n == 0) {
            if (d != 1) return codec_fail("{} is not canonically reduced", label);
        } else {
            UInt128 a = static_cast<UInt128>(n < 0 ? -n : n);
            UInt128 b = static_cast<UInt128>(d);
            while (b != 0) {
                const UInt128 t = a % b;
                a = b;
                b = t;
            }
            if (a != 1) return codec_fail("{} is not canonically reduced", label);
        }
        return ExactRational{n, d};
    }
    Result<ExactComplexRational> complex(std::string_view label) {
        const ExactRational real = CORVESTA_TRY(rational(fmt::format("{} real", label)));
        const ExactRational imag = CORVESTA_TRY(rational(fmt::format("{} imaginary", label)));
        return ExactComplexRational{real, imag};
    }
    Result<std::uint64_t> table_count(std::string_view label, std::uint64_t record_size) {
        const std::uint64_t n = CORVESTA_TRY(u64(fmt::format("{} count", label)));
        if (n > kCountLimit) return codec_fail("{} count exceeds the u32 ID domain", label);
        if (record_size > 0 && n > remaining() / record_size) return codec_fail("{} count cannot fit in the remaining payload", label);
        return n;
    }
    // A sequence is its count (bounded by the payload left at `element_size`
    // bytes each) followed by its elements, each read by `element`.
    template <class T>
    Result<std::vector<T>> seq(std::string_view label, std::uint64_t element_size,
                               Result<T> (DirectPlanReader::*element)(std::string_view)) {
        const std::uint64_t n = CORVESTA_TRY(table_count(label, element_size));
        std::vector<T> out;
        out.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) out.push_back(CORVESTA_TRY((this->*element)(label)));
        return out;
    }
    Result<std::vector<std::uint32_t>> u32_seq(std::string_view label) { return seq(label, 4, &DirectPlanReader::u32); }
    Result<std::vector<std::optional<std::uint32_t>>> opt_u32_seq() {
        return seq("closure construction runtime-parent IDs", 4, &DirectPlanReader::opt_u32);
    }
    Result<std::vector<Sha256Digest>> digest_seq(std::string_view label) { return seq(label, 32, &DirectPlanReader::digest); }
    // Reserved fields are read and must hold zero.
    template <class T>
    Status zero(std::string_view label) {
        const T value = CORVESTA_TRY(get<T>(label));
        if (value != 0) return codec_fail("{} must be zero, found {}", label, std::uint64_t{value});
        return {};
    }
    // Proof tables have no fixed record size: reserve no more than the rest
    // of the payload could hold at the smallest record.
    [[nodiscard]] std::size_t bounded_reservation(std::uint64_t count, std::uint64_t min_record) const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining() / min_record));
    }
    [[nodiscard]] std::size_t remaining() const noexcept {
        return position_ >= bytes_.size() ? 0 : bytes_.size() - position_;
    }
    [[nodiscard]] std::size_t position() const noexcept { return position_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

Status decode_fixed_tables(DirectPlanReader& r, const std::array<std::uint64_t, kDirectPlanTableCount>& n,
                           DirectRecurrencePlanParts& p) {
    p.currents.reserve(n[0]);
    for (std::uint64_t i = 0; i < n[0]; ++i) {
        DirectCurrent c;
        c.semantic_id = CORVESTA_TRY(r.u32("current semantic ID"));
        c.node_kind = CORVESTA_TRY(decode_node_kind(CORVESTA_TRY(r.u16("current node kind"))));
        c.stage = CORVESTA_TRY(r.u16("current stage"));
        c.state_template = CORVESTA_TRY(r.u32("current state template"));
        c.component_base = CORVESTA_TRY(r.u32("current component base"));
        c.component_count = CORVESTA_TRY(r.u16("current component count"));
        CORVESTA_TRY(r.zero<std::uint16_t>("current reserved"));
        c.momentum_form = CORVESTA_TRY(r.u32("current momentum form"));
        c.selector_domain = CORVESTA_TRY(r.u32("current selector domain"));
        c.first_use = CORVESTA_TRY(r.u32("current first use"));
        c.last_use = CORVESTA_TRY(r.u32("current last use"));
        c.source_row = CORVESTA_TRY(r.u32("current source row"));
        c.finalization_row = CORVESTA_TRY(r.u32("current finalization row"));
        p.currents.push_back(c);
    }
    p.sources.reserve(n[1]);
    for (std::uint64_t i = 0; i < n[1]; ++i) {
        DirectSourceRow s;
        s.slot = CORVESTA_TRY(r.u32("source slot"));
        s.destination = CORVESTA_TRY(r.u32("source destination"));
        s.momentum_form = CORVESTA_TRY(r.u32("source momentum form"));
        s.template_id = CORVESTA_TRY(r.u32("source template"));
        s.spin_state = CORVESTA_TRY(r.i32("source spin state"));
        s.exact_factor = CORVESTA_TRY(r.u32("source exact factor"));
        s.selector_domain = CORVESTA_TRY(r.u32("source selector domain"));
        p.sources.push_back(s);
    }
    p.contributions.reserve(n[2]);
    for (std::uint64_t i = 0; i < n[2]; ++i) {
        DirectContributionRow c;
        c.parent0 = CORVESTA_TRY(r.u32("contribution parent 0"));
        c.parent1 = CORVESTA_TRY(r.u32("contribution parent 1"));
        c.momentum0 = CORVESTA_TRY(r.u32("contribution momentum 0"));
        c.momentum1 = CORVESTA_TRY(r.u32("contribution momentum 1"));
        c.destination = CORVESTA_TRY(r.u32("contribution destination"));
        c.exact_factor = CORVESTA_TRY(r.u32("contribution exact factor"));
        c.selector_domain = CORVESTA_TRY(r.u32("contribution selector domain"));
        c.flags = CORVESTA_TRY(r.u32("contribution flags"));
        p.contributions.push_back(c);
    }
    p.finalizations.reserve(n[3]);
    for (std::uint64_t i = 0; i < n[3]; ++i) {
        DirectFinalizationRow f;
        f.component_base = CORVESTA_TRY(r.u32("finalization component base"));
        f.component_count = CORVESTA_TRY(r.u16("finalization component count"));
        CORVESTA_TRY(r.zero<std::uint16_t>("finalization reserved"));
        f.momentum_form = CORVESTA_TRY(r.u32("finalization momentum form"));
        f.exact_factor = CORVESTA_TRY(r.u32("finalization exact factor"));
        f.selector_domain = CORVESTA_TRY(r.u32("finalization selector domain"));
        f.flags = CORVESTA_TRY(r.u32("finalization flags"));
        p.finalizations.push_back(f);
    }
    p.closures.reserve(n[4]);
    for (std::uint64_t i = 0; i < n[4]; ++i) {
        DirectClosureRow c;
        c.parent0 = CORVESTA_TRY(r.u32("closure parent 0"));
        c.parent1 = CORVESTA_TRY(r.u32("closure parent 1"));
        c.momentum0 = CORVESTA_TRY(r.u32("closure momentum 0"));
        c.momentum1 = CORVESTA_TRY(r.u32("closure momentum 1"));
        c.destination = CORVESTA_TRY(r.u32("closure destination"));
        c.exact_factor = CORVESTA_TRY(r.u32("closure exact factor"));
        c.component_factor_start = CORVESTA_TRY(r.u32("closure component-factor start"));
        c.component_count = CORVESTA_TRY(r.u16("closure component count"));
        CORVESTA_TRY(r.zero<std::uint16_t>("closure reserved"));
        c.selector_domain = CORVESTA_TRY(r.u32("closure selector domain"));
        c.flags = CORVESTA_TRY(r.u32("closure flags"));
        p.closures.push_back(c);
    }
    p.row_groups.reserve(n[5]);
    for (std::uint64_t i = 0; i < n[5]; ++i) {
        DirectRowGroup g;
        g.stage = CORVESTA_TRY(r.u16("row-group stage"));
        g.role = CORVESTA_TRY(decode_direct_executor_role(CORVESTA_TRY(r.u16("row-group role"))));
        g.operation = CORVESTA_TRY(decode_destination_operation(CORVESTA_TRY(r.u16("row-group operation"))));
        CORVESTA_TRY(r.zero<std::uint16_t>("row-group reserved"));
        g.executor = CORVESTA_TRY(r.u32("row-group executor"));
        g.row_start = CORVESTA_TRY(r.u64("row-group row start"));
        g.row_count = CORVESTA_TRY(r.u32("row-group row count"));
        CORVESTA_TRY(r.zero<std::uint32_t>("row-group trailing reserved"));
        p.row_groups.push_back(g);
    }
    p.momentum_forms.reserve(n[6]);
    for (std::uint64_t i = 0; i < n[6]; ++i) {
        MomentumForm m;
        m.term_start = CORVESTA_TRY(r.u64("momentum-form term start"));
        m.term_count = CORVESTA_TRY(r.u32("momentum-form term count"));
        CORVESTA_TRY(r.zero<std::uint32_t>("momentum-form reserved"));
        p.momentum_forms.push_back(m);
    }
    p.momentum_terms.reserve(n[7]);
    for (std::uint64_t i = 0; i < n[7]; ++i) {
        MomentumTerm t;
        t.source = CORVESTA_TRY(r.u32("momentum-term source"));
        t.coefficient = CORVESTA_TRY(r.i32("momentum-term coefficient"));
        p.momentum_terms.push_back(t);
    }
    p.selector_domains.reserve(n[8]);
    for (std::uint64_t i = 0; i < n[8]; ++i) {
        SelectorDomain d;
        d.word_start = CORVESTA_TRY(r.u64("selector-domain word start"));
        d.word_count = CORVESTA_TRY(r.u32("selector-domain word count"));
        CORVESTA_TRY(r.zero<std::uint32_t>("selector-domain reserved"));
        p.selector_domains.push_back(d);
    }
    p.selector_words.reserve(n[9]);
    for (std::uint64_t i = 0; i < n[9]; ++i) p.selector_words.push_back(CORVESTA_TRY(r.u64("selector word")));
    p.replay_targets.reserve(n[10]);
    for (std::uint64_t i = 0; i < n[10]; ++i) {
        ReplayTarget t;
        t.public_flow = CORVESTA_TRY(r.u32("replay public flow"));
        t.representative = CORVESTA_TRY(r.u32("replay representative"));
        t.permutation_start = CORVESTA_TRY(r.u64("replay permutation start"));
        t.permutation_count = CORVESTA_TRY(r.u32("replay permutation count"));
        t.helicity_map_start = CORVESTA_TRY(r.u64("replay helicity-map start"));
        t.helicity_map_count = CORVESTA_TRY(r.u32("replay helicity-map count"));
        t.phase_factor = CORVESTA_TRY(r.u32("replay phase factor"));
        t.multiplicity = CORVESTA_TRY(r.u32("replay multiplicity"));
        t.selector_domain = CORVESTA_TRY(r.u32("replay selector domain"));
        p.replay_targets.push_back(t);
    }
    p.source_permutations.reserve(n[11]);
    for (std::uint64_t i = 0; i < n[11]; ++i) p.source_permutations.push_back(CORVESTA_TRY(r.u32("source permutation")));
    p.replay_momentum_signs.reserve(n[12]);
    for (std::uint64_t i = 0; i < n[12]; ++i) p.replay_momentum_signs.push_back(CORVESTA_TRY(r.i32("replay momentum sign")));
    p.replay_helicity_map.reserve(n[13]);
    for (std::uint64_t i = 0; i < n[13]; ++i) p.replay_helicity_map.push_back(CORVESTA_TRY(r.u32("replay helicity map")));
    p.amplitude_destinations.reserve(n[14]);
    for (std::uint64_t i = 0; i < n[14]; ++i) {
        AmplitudeDestination d;
        d.closure_start = CORVESTA_TRY(r.u64("amplitude destination closure start"));
        d.id = CORVESTA_TRY(r.u32("amplitude destination ID"));
        d.sector = CORVESTA_TRY(r.u32("amplitude destination sector"));
        d.helicity = CORVESTA_TRY(r.u32("amplitude destination helicity"));
        d.closure_count = CORVESTA_TRY(r.u32("amplitude destination closure count"));
        d.selector_domain = CORVESTA_TRY(r.u32("amplitude destination selector domain"));
        CORVESTA_TRY(r.zero<std::uint32_t>("amplitude destination reserved"));
        p.amplitude_destinations.push_back(d);
    }
    p.resolved_helicities.reserve(n[15]);
    for (std::uint64_t i = 0; i < n[15]; ++i) {
        ResolvedHelicity h;
        h.source_state_start = CORVESTA_TRY(r.u64("resolved-helicity source-state start"));
        h.source_selection_start = CORVESTA_TRY(r.u64("resolved-helicity source-selection start"));
        h.public_value_start = CORVESTA_TRY(r.u64("resolved-helicity public-value start"));
        h.id = CORVESTA_TRY(r.u32("resolved-helicity ID"));
        h.source_state_count = CORVESTA_TRY(r.u32("resolved-helicity source-state count"));
        h.source_selection_count = CORVESTA_TRY(r.u32("resolved-helicity source-selection count"));
        h.public_value_count = CORVESTA_TRY(r.u32("resolved-helicity public-value count"));
        h.selector_domain = CORVESTA_TRY(r.u32("resolved-helicity selector domain"));
        p.resolved_helicities.push_back(h);
    }
    p.source_state_assignments.reserve(n[16]);
    for (std::uint64_t i = 0; i < n[16]; ++i) {
        SourceStateAssignment a;
        a.source_slot = CORVESTA_TRY(r.u32("source-state source slot"));
        a.index = CORVESTA_TRY(r.u32("source-state index"));
        p.source_state_assignments.push_back(a);
    }
    p.source_dispatch_variants.reserve(n[17]);
    for (std::uint64_t i = 0; i < n[17]; ++i) {
        SourceDispatchVariant v;
        v.embedding_start = CORVESTA_TRY(r.u64("source-dispatch embedding start"));
        v.projection_start = CORVESTA_TRY(r.u64("source-dispatch projection start"));
        v.source_row = CORVESTA_TRY(r.u32("source-dispatch source row"));
        v.domain = CORVESTA_TRY(r.u32("source-dispatch domain"));
        v.runtime_variant = CORVESTA_TRY(r.u32("source-dispatch runtime variant"));
        v.source_state_index = CORVESTA_TRY(r.u32("source-dispatch source-state index"));
        v.source_template = CORVESTA_TRY(r.u32("source-dispatch source template"));
        v.source_state = CORVESTA_TRY(r.u32("source-dispatch source state"));
        v.crossed_state = CORVESTA_TRY(r.u32("source-dispatch crossed state"));
        v.crossed_spin_state = CORVESTA_TRY(r.i32("source-dispatch crossed spin state"));
        v.direct_executor = CORVESTA_TRY(r.u32("source-dispatch direct executor"));
        v.crossing_factor = CORVESTA_TRY(r.u32("source-dispatch crossing factor"));
        v.embedding_count = CORVESTA_TRY(r.u32("source-dispatch embedding count"));
        v.projection_count = CORVESTA_TRY(r.u32("source-dispatch projection count"));
        p.source_dispatch_variants.push_back(v);
    }
    p.source_embeddings.reserve(n[18]);
    for (std::uint64_t i = 0; i < n[18]; ++i) {
        SourceEmbedding e;
        e.full_component = CORVESTA_TRY(r.u32("source embedding full component"));
        e.source_component = CORVESTA_TRY(r.u32("source embedding source component"));
        e.factor = CORVESTA_TRY(r.u32("source embedding factor"));
        p.source_embeddings.push_back(e);
    }
    p.source_projections.reserve(n[19]);
    for (std::uint64_t i = 0; i < n[19]; ++i) {
        SourceProjection pr;
        pr.source_component = CORVESTA_TRY(r.u32("source projection source component"));
        pr.full_component = CORVESTA_TRY(r.u32("source projection full component"));
        p.source_projections.push_back(pr);
    }
    p.resolved_source_selections.reserve(n[20]);
    for (std::uint64_t i = 0; i < n[20]; ++i) {
        ResolvedSourceSelection s;
        s.slot = CORVESTA_TRY(r.u32("resolved source-selection slot"));
        s.variant = CORVESTA_TRY(r.u32("resolved source-selection variant"));
        p.resolved_source_selections.push_back(s);
    }
    p.public_helicities.reserve(n[21]);
    for (std::uint64_t i = 0; i < n[21]; ++i) p.public_helicities.push_back(CORVESTA_TRY(r.i32("public helicity")));
    p.exact_factors.reserve(n[22]);
    for (std::uint64_t i = 0; i < n[22]; ++i) p.exact_factors.push_back(CORVESTA_TRY(r.complex("exact factor")));
    return {};
}

Status decode_proof_tables(DirectPlanReader& r, const std::array<std::uint64_t, kDirectPlanTableCount>& n,
                           DirectRecurrencePlanParts& p) {
    p.closure_proof_contributions.reserve(r.bounded_reservation(n[23], kMinContributionRecord));
    for (std::uint64_t i = 0; i < n[23]; ++i) {
        ClosureProofContributionFields c;
        c.id = CORVESTA_TRY(r.u32("closure proof contribution ID"));
        c.target_sector = CORVESTA_TRY(r.u32("closure proof target sector"));
        c.target_destination = CORVESTA_TRY(r.opt_u32("closure proof target destination"));
        c.target_helicity = CORVESTA_TRY(r.opt_u32("closure proof target helicity"));
        c.template_id = CORVESTA_TRY(r.u32("closure proof template"));
        c.template_semantic_digest = CORVESTA_TRY(r.digest("closure proof template semantic digest"));
        c.quantum_flow = CORVESTA_TRY(r.opt_u32("closure proof quantum flow"));
        c.builder_parent_ids = CORVESTA_TRY(r.u32_seq("closure construction builder-parent IDs"));
        c.runtime_parent_ids = CORVESTA_TRY(r.opt_u32_seq());
        c.parent_semantic_digests = CORVESTA_TRY(r.digest_seq("closure construction parent semantic digests"));
        c.parent_color_digests = CORVESTA_TRY(r.digest_seq("closure construction parent color digests"));
        c.construction_parent_permutation = CORVESTA_TRY(r.u32_seq("closure construction parent permutation"));
        c.reconstruction_parent_permutation = CORVESTA_TRY(r.u32_seq("closure reconstruction parent permutation"));
        c.evaluator_parent_permutation = CORVESTA_TRY(r.u32_seq("closure evaluator parent permutation"));
        c.color_witness_term = CORVESTA_TRY(r.u32("closure color witness term"));
        c.color_witness_proof_digest = CORVESTA_TRY(r.digest("closure color witness proof digest"));
        c.three_line_certificate = CORVESTA_TRY(r.opt_u32("closure three-line certificate"));
        c.pairing_certificates = CORVESTA_TRY(r.u32_seq("closure pairing certificates"));
        c.reflection_certificate = CORVESTA_TRY(r.opt_u32("closure reflection certificate"));
        c.factor = CORVESTA_TRY(r.complex("closure proof contribution factor"));
        c.multiplicity = CORVESTA_TRY(r.u32("closure proof contribution multiplicity"));
        p.closure_proof_contributions.push_back(CORVESTA_TRY(ClosureProofContribution::create(std::move(c))));
    }
    p.closure_proof_groups.reserve(r.bounded_reservation(n[24], kMinGroupRecord));
    for (std::uint64_t i = 0; i < n[24]; ++i) {
        ClosureProofGroupFields g;
        g.id = CORVESTA_TRY(r.u32("closure proof group ID"));
        g.runtime_term = CORVESTA_TRY(r.opt_u32("closure proof group runtime term"));
        g.direct_row = CORVESTA_TRY(r.opt_u32("closure proof group direct row"));
        g.contribution_start = CORVESTA_TRY(r.u64("closure proof group contribution start"));
        g.contribution_count = CORVESTA_TRY(r.u64("closure proof group contribution count"));
        g.summed_factor = CORVESTA_TRY(r.complex("closure proof group summed factor"));
        g.component_factor_digest = CORVESTA_TRY(r.digest("closure proof group component-factor digest"));
        g.candidate_selector_digest = CORVESTA_TRY(r.digest("closure proof group candidate-selector digest"));
        g.selector_domain_digest = CORVESTA_TRY(r.digest("closure proof group selector-domain digest"));
        p.closure_proof_groups.push_back(CORVESTA_TRY(ClosureProofGroup::create(g)));
    }
    p.reflection_certificates.reserve(r.bounded_reservation(n[25], kMinReflectionRecord));
    for (std::uint64_t i = 0; i < n[25]; ++i) {
        const std::uint32_t id = CORVESTA_TRY(r.u32("reflection certificate ID"));
        const Sha256Digest orbit = CORVESTA_TRY(r.digest("reflection orbit identity"));
        const Sha256Digest reciprocal = CORVESTA_TRY(r.digest("reflection reciprocal identity"));
        std::vector<std::uint32_t> permutation = CORVESTA_TRY(r.u32_seq("reflection source permutation"));
        const ExactComplexRational phase = CORVESTA_TRY(r.complex("reflection exact phase"));
        const std::uint32_t flag = CORVESTA_TRY(r.u32("reflection fixed-point flag"));
        if (flag > 1) return codec_fail("reflection fixed-point flag must be 0 or 1, found {}", flag);
        const std::uint32_t orbit_size = CORVESTA_TRY(r.u32("reflection orbit size"));
        const std::uint32_t algorithm = CORVESTA_TRY(r.u32("reflection proof algorithm"));
        const Sha256Digest proof = CORVESTA_TRY(r.digest("reflection proof digest"));
        p.reflection_certificates.push_back(CORVESTA_TRY(ReflectionCertificate::create(
            id, orbit, reciprocal, std::move(permutation), phase, flag == 1, orbit_size, algorithm, proof)));
    }
    p.three_line_certificates.reserve(r.bounded_reservation(n[26], kMinThreeLineRecord));
    for (std::uint64_t i = 0; i < n[26]; ++i) {
        const std::uint32_t id = CORVESTA_TRY(r.u32("three-line traversal certificate ID"));
        ThreeLineTraversalFields f;
        f.sector = CORVESTA_TRY(r.u32("three-line traversal sector"));
        const std::uint32_t kind = CORVESTA_TRY(r.u32("three-line traversal kind"));
        auto decoded = decode_three_line_traversal_kind(kind);
        if (!decoded) return fail(direct_plan_codec_error(decoded.error().message));
        f.kind = *decoded;
        f.sink_block = CORVESTA_TRY(r.u32("three-line traversal sink block"));
        f.reference_block_order = CORVESTA_TRY(r.u32_seq("three-line reference block order"));
        f.witness_block_order = CORVESTA_TRY(r.u32_seq("three-line witness block order"));
        f.block_permutation = CORVESTA_TRY(r.u32_seq("three-line block permutation"));
        f.reference_source_order = CORVESTA_TRY(r.u32_seq("three-line reference source order"));
        f.witness_source_order = CORVESTA_TRY(r.u32_seq("three-line witness source order"));
        f.source_position_permutation = CORVESTA_TRY(r.u32_seq("three-line source-position permutation"));
        f.closure_anchor_source_slot = CORVESTA_TRY(r.u32("three-line closure anchor source slot"));
        f.pairing_rule = CORVESTA_TRY(r.u32("three-line pairing rule"));
        const Sha256Digest proof = CORVESTA_TRY(r.digest("three-line traversal proof digest"));
        p.three_line_certificates.push_back(CORVESTA_TRY(ThreeLineTraversalCertificate::create(id, std::move(f), proof)));
    }
    return {};
}

}  // namespace

Result<std::uint64_t> encode_direct_plan(const DirectRecurrencePlan& plan, DirectPlanSink& sink) {
    if (!plan.has_closure_proof_rows())
        return fail(direct_plan_error("runtime-compacted plan cannot be serialized without closure-proof rows"));
    const DirectRecurrencePlanParts& p = plan.parts();
    DirectPlanWriter w(sink);
    CORVESTA_TRY(w.write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(kDirectPlanMagic.data()), 8)));
    CORVESTA_TRY(w.u32(kDirectPlanVersion));
    CORVESTA_TRY(w.u32(0));
    CORVESTA_TRY(w.u32(static_cast<std::uint32_t>(p.strategy)));
    for (const std::uint32_t v : {p.point_tile_size, p.workspace_mib, p.current_arena_components, p.physical_lc_sectors})
        CORVESTA_TRY(w.u32(v));
    CORVESTA_TRY(w.u64(p.retained_helicities));
    for (const std::uint32_t v : {p.amplitude_destination_count, p.parameter_values, p.external_sources, p.state_templates,
                                  p.source_templates, p.source_templates_or_dispatch_domains, p.runtime_helicity_contracts,
                                  p.runtime_helicity_variants, p.direct_executors})
        CORVESTA_TRY(w.u32(v));
    CORVESTA_TRY(w.digest(p.semantic_digest));
    CORVESTA_TRY(w.digest(p.prepared_pack_digest));
    CORVESTA_TRY(w.digest(p.direct_template_catalog_digest));
    CORVESTA_TRY(w.digest(plan.runtime_layout_digest()));
    CORVESTA_TRY(w.digest(p.closure_proof_semantic_completeness_digest));
    CORVESTA_TRY(w.u64(p.closure_candidate_domain_count));
    CORVESTA_TRY(w.digest(p.closure_candidate_domain_digest));
    const auto sizes = table_sizes(p);
    for (std::size_t i = 0; i < kDirectPlanTableCount; ++i) CORVESTA_TRY(w.count(kTables[i].label, sizes[i]));
    CORVESTA_TRY(encode_tables(w, p));
    CORVESTA_TRY(w.flush());
    return w.length();
}

Result<std::vector<std::uint8_t>> encode_direct_plan_bytes(const DirectRecurrencePlan& plan) {
    DirectPlanVectorSink sink;
    CORVESTA_TRY(encode_direct_plan(plan, sink));
    return std::move(sink).take();
}

Result<DirectRecurrencePlan> decode_direct_plan(std::span<const std::uint8_t> payload) {
    DirectPlanReader r(payload);
    const auto magic = CORVESTA_TRY(r.read_bytes(8, "magic"));
    if (!std::equal(magic.begin(), magic.end(), kDirectPlanMagic.begin()))
        return fail(direct_plan_codec_error("unsupported recurrence payload; regenerate with direct-plan v2"));
    if (CORVESTA_TRY(r.u32("version")) != kDirectPlanVersion)
        return fail(direct_plan_codec_error("unsupported recurrence version; regenerate with direct-plan v2"));
    if (CORVESTA_TRY(r.u32("header flags")) != 0) return fail(direct_plan_codec_error("unsupported nonzero header flags"));
    DirectRecurrencePlanParts p;
    {
        auto strategy = decode_recurrence_strategy(CORVESTA_TRY(r.u32("strategy")));
        if (!strategy) return fail(direct_plan_codec_error(strategy.error().message));
        p.strategy = *strategy;
    }
    p.point_tile_size = CORVESTA_TRY(r.u32("point tile size"));
    p.workspace_mib = CORVESTA_TRY(r.u32("workspace MiB"));
    p.current_arena_components = CORVESTA_TRY(r.u32("current arena components"));
    p.physical_lc_sectors = CORVESTA_TRY(r.u32("physical LC sectors"));
    p.retained_helicities = CORVESTA_TRY(r.u64("retained helicities"));
    p.amplitude_destination_count = CORVESTA_TRY(r.u32("amplitude destinations"));
    p.parameter_values = CORVESTA_TRY(r.u32("parameter values"));
    p.external_sources = CORVESTA_TRY(r.u32("external sources"));
    p.state_templates = CORVESTA_TRY(r.u32("state templates"));
    p.source_templates = CORVESTA_TRY(r.u32("source templates"));
    p.source_templates_or_dispatch_domains = CORVESTA_TRY(r.u32("source templates or dispatch domains"));
    p.runtime_helicity_contracts = CORVESTA_TRY(r.u32("runtime-helicity contracts"));
    p.runtime_helicity_variants = CORVESTA_TRY(r.u32("runtime-helicity variants"));
    p.direct_executors = CORVESTA_TRY(r.u32("direct executors"));
    p.semantic_digest = CORVESTA_TRY(r.digest("semantic digest"));
    p.prepared_pack_digest = CORVESTA_TRY(r.digest("prepared-pack digest"));
    p.direct_template_catalog_digest = CORVESTA_TRY(r.digest("direct-template catalog digest"));
    const Sha256Digest stored_layout_digest = CORVESTA_TRY(r.digest("runtime-layout digest"));
    const Sha256Digest completeness = CORVESTA_TRY(r.digest("closure-proof semantic completeness digest"));
    const std::uint64_t candidate_count = CORVESTA_TRY(r.u64("closure candidate-domain count"));
    const Sha256Digest candidate_digest = CORVESTA_TRY(r.digest("closure candidate-domain digest"));

    std::array<std::uint64_t, kDirectPlanTableCount> counts{};
    for (std::size_t i = 0; i < kDirectPlanTableCount; ++i)
        counts[i] = CORVESTA_TRY(r.table_count(kTables[i].label, kTables[i].record_size));
    CORVESTA_TRY(decode_fixed_tables(r, counts, p));
    CORVESTA_TRY(decode_proof_tables(r, counts, p));
    if (r.remaining() != 0) return codec_fail("payload contains {} trailing bytes", r.remaining());

    ClosureProof proof = CORVESTA_TRY(ClosureProof::restore(
        std::move(p.closure_proof_contributions), std::move(p.closure_proof_groups), std::move(p.reflection_certificates),
        std::move(p.three_line_certificates), ClosureCandidateDomainCertificate{candidate_digest, candidate_count},
        completeness));
    p.closure_proof_contributions = std::move(proof.contributions);
    p.closure_proof_groups = std::move(proof.groups);
    p.reflection_certificates = std::move(proof.reflection_certificates);
    p.three_line_certificates = std::move(proof.three_line_certificates);
    p.closure_proof_semantic_completeness_digest = proof.semantic_digest;
    p.closure_candidate_domain_count = proof.candidate_domain.candidate_count;
    p.closure_candidate_domain_digest = proof.candidate_domain.digest;

    DirectRecurrencePlan plan = CORVESTA_TRY(DirectRecurrencePlan::from_parts(std::move(p)));
    if (plan.runtime_layout_digest() != stored_layout_digest)
        return fail(direct_plan_codec_error("runtime-layout digest mismatch"));
    return plan;
}

}  // namespace corvesta
