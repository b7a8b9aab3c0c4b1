#include "core/recurrence/on_the_fly/seed_codec.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/utf8.hpp"
#include "core/recurrence/closure_proof/closure_proof_records.hpp"
#include "core/recurrence/on_the_fly/digest_stream.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {

namespace {

constexpr std::uint32_t kMissingU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kAnchorSlotDomain = std::uint64_t{1} << 32;

// ---------------------------------------------------------------------------
// Reservations

template <class T>
Status reserve_rows(std::vector<T>& rows, std::uint64_t n, std::string_view table) {
    try {
        if (n > rows.max_size()) throw std::length_error("capacity overflow");
        rows.reserve(static_cast<std::size_t>(n));
    } catch (const std::exception& e) {
        return fail(seed_codec_error(fmt::format("could not reserve {} rows for {}: {}", n, table, e.what())));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Field readers shared by the cursor and the record descriptions

// A table count bounded by the smallest element.  Not the cursor's table
// count: the seed bounds every table by its smallest element and has no u32
// domain of its own to refuse first.
Result<std::uint64_t> read_seed_count(ByteCursor& c, std::uint64_t minimum_size, std::string_view label) {
    const std::uint64_t count = CORVESTA_TRY(c.read<std::uint64_t>(fmt::format("{} count", label)));
    const auto minimum_bytes = checked_mul<std::uint64_t>(count, minimum_size);
    if (!minimum_bytes) return c.fail_with("{} minimum byte length overflows u64", label);
    if (*minimum_bytes > c.remaining()) return c.fail_with("{} count cannot fit in the remaining payload", label);
    return count;
}

Result<bool> read_seed_presence(ByteCursor& c, std::string_view label) {
    const std::uint8_t b = CORVESTA_TRY(c.read<std::uint8_t>(fmt::format("{} presence", label)));
    if (b > 1) return c.fail_with("{} has malformed optional discriminant {}", label, b);
    return b == 1;
}

// A one-byte enumeration code of at most `largest`; the text is put in the
// codec's words by the reader ("malformed {what} discriminant {code}").
template <class E>
Result<E> seed_code(std::uint8_t code, std::uint8_t largest, std::string_view what) {
    if (code > largest)
        return fail(CorvestaError::invalid_argument(fmt::format("malformed {} discriminant {}", what, code)));
    return static_cast<E>(code);
}
Result<SourceWavefunctionFamily> decode_wavefunction_family(std::uint8_t code) {
    return seed_code<SourceWavefunctionFamily>(code, 4, "source wavefunction-family");
}
Result<SourceOrientation> decode_orientation(std::uint8_t code) {
    return seed_code<SourceOrientation>(code, 2, "source-orientation");
}

// ---------------------------------------------------------------------------
// The seed's own field kinds (fixed_record.hpp's members each)

// A u64 count, then the integers; the count is bounded by the element's
// width before anything is reserved, and each element is read under
// `element_label`.
template <auto Member>
struct SeedList {
    using Value = typename fixed_record_detail::MemberTraits<Member>::Value::value_type;
    static constexpr std::size_t width = 0;
    static constexpr std::size_t min_width = 8;
    std::string_view label;
    std::string_view element_label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        CORVESTA_TRY(w.put(std::uint64_t{(r.*Member).size()}));
        for (const Value v : r.*Member) CORVESTA_TRY(w.put(v));
        return {};
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        const std::uint64_t count = CORVESTA_TRY(read_seed_count(c, sizeof(Value), label));
        CORVESTA_TRY(reserve_rows(r.*Member, count, label));
        for (std::uint64_t i = 0; i < count; ++i) (r.*Member).push_back(CORVESTA_TRY(c.read<Value>(element_label)));
        return {};
    }
};

// An optional u32 behind a presence byte (0 or 1).
template <auto Member>
struct SeedOptionalU32 {
    static constexpr std::size_t width = 0;
    static constexpr std::size_t min_width = 1;
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        const std::optional<std::uint32_t>& v = r.*Member;
        CORVESTA_TRY(w.put(std::uint8_t{v ? std::uint8_t{1} : std::uint8_t{0}}));
        if (v) CORVESTA_TRY(w.put(*v));
        return {};
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        if (!CORVESTA_TRY(read_seed_presence(c, label))) {
            (r.*Member).reset();
            return {};
        }
        r.*Member = CORVESTA_TRY(c.read<std::uint32_t>(label));
        return {};
    }
};

}  // namespace
}  // namespace corvesta::on_the_fly

namespace corvesta {

// A source state, in payload order; the seed's digest takes the same fields
// in the same order.
template <>
struct FixedRecord<on_the_fly::SourceState> {
    using S = on_the_fly::SourceState;
    static constexpr std::tuple fields{
        Le<&S::state_index>{"source state index"},
        Le<&S::public_helicity>{"source state public helicity"},
        Le<&S::source_helicity>{"source state source helicity"},
        Le<&S::source_template_id>{"source state source-template ID"},
        Le<&S::current_state_template_id>{"source state current-template ID"},
        Digest<&S::source_semantic_digest>{"source state source semantic digest"},
        Digest<&S::current_semantic_digest>{"source state current semantic digest"},
        Le<&S::momentum_sign>{"source state momentum sign"},
        ExactFactor<&S::crossing_phase>{"source state crossing phase"},
        Le<&S::spin_state>{"source state spin state"},
        Le<&S::chirality>{"source state chirality"},
        on_the_fly::SeedList<&S::flavour_flow>{"source flavour flow", "source flavour-flow entry"},
        Le<&S::quantum_number_flow_id>{"source state quantum-number flow ID"},
        Digest<&S::color_seed_proof_digest>{"source state color-seed proof digest"},
        CodedInFormat<&S::wavefunction_family, on_the_fly::decode_wavefunction_family>{"source wavefunction family"},
        CodedInFormat<&S::orientation, on_the_fly::decode_orientation>{"source orientation"},
        on_the_fly::SeedOptionalU32<&S::prepared_mass_parameter_slot>{"source state prepared-mass parameter slot"}};
};

}  // namespace corvesta

namespace corvesta::on_the_fly {
namespace {

// The seed's identity digests, in payload order (the seed's digest takes
// them in the same order); the seed and the decoder's parts hold them alike.
struct SeedIdentityDigests {
    using S = ProcessSeedIdentity;
    static constexpr std::tuple fields{Digest<&S::process_digest>{"process digest"},
                                       Digest<&S::model_digest>{"model digest"},
                                       Digest<&S::template_catalog_digest>{"template-catalog digest"},
                                       Digest<&S::prepared_pack_digest>{"prepared-pack digest"},
                                       Digest<&S::direct_catalog_digest>{"direct-catalog digest"},
                                       Digest<&S::normalization_semantic_digest>{"normalization semantic digest"}};
};

// ---------------------------------------------------------------------------
// Encoder

CorvestaError accounting_overflow() { return seed_codec_error("payload byte accounting overflows u64"); }

class ByteAccount {
public:
    [[nodiscard]] Status add(std::uint64_t n) {
        const auto total = checked_add(total_, n);
        if (!total) return fail(accounting_overflow());
        total_ = *total;
        return {};
    }
    [[nodiscard]] Status add_product(std::uint64_t count, std::uint64_t size) {
        const auto product = checked_mul(count, size);
        if (!product) return fail(accounting_overflow());
        return add(*product);
    }
    [[nodiscard]] std::uint64_t total() const noexcept { return total_; }

private:
    std::uint64_t total_ = 0;
};

class SeedPayloadWriter {
public:
    explicit SeedPayloadWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    [[nodiscard]] Status seed_write_bytes(std::span<const std::uint8_t> b) {
        CORVESTA_TRY(count_.add(b.size()));
        out_.insert(out_.end(), b.begin(), b.end());
        return {};
    }
    [[nodiscard]] Status seed_write_string(std::string_view t) {
        CORVESTA_TRY(u64(t.size()));
        return seed_write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
    }
    [[nodiscard]] Status seed_write_optional_u32(const std::optional<std::uint32_t>& v) {
        CORVESTA_TRY(u8(v ? 1 : 0));
        if (v) CORVESTA_TRY(u32(*v));
        return {};
    }
    [[nodiscard]] Status optional_digest(const std::optional<Sha256Digest>& v) {
        CORVESTA_TRY(u8(v ? 1 : 0));
        if (v) CORVESTA_TRY(seed_write_bytes(*v));
        return {};
    }
    [[nodiscard]] Status u8(std::uint8_t v) { return le(v); }
    [[nodiscard]] Status u32(std::uint32_t v) { return le(v); }
    [[nodiscard]] Status i32(std::int32_t v) { return le(v); }
    [[nodiscard]] Status u64(std::uint64_t v) { return le(v); }
    [[nodiscard]] std::uint64_t count() const noexcept { return count_.total(); }
    // The record writer's two calls (fixed_record.hpp).
    template <class T>
    [[nodiscard]] Status put(T v) {
        return le(v);
    }
    [[nodiscard]] Status put_bytes(std::span<const std::uint8_t> b) { return seed_write_bytes(b); }

private:
    template <class T>
    [[nodiscard]] Status le(T v) {
        std::array<std::uint8_t, sizeof(T)> raw;
        std::memcpy(raw.data(), &v, sizeof(T));
        return seed_write_bytes(raw);
    }
    std::vector<std::uint8_t>& out_;
    ByteAccount count_;
};

Status write_endpoints(SeedPayloadWriter& w, const std::vector<PairingEndpoint>& endpoints) {
    CORVESTA_TRY(w.u64(endpoints.size()));
    for (const PairingEndpoint& e : endpoints) {
        CORVESTA_TRY(w.u32(e.source_slot));
        CORVESTA_TRY(w.seed_write_bytes(e.source_contract_digest));
    }
    return {};
}

Status write_seed(SeedPayloadWriter& w, const CompactProcessSeed& seed) {
    CORVESTA_TRY(w.seed_write_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(kProcessSeedMagic.data()), kProcessSeedMagic.size())));
    CORVESTA_TRY(w.u32(kProcessSeedSchemaVersion));
    CORVESTA_TRY(w.u32(kProcessSeedSemanticHashRevision));
    CORVESTA_TRY((write_fields<SeedIdentityDigests>(w, seed)));
    CORVESTA_TRY(w.seed_write_string(seed.normalization_convention));
    CORVESTA_TRY(w.u64(seed.source_anchors.size()));
    for (const SourceAnchor& a : seed.source_anchors) {
        CORVESTA_TRY(w.u32(a.source_slot));
        CORVESTA_TRY(w.u32(a.public_label));
        CORVESTA_TRY(w.u8(a.is_initial ? 1 : 0));
        CORVESTA_TRY(w.u8(static_cast<std::uint8_t>(a.color_role)));
        CORVESTA_TRY(w.u8(a.is_fermion ? 1 : 0));
        CORVESTA_TRY(w.optional_digest(a.pairing_contract_digest));
        CORVESTA_TRY(w.u64(a.states.size()));
        for (const SourceState& s : a.states) CORVESTA_TRY(write_record(w, s));
    }
    CORVESTA_TRY(w.u64(seed.external_gather_permutation.size()));
    for (const std::uint32_t p : seed.external_gather_permutation) CORVESTA_TRY(w.u32(p));
    CORVESTA_TRY(w.u8(static_cast<std::uint8_t>(seed.coupling_order_policy)));
    // One row per model order: the row count is the number of hard caps.
    CORVESTA_TRY(w.u64(seed.coupling_limits.size()));
    for (std::size_t i = 0; i < seed.coupling_limits.size(); ++i) {
        CORVESTA_TRY(w.u32(i < seed.coupling_hierarchies.size() ? seed.coupling_hierarchies[i] : 0));
        CORVESTA_TRY(w.seed_write_optional_u32(seed.coupling_limits[i]));
    }
    CORVESTA_TRY(w.u64(seed.pairing_classes.size()));
    for (const PairingClass& c : seed.pairing_classes) {
        CORVESTA_TRY(w.seed_write_string(c.species));
        CORVESTA_TRY(w.seed_write_bytes(c.species_semantic_digest));
        CORVESTA_TRY(write_endpoints(w, c.fundamental_endpoints));
        CORVESTA_TRY(write_endpoints(w, c.antifundamental_endpoints));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Decoder

// The decoder's view of the payload: every read names its field, so a
// refusal says which field was cut short or malformed.  The shared cursor does
// the bounds checks; every fault it finds is worded by the codec's own error.
class SeedCursor {
public:
    explicit SeedCursor(std::span<const std::uint8_t> payload) : cursor_(payload, "process seed", seed_codec_error) {}

    [[nodiscard]] std::uint64_t position() const noexcept { return cursor_.position(); }
    [[nodiscard]] std::uint64_t remaining() const noexcept { return cursor_.remaining(); }

    [[nodiscard]] Result<std::span<const std::uint8_t>> seed_checked_read(std::uint64_t n, std::string_view label) {
        // A length read from the payload may pass the end of the address
        // space; that is named before the shorter "truncated" refusal.
        if (!checked_add<std::uint64_t>(position(), n)) return cursor_.fail_with("{} byte range overflows u64", label);
        return cursor_.read_bytes(static_cast<std::size_t>(n), label);
    }
    [[nodiscard]] Result<std::uint8_t> u8(std::string_view label) { return le<std::uint8_t>(label); }
    [[nodiscard]] Result<std::uint32_t> seed_read_u32(std::string_view label) { return le<std::uint32_t>(label); }
    [[nodiscard]] Result<std::int32_t> seed_read_i32(std::string_view label) { return le<std::int32_t>(label); }

    [[nodiscard]] Result<bool> seed_read_bool(std::string_view label) {
        const std::uint8_t b = CORVESTA_TRY(u8(label));
        if (b > 1) return cursor_.fail_with("{} has malformed boolean discriminant {}", label, b);
        return b == 1;
    }

    [[nodiscard]] Result<std::uint64_t> seed_read_count(std::uint64_t minimum_size, std::string_view label) {
        return read_seed_count(cursor_, minimum_size, label);
    }

    [[nodiscard]] Result<Sha256Digest> seed_read_digest(std::string_view label) {
        const auto raw = CORVESTA_TRY(seed_checked_read(32, label));
        Sha256Digest d;
        std::copy(raw.begin(), raw.end(), d.begin());
        if (is_all_zero(d)) return fail(cursor_.error("semantic digest must not be all zero"));
        return d;
    }

    [[nodiscard]] Result<bool> presence(std::string_view label) { return read_seed_presence(cursor_, label); }

    [[nodiscard]] Result<std::optional<std::uint32_t>> seed_read_optional_value(std::string_view label) {
        if (!CORVESTA_TRY(presence(label))) return std::optional<std::uint32_t>();
        return std::optional<std::uint32_t>(CORVESTA_TRY(seed_read_u32(label)));
    }

    [[nodiscard]] Result<std::optional<Sha256Digest>> seed_read_optional_digest(std::string_view label) {
        if (!CORVESTA_TRY(presence(label))) return std::optional<Sha256Digest>();
        return std::optional<Sha256Digest>(CORVESTA_TRY(seed_read_digest(label)));
    }

    [[nodiscard]] Result<std::string> seed_read_string(std::string_view label) {
        const std::uint64_t length = CORVESTA_TRY(le<std::uint64_t>(fmt::format("{} byte count", label)));
        const auto raw = CORVESTA_TRY(seed_checked_read(length, label));
        if (!is_valid_utf8(raw)) return cursor_.fail_with("{} is not UTF-8: {}", label, utf8_error_description(raw));
        std::string text;
        try {
            text.reserve(raw.size());
        } catch (const std::exception& e) {
            return cursor_.fail_with("could not reserve {} bytes for {}: {}", length, label, e.what());
        }
        text.append(reinterpret_cast<const char*>(raw.data()), raw.size());
        return text;
    }

    [[nodiscard]] Result<SourceColorRole> seed_read_color_role() {
        return discriminant<SourceColorRole>("source anchor color role", 3, "source anchor color-role");
    }
    [[nodiscard]] Result<CouplingOrderPolicy> seed_read_coupling_order_policy() {
        return discriminant<CouplingOrderPolicy>("coupling-order policy", 1, "coupling-order policy");
    }

    [[nodiscard]] Status seed_reject_trailing_bytes() const { return cursor_.finish(); }
    // The cursor itself, for the fields a record description reads.
    [[nodiscard]] ByteCursor& cursor() noexcept { return cursor_; }

private:
    // A one-byte enumeration code of at most `largest` (seed_code).
    template <class E>
    [[nodiscard]] Result<E> discriminant(std::string_view label, std::uint8_t largest, std::string_view what) {
        auto code = seed_code<E>(CORVESTA_TRY(u8(label)), largest, what);
        if (!code) return fail(cursor_.error(code.error().message));
        return *code;
    }
    template <std::integral T>
    [[nodiscard]] Result<T> le(std::string_view label) {
        return cursor_.read<T>(label);
    }
    ByteCursor cursor_;
};

Result<SourceState> seed_read_source_state(SeedCursor& c) {
    SourceState s;
    CORVESTA_TRY(read_record(c.cursor(), s));
    return SourceState::create(std::move(s));
}

Result<std::vector<PairingEndpoint>> seed_read_pairing_endpoints(SeedCursor& c, std::string_view label) {
    std::vector<PairingEndpoint> endpoints;
    const std::uint64_t count = CORVESTA_TRY(c.seed_read_count(kMinPairingEndpointBytes, label));
    if (count == 0) return endpoints;
    CORVESTA_TRY(reserve_rows(endpoints, count, label));
    const std::string slot_label = fmt::format("{} source slot", label);
    const std::string digest_label = fmt::format("{} source-contract digest", label);
    for (std::uint64_t i = 0; i < count; ++i) {
        PairingEndpoint e;
        e.source_slot = CORVESTA_TRY(c.seed_read_u32(slot_label));
        if (!endpoints.empty() && e.source_slot <= endpoints.back().source_slot)
            return fail(seed_codec_error(fmt::format("{} keys are not in canonical strict order", label)));
        e.source_contract_digest = CORVESTA_TRY(c.seed_read_digest(digest_label));
        endpoints.push_back(e);
    }
    return endpoints;
}

Result<SourceAnchor> seed_read_source_anchor(SeedCursor& c, std::uint64_t position) {
    const std::uint32_t slot = CORVESTA_TRY(c.seed_read_u32("source anchor slot"));
    if (position >= kAnchorSlotDomain)
        return fail(seed_codec_error("source anchor index exceeds its u32 semantic domain"));
    if (slot != position) return fail(seed_codec_error("source anchor keys are not in canonical dense order"));
    const std::uint32_t label = CORVESTA_TRY(c.seed_read_u32("source anchor external label"));
    const bool is_initial = CORVESTA_TRY(c.seed_read_bool("source anchor initial-state flag"));
    const SourceColorRole role = CORVESTA_TRY(c.seed_read_color_role());
    const bool is_fermion = CORVESTA_TRY(c.seed_read_bool("source anchor fermion flag"));
    std::optional<Sha256Digest> contract =
        CORVESTA_TRY(c.seed_read_optional_digest("source anchor pairing-source contract digest"));
    const std::uint64_t state_count = CORVESTA_TRY(c.seed_read_count(kMinSourceStateBytes, "source states"));
    std::vector<SourceState> states;
    CORVESTA_TRY(reserve_seed_source_states(states, state_count));
    for (std::uint64_t i = 0; i < state_count; ++i) {
        SourceState state = CORVESTA_TRY(seed_read_source_state(c));
        if (!states.empty() && state.state_index <= states.back().state_index)
            return fail(seed_codec_error("source state keys are not in canonical strict order"));
        states.push_back(std::move(state));
    }
    return validate_source_anchor(slot, label, is_initial, role, is_fermion, contract, std::move(states));
}

Result<CompactProcessSeed> decode_seed(SeedCursor& c) {
    const auto magic = CORVESTA_TRY(c.seed_checked_read(8, "magic"));
    if (!std::equal(magic.begin(), magic.end(), kProcessSeedMagic.begin()))
        return fail(seed_codec_error("unsupported payload magic; expected on-the-fly process-seed schema v1"));
    const std::uint32_t version = CORVESTA_TRY(c.seed_read_u32("schema version"));
    if (version != kProcessSeedSchemaVersion)
        return fail(seed_codec_error(fmt::format("unsupported on-the-fly process-seed schema version {}; expected {}",
                                                 version, kProcessSeedSchemaVersion)));
    const std::uint32_t revision = CORVESTA_TRY(c.seed_read_u32("semantic hash revision"));
    if (revision != kProcessSeedSemanticHashRevision)
        return fail(
            seed_codec_error(fmt::format("unsupported on-the-fly process-seed semantic hash revision {}; expected {}",
                                         revision, kProcessSeedSemanticHashRevision)));

    CompactProcessSeedParts parts;
    CORVESTA_TRY((read_fields<SeedIdentityDigests>(c.cursor(), parts)));
    parts.normalization_convention = CORVESTA_TRY(c.seed_read_string("normalization convention"));

    const std::uint64_t anchor_count = CORVESTA_TRY(c.seed_read_count(kMinSourceAnchorBytes, "source anchors"));
    CORVESTA_TRY(reserve_seed_source_anchors(parts.source_anchors, anchor_count));
    for (std::uint64_t i = 0; i < anchor_count; ++i)
        parts.source_anchors.push_back(CORVESTA_TRY(seed_read_source_anchor(c, i)));

    const std::uint64_t gather_count =
        CORVESTA_TRY(c.seed_read_count(kMinGatherPermutationEntryBytes, "external gather permutation"));
    CORVESTA_TRY(reserve_seed_u32_rows(parts.external_gather_permutation, gather_count, "external gather permutation"));
    for (std::uint64_t i = 0; i < gather_count; ++i)
        parts.external_gather_permutation.push_back(CORVESTA_TRY(c.seed_read_u32("external gather-permutation slot")));

    parts.explicit_policy = CORVESTA_TRY(c.seed_read_coupling_order_policy()) == CouplingOrderPolicy::Explicit;

    const std::uint64_t row_count = CORVESTA_TRY(c.seed_read_count(kMinCouplingPolicyRowBytes, "coupling policy rows"));
    CORVESTA_TRY(reserve_seed_u32_rows(parts.coupling_hierarchies, row_count, "coupling hierarchies"));
    CORVESTA_TRY(reserve_seed_coupling_limits(parts.coupling_limits, row_count));
    for (std::uint64_t i = 0; i < row_count; ++i) {
        parts.coupling_hierarchies.push_back(CORVESTA_TRY(c.seed_read_u32("coupling hierarchy")));
        parts.coupling_limits.push_back(CORVESTA_TRY(c.seed_read_optional_value("explicit coupling limit")));
    }

    const std::uint64_t class_count = CORVESTA_TRY(c.seed_read_count(kMinPairingClassBytes, "pairing classes"));
    CORVESTA_TRY(reserve_seed_pairing_classes(parts.pairing_classes, class_count));
    for (std::uint64_t i = 0; i < class_count; ++i) {
        std::string species = CORVESTA_TRY(c.seed_read_string("pairing species"));
        // std::string compares bytewise with the shorter prefix first.
        if (!parts.pairing_classes.empty() && !(parts.pairing_classes.back().species < species))
            return fail(seed_codec_error("pairing class species keys are not in canonical strict order"));
        const Sha256Digest species_digest = CORVESTA_TRY(c.seed_read_digest("pairing species semantic digest"));
        std::vector<PairingEndpoint> fundamental =
            CORVESTA_TRY(seed_read_pairing_endpoints(c, "fundamental pairing endpoints"));
        std::vector<PairingEndpoint> antifundamental =
            CORVESTA_TRY(seed_read_pairing_endpoints(c, "antifundamental pairing endpoints"));
        parts.pairing_classes.push_back(CORVESTA_TRY(validate_pairing_classes(
            std::move(species), species_digest, std::move(fundamental), std::move(antifundamental))));
    }

    CORVESTA_TRY(c.seed_reject_trailing_bytes());
    parts.normalization_factor = ExactComplexRational::one();
    return validate_on_the_fly_process_seed(std::move(parts));
}

}  // namespace

// ---------------------------------------------------------------------------
// Validation

Result<SourceState> SourceState::create(SourceState s) {
    if (s.source_template_id == kMissingU32 || s.current_state_template_id == kMissingU32)
        return fail(on_the_fly_recurrence_argument_error("source state reserves the missing u32 sentinel"));
    if (s.momentum_sign != -1 && s.momentum_sign != 1)
        return fail(on_the_fly_recurrence_argument_error("source momentum sign must be -1 or +1"));
    if (s.crossing_phase.is_zero() || s.flavour_flow.empty())
        return fail(on_the_fly_recurrence_argument_error(
            "source state requires a nonzero crossing phase and flavour ancestry"));
    if (is_fermion_family(s.wavefunction_family) && s.orientation == SourceOrientation::SelfConjugate)
        return fail(
            on_the_fly_recurrence_argument_error("fermion source state cannot have self-conjugate orientation"));
    return s;
}

Result<SourceAnchor> validate_source_anchor(std::uint32_t source_slot, std::uint32_t public_label, bool is_initial,
                                            SourceColorRole color_role, bool is_fermion,
                                            std::optional<Sha256Digest> pairing_contract_digest,
                                            std::vector<SourceState> states) {
    if (states.empty()) return fail(on_the_fly_recurrence_argument_error("source anchor has no concrete state"));
    std::stable_sort(states.begin(), states.end(),
                     [](const SourceState& a, const SourceState& b) { return a.state_index < b.state_index; });
    for (std::size_t i = 1; i < states.size(); ++i)
        if (states[i].state_index == states[i - 1].state_index)
            return fail(on_the_fly_recurrence_argument_error("source anchor repeats a state index"));
    for (const SourceState& s : states)
        if (is_fermion_family(s.wavefunction_family) != is_fermion)
            return fail(
                on_the_fly_recurrence_argument_error("source anchor statistics disagree with its execution states"));
    const bool open_line = is_open_line_role(color_role);
    if ((open_line && !is_fermion) || open_line != pairing_contract_digest.has_value())
        return fail(
            on_the_fly_recurrence_argument_error("open-line endpoint role requires one fermionic source contract"));
    states.shrink_to_fit();
    return SourceAnchor{source_slot,      public_label, is_initial, color_role, is_fermion, pairing_contract_digest,
                        std::move(states)};
}

Result<PairingClass> validate_pairing_classes(std::string species, const Sha256Digest& species_semantic_digest,
                                              std::vector<PairingEndpoint> fundamental_endpoints,
                                              std::vector<PairingEndpoint> antifundamental_endpoints) {
    if (species.empty()) return fail(on_the_fly_recurrence_argument_error("pairing class species identity is empty"));
    const auto by_slot = [](const PairingEndpoint& a, const PairingEndpoint& b) {
        return a.source_slot < b.source_slot;
    };
    std::stable_sort(fundamental_endpoints.begin(), fundamental_endpoints.end(), by_slot);
    std::stable_sort(antifundamental_endpoints.begin(), antifundamental_endpoints.end(), by_slot);
    const auto repeats = [](const std::vector<PairingEndpoint>& list) {
        for (std::size_t i = 1; i < list.size(); ++i)
            if (list[i].source_slot == list[i - 1].source_slot) return true;
        return false;
    };
    if (fundamental_endpoints.empty() || fundamental_endpoints.size() != antifundamental_endpoints.size() ||
        repeats(fundamental_endpoints) || repeats(antifundamental_endpoints))
        return fail(
            on_the_fly_recurrence_argument_error("pairing class endpoints must be nonempty, balanced, and unique"));
    fundamental_endpoints.shrink_to_fit();
    antifundamental_endpoints.shrink_to_fit();
    PairingClass c{std::move(species),
                   species_semantic_digest,
                   std::move(fundamental_endpoints),
                   std::move(antifundamental_endpoints),
                   {}};
    c.class_digest = CORVESTA_TRY(digest_pairing_class_v1(c));
    return c;
}

Result<Sha256Digest> digest_pairing_class_v1(const PairingClass& pairing_class) {
    DigestStream d(kPairingClassDigestTag);
    d.text(pairing_class.species);
    d.bytes(pairing_class.species_semantic_digest);
    for (const auto* list : {&pairing_class.fundamental_endpoints, &pairing_class.antifundamental_endpoints}) {
        d.u64(list->size());
        for (const PairingEndpoint& e : *list) {
            d.u32(e.source_slot);
            d.bytes(e.source_contract_digest);
        }
    }
    return d.finish();
}

Result<Sha256Digest> digest_process_seed_v2(const CompactProcessSeed& seed) {
    DigestStream d(kProcessSeedDigestTag);
    CORVESTA_TRY((absorb_fields<SeedIdentityDigests>(d, seed)));
    d.text(seed.normalization_convention);
    d.u64(seed.source_anchors.size());
    for (const SourceAnchor& a : seed.source_anchors) {
        d.u32(a.source_slot);
        d.u32(a.public_label);
        // The digest's byte order of the three anchor bytes differs from the
        // payload's (role, fermion, initial here).
        d.u8(static_cast<std::uint8_t>(a.color_role));
        d.u8(a.is_fermion ? 1 : 0);
        d.u8(a.is_initial ? 1 : 0);
        d.optional_digest(a.pairing_contract_digest);
        d.u64(a.states.size());
        for (const SourceState& s : a.states) CORVESTA_TRY(absorb_record(d, s));
    }
    d.u64(seed.external_gather_permutation.size());
    for (const std::uint32_t p : seed.external_gather_permutation) d.u32(p);
    d.u8(static_cast<std::uint8_t>(seed.coupling_order_policy));
    d.u64(seed.coupling_hierarchies.size());
    for (std::size_t i = 0; i < seed.coupling_hierarchies.size(); ++i) {
        d.u32(seed.coupling_hierarchies[i]);
        d.optional_u32(i < seed.coupling_limits.size() ? seed.coupling_limits[i] : std::nullopt);
    }
    d.u64(seed.pairing_classes.size());
    for (const PairingClass& c : seed.pairing_classes) d.bytes(c.class_digest);
    return d.finish();
}

Status checked_bijection_u32(std::string_view name, std::span<const std::uint32_t> values,
                             std::size_t expected_length) {
    if (values.size() != expected_length)
        return fail(on_the_fly_recurrence_argument_error(
            fmt::format("{} has length {}, expected {}", name, values.size(), expected_length)));
    std::vector<std::uint32_t> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (sorted[i] != i)
            return fail(on_the_fly_recurrence_argument_error(fmt::format("{} is not a bijection", name)));
    return {};
}

Result<CompactProcessSeed> validate_on_the_fly_process_seed(CompactProcessSeedParts parts) {
    if (parts.normalization_factor != ExactComplexRational::one())
        return fail(on_the_fly_recurrence_integrity_error("raw-amplitude seed normalization factor must be exact one"));
    if (parts.normalization_convention.empty())
        return fail(on_the_fly_recurrence_argument_error("normalization convention is empty"));

    std::stable_sort(parts.source_anchors.begin(), parts.source_anchors.end(),
                     [](const SourceAnchor& a, const SourceAnchor& b) { return a.source_slot < b.source_slot; });
    bool dense = parts.source_anchors.size() >= 2;
    for (std::size_t i = 0; dense && i < parts.source_anchors.size(); ++i)
        dense = parts.source_anchors[i].source_slot == i;
    if (!dense)
        return fail(
            on_the_fly_recurrence_argument_error("source anchors must form a dense domain with at least two slots"));

    bool policy_ok =
        !parts.coupling_limits.empty() && parts.coupling_limits.size() == parts.coupling_hierarchies.size();
    for (const std::uint32_t h : parts.coupling_hierarchies) policy_ok = policy_ok && h != 0;
    if (!policy_ok)
        return fail(on_the_fly_recurrence_argument_error(
            "on-the-fly coupling policy requires one positive hierarchy and optional hard cap per model order"));

    CORVESTA_TRY(checked_bijection_u32("external source permutation", parts.external_gather_permutation,
                                       parts.source_anchors.size()));

    std::stable_sort(parts.pairing_classes.begin(), parts.pairing_classes.end(),
                     [](const PairingClass& a, const PairingClass& b) { return a.species < b.species; });
    for (std::size_t i = 1; i < parts.pairing_classes.size(); ++i)
        if (parts.pairing_classes[i].species == parts.pairing_classes[i - 1].species)
            return fail(on_the_fly_recurrence_argument_error("pairing class repeats a species identity"));

    std::set<std::uint32_t> used;
    for (const PairingClass& c : parts.pairing_classes) {
        for (const auto& [list, role] : {std::pair{&c.fundamental_endpoints, SourceColorRole::Fundamental},
                                         std::pair{&c.antifundamental_endpoints, SourceColorRole::Antifundamental}}) {
            for (const PairingEndpoint& e : *list) {
                if (e.source_slot >= parts.source_anchors.size())
                    return fail(on_the_fly_recurrence_argument_error("pairing endpoint is outside the source domain"));
                const SourceAnchor& anchor = parts.source_anchors[e.source_slot];
                if (anchor.color_role != role || !anchor.pairing_contract_digest ||
                    *anchor.pairing_contract_digest != e.source_contract_digest || !used.insert(e.source_slot).second)
                    return fail(on_the_fly_recurrence_integrity_error(
                        "pairing endpoint role or source-contract identity is inconsistent"));
            }
        }
    }
    std::set<std::uint32_t> open_line_slots;
    for (const SourceAnchor& a : parts.source_anchors)
        if (is_open_line_role(a.color_role)) open_line_slots.insert(a.source_slot);
    if (used != open_line_slots)
        return fail(on_the_fly_recurrence_integrity_error(
            "pairing classes do not cover every open-line endpoint exactly once"));

    CompactProcessSeed seed;
    static_cast<ProcessSeedIdentity&>(seed) = parts;
    seed.normalization_convention = std::move(parts.normalization_convention);
    seed.source_anchors = std::move(parts.source_anchors);
    seed.external_gather_permutation = std::move(parts.external_gather_permutation);
    seed.coupling_order_policy = parts.explicit_policy ? CouplingOrderPolicy::Explicit : CouplingOrderPolicy::Minimal;
    seed.coupling_hierarchies = std::move(parts.coupling_hierarchies);
    seed.coupling_limits = std::move(parts.coupling_limits);
    seed.pairing_classes = std::move(parts.pairing_classes);
    seed.source_anchors.shrink_to_fit();
    seed.external_gather_permutation.shrink_to_fit();
    seed.coupling_hierarchies.shrink_to_fit();
    seed.coupling_limits.shrink_to_fit();
    seed.pairing_classes.shrink_to_fit();
    seed.semantic_digest.fill(1);  // placeholder until the digest is computed
    seed.semantic_digest = CORVESTA_TRY(digest_process_seed_v2(seed));
    return seed;
}

// ---------------------------------------------------------------------------
// Reservations

Status reserve_seed_source_anchors(std::vector<SourceAnchor>& rows, std::uint64_t n) {
    return reserve_rows(rows, n, "source anchors");
}
Status reserve_seed_source_states(std::vector<SourceState>& rows, std::uint64_t n) {
    return reserve_rows(rows, n, "source states");
}
Status reserve_seed_pairing_classes(std::vector<PairingClass>& rows, std::uint64_t n) {
    return reserve_rows(rows, n, "pairing classes");
}
Status reserve_seed_coupling_limits(std::vector<std::optional<std::uint32_t>>& rows, std::uint64_t n) {
    return reserve_rows(rows, n, "coupling limits");
}
Status reserve_seed_flavour_flow(std::vector<std::int32_t>& rows, std::uint64_t n) {
    return reserve_rows(rows, n, "source flavour flow");
}
Status reserve_seed_u32_rows(std::vector<std::uint32_t>& rows, std::uint64_t n, std::string_view table) {
    return reserve_rows(rows, n, table);
}

// ---------------------------------------------------------------------------
// Codec

Result<std::uint64_t> measure_on_the_fly_process_seed(const CompactProcessSeed& seed) {
    ByteAccount n;
    CORVESTA_TRY(n.add(216));
    CORVESTA_TRY(n.add(seed.normalization_convention.size()));
    CORVESTA_TRY(n.add(8));
    for (const SourceAnchor& a : seed.source_anchors) {
        CORVESTA_TRY(n.add(20));
        if (a.pairing_contract_digest) CORVESTA_TRY(n.add(32));
        for (const SourceState& s : a.states) {
            CORVESTA_TRY(n.add(record_min_width<SourceState>()));
            CORVESTA_TRY(n.add_product(s.flavour_flow.size(), 4));
            if (s.prepared_mass_parameter_slot) CORVESTA_TRY(n.add(4));
        }
    }
    CORVESTA_TRY(n.add(8));
    CORVESTA_TRY(n.add_product(seed.external_gather_permutation.size(), 4));
    CORVESTA_TRY(n.add(1));
    CORVESTA_TRY(n.add(8));
    for (const auto& limit : seed.coupling_limits) CORVESTA_TRY(n.add(limit ? 9 : 5));
    CORVESTA_TRY(n.add(8));
    for (const PairingClass& c : seed.pairing_classes) {
        CORVESTA_TRY(n.add(8 + 32 + 8 + 8));
        CORVESTA_TRY(n.add(c.species.size()));
        CORVESTA_TRY(n.add_product(c.fundamental_endpoints.size(), 36));
        CORVESTA_TRY(n.add_product(c.antifundamental_endpoints.size(), 36));
    }
    return n.total();
}

Result<std::vector<std::uint8_t>> encode_on_the_fly_process_seed(const CompactProcessSeed& seed) {
    const std::uint64_t length = CORVESTA_TRY(measure_on_the_fly_process_seed(seed));
    std::vector<std::uint8_t> out;
    try {
        if (length > out.max_size()) throw std::length_error("capacity overflow");
        out.reserve(static_cast<std::size_t>(length));
    } catch (const std::exception& e) {
        return fail(
            seed_codec_error(fmt::format("could not reserve {} bytes for encoded payload: {}", length, e.what())));
    }
    SeedPayloadWriter writer(out);
    CORVESTA_TRY(write_seed(writer, seed));
    if (writer.count() != length || out.size() != length)
        return fail_internal("on-the-fly process-seed encoder produced an inconsistent byte count");
    return out;
}

Result<CompactProcessSeed> decode_on_the_fly_process_seed(std::span<const std::uint8_t> payload) {
    SeedCursor cursor(payload);
    return decode_seed(cursor);
}

}  // namespace corvesta::on_the_fly
