/*
 * Finds currents whose exact term vectors are a constant multiple of an earlier current's and
 * gives them its class. Currents are walked in ID order: each one's terms are rewritten over the
 * classes of its parents, hashed probe points project the vector into a prime field, and equal
 * normalised projections under one signature make a candidate. The field arithmetic only proposes;
 * a relation is accepted after a term-by-term rational comparison and a replay of its digests.
 * Failed candidates go into a running hash chain. Parents must precede their users, since their
 * classes and factors are read back.
 */
#include "core/recurrence/relation/relation_discovery.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/recurrence/direct_plan/direct_plan_container.hpp"
#include "core/recurrence/input/recurrence_tables.hpp"

namespace corvesta::recurrence {
namespace {

constexpr std::uint64_t P = kRelationFieldPrime;
// Caps the stored rejection texts only; the counters and the hash chain still take in every later
// rejection.
constexpr std::size_t kRetainedRejections = 16;

// Both the probe points and the row digests hash keys through here, so a change of field order
// changes both. One length covers the two lists because discovery refuses terms whose parent and
// momentum lists differ in size.
void put_key(HashingWriter& h, const RelationTermKey& key) {
    h.put_le(key.executor_id);
    h.put_le(std::uint64_t{key.parent_class_ids.size()});
    for (std::uint32_t c : key.parent_class_ids) h.put_le(c);
    for (std::uint32_t m : key.parent_momentum_form_ids) h.put_le(m);
}

std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;  // both below 2^61: no overflow
    return s >= P ? s - P : s;
}
// Needs both operands already reduced below P. For a < b the sum a + P - b stays in range: 2 - 5
// gives P - 3.
std::uint64_t sub_mod(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : a + P - b; }
// The product of two reduced values can need more than 64 bits, so it is formed in 128 bits before
// the reduction.
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) % P);
}
// Square-and-multiply. With exponent P - 2 it yields the inverse of a non-zero base, by Fermat's
// little theorem; a zero base gives 0, so callers must exclude it.
std::uint64_t pow_mod(std::uint64_t base, std::uint64_t exponent) {
    std::uint64_t result = 1;
    while (exponent != 0) {
        if (exponent & 1) result = mul_mod(result, base);
        base = mul_mod(base, base);
        exponent >>= 1;
    }
    return result;
}
// The remainder in C++ takes the sign of the dividend, so negatives are shifted up by P: -3
// becomes P - 3.
std::uint64_t reduce_i128(Int128 v) {
    Int128 r = v % static_cast<Int128>(P);
    if (r < 0) r += static_cast<Int128>(P);
    return static_cast<std::uint64_t>(r);
}
FieldComplex mul(FieldComplex a, FieldComplex b) {
    return {sub_mod(mul_mod(a.re, b.re), mul_mod(a.im, b.im)), add_mod(mul_mod(a.re, b.im), mul_mod(a.im, b.re))};
}

using FactorWords = std::array<Int128, 4>;
FactorWords words(const ExactComplexRational& f) {
    return {f.real.numerator, f.real.denominator, f.imag.numerator, f.imag.denominator};
}
// Compares numerators and denominators word by word, not by value: 1/2 and 2/4 would count as
// different. Both sides must therefore be in the same reduced form.
bool exactly_equal(const ExactComplexRational& a, const ExactComplexRational& b) { return words(a) == words(b); }

using Signature = std::tuple<std::uint16_t, std::uint32_t, std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t,
                             std::uint32_t, FactorWords>;
// Everything besides the term vector that must agree before two currents may be related.
// Proportional sums that are finalised differently, or belong to another stage or selector domain,
// land in separate buckets and are never compared.
Signature signature(const RelationCurrent& c) {
    return {c.stage,
            c.state_template_id,
            c.component_count,
            c.momentum_form_id,
            c.selector_domain_id,
            c.finalization_executor_id,
            c.finalization_momentum_form_id,
            words(c.finalization_factor)};
}

// Each new root hashes the previous root's hex text followed by the rejection text, so the final
// root depends on all rejections and on their order, including those whose text is no longer
// retained.
struct Rejections {
    CurrentRelationDiscovery& out;
    void reject(std::string text) {
        Sha256 h;
        h.update(out.rejection_root);
        h.update(text);
        out.rejection_root = to_hex(h.finish());
        if (out.retained_rejections.size() < kRetainedRejections) out.retained_rejections.push_back(std::move(text));
    }
};

}  // namespace

std::string_view relation_discovery_mode_name(RelationDiscoveryMode mode) noexcept {
    switch (mode) {
        case RelationDiscoveryMode::Off: return "off";
        case RelationDiscoveryMode::Diagnostic: return "diagnostic";
        case RelationDiscoveryMode::CertifiedReuse: return "certified-reuse";
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer.
    return "off";
}

Result<RelationDiscoveryMode> parse_relation_discovery_mode(std::string_view text) {
    if (text == "off") return RelationDiscoveryMode::Off;
    if (text == "diagnostic") return RelationDiscoveryMode::Diagnostic;
    if (text == "certified-reuse") return RelationDiscoveryMode::CertifiedReuse;
    return fail(corvesta::relation_discovery_error(fmt::format("unsupported mode {}", quoted_text(text))));
}

Result<RelationDiscoveryPolicy> build_relation_discovery_policy(const RelationDiscoveryArguments& args) {
    RelationDiscoveryPolicy policy;
    policy.mode = CORVESTA_TRY(parse_relation_discovery_mode(args.mode));
    if (args.precision_digits < kMinRelationPrecisionDigits)
        return fail(corvesta::relation_discovery_error("precision must be at least 80 decimal digits"));
    if (args.precision_digits > kMaxRelationPrecisionDigits)
        return fail(corvesta::relation_discovery_error("precision must be at most 1024 decimal digits"));
    if (args.probe_count < 2) return fail(corvesta::relation_discovery_error("at least two probes are required"));
    if (args.verification_probe_count < 2)
        return fail(corvesta::relation_discovery_error("at least two verification probes are required"));
    // The finiteness test also catches NaN, which would pass the comparison with zero.
    const auto bad = [](double t) { return !std::isfinite(t) || t < 0; };
    // One tolerance may be zero if the other is positive: relative 0 with absolute 1e-30 passes, 0
    // with 0 is refused.
    if (bad(args.relative_tolerance) || bad(args.absolute_tolerance) ||
        (args.relative_tolerance == 0 && args.absolute_tolerance == 0))
        return fail(corvesta::relation_discovery_error(
            "relative and absolute tolerances must be finite and nonnegative, and at least one must be positive"));
    // A relative tolerance of 1 or more makes every candidate window unbounded.
    if (args.relative_tolerance >= 1.0)
        return fail(corvesta::relation_discovery_error("relative tolerance must be below 1"));
    if (args.color_accuracy != "full" && args.color_accuracy != "nlc" && args.color_accuracy != "lc")
        return fail(corvesta::relation_discovery_error(
            fmt::format("unsupported color accuracy {}", quoted_text(args.color_accuracy))));
    policy.color_accuracy = std::string(args.color_accuracy);
    policy.precision_digits = args.precision_digits;
    policy.probe_count = args.probe_count;
    policy.verification_probe_count = args.verification_probe_count;
    policy.relative_tolerance = args.relative_tolerance;
    policy.absolute_tolerance = args.absolute_tolerance;
    policy.seed = args.seed;
    return policy;
}

// The order is fixed as real numerator, real denominator, imaginary numerator, imaginary
// denominator. The digests below depend on it and on the decimal form.
void absorb_exact_complex_rational(HashingWriter& state, const ExactComplexRational& value) {
    for (Int128 word : words(value)) state.put_counted_text(int128_decimal_text(word));
}

// Follows the vector's own key order, so the order in which the terms were accumulated does not
// matter. Terms that cancelled were erased earlier and leave no trace in the digest.
std::string exact_row_vector_digest(const RelationTermVector& vector) {
    HashingWriter h("pyvorantel-recurrence-exact-row-vector-v1", TagOpening::TagAlone);
    h.put_le(std::uint64_t{vector.size()});
    for (const auto& [key, coefficient] : vector) {
        put_key(h, key);
        absorb_exact_complex_rational(h, coefficient);
    }
    return to_hex(h.finish_hash());
}

// Binds the two IDs, the factor and both vector digests into one proof. Swapping current and
// representative changes the result, as it must, because the factor has a direction.
std::string exact_row_vector_replay_digest(std::uint32_t current_id, std::uint32_t representative_id,
                                           const ExactComplexRational& factor,
                                           std::string_view current_term_vector_sha256,
                                           std::string_view representative_term_vector_sha256) {
    HashingWriter h("recurrence-exact-rational-row-vector-replay-v1", TagOpening::TagAlone);
    h.put_le(current_id);
    h.put_le(representative_id);
    absorb_exact_complex_rational(h, factor);
    h.put_text(current_term_vector_sha256);
    h.put_text(representative_term_vector_sha256);
    return to_hex(h.finish_hash());
}

// Four times the digits, divided by 61 and rounded up, but never less than the requested probes or
// two. 80 digits give 320, then (320 + 60) / 61 = 6; with 10 probes requested the result is 10.
std::uint32_t effective_projection_count(std::uint32_t precision_digits, std::uint32_t probe_count) {
    const std::uint64_t x = std::min<std::uint64_t>(std::uint64_t{precision_digits} * 4, kU32Max);
    const std::uint64_t c = (x + 60) / 61;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>({c, std::uint64_t{probe_count}, std::uint64_t{2}}));
}

// Maps n/d to n times the inverse of d modulo P, so 1/2 becomes (P + 1) / 2. A denominator
// divisible by P has no inverse and is reported as an error instead of being projected to a wrong
// value.
Result<std::uint64_t> project_exact_rational(const ExactRational& value) {
    const std::uint64_t n = reduce_i128(value.numerator);
    const std::uint64_t d = reduce_i128(value.denominator);
    if (d == 0)
        return fail(
            corvesta::relation_discovery_error("an exact denominator is zero in the numerical projection field"));
    return mul_mod(n, pow_mod(d, P - 2));
}

// The point depends only on seed, probe number and key. The same key therefore gets the same point
// in every current, which is what makes proportional vectors project to proportional values.
FieldComplex relation_probe_point(std::uint64_t seed, std::uint32_t probe, const RelationTermKey& key) {
    HashingWriter h("pyvorantel-recurrence-relation-probe-v1", TagOpening::TagAlone);
    h.put_le(seed);
    h.put_le(probe);
    put_key(h, key);
    const Sha256Digest d = h.finish_hash();
    std::uint64_t re = 0;
    std::uint64_t im = 0;
    // Digest bytes 0 to 7 form the real part and 8 to 15 the imaginary part, least significant
    // byte first on any host.
    for (int i = 7; i >= 0; --i) {
        re = (re << 8) | d[i];
        im = (im << 8) | d[8 + i];
    }
    return {re % P, im % P};
}

Result<RelationProjection> project_term_vector(const RelationTermVector& vector, std::uint64_t seed,
                                               std::uint32_t probes) {
    // Coefficients are projected once, ahead of the probe loop, because each one costs two modular
    // inversions. The first that cannot be projected fails the whole vector.
    std::vector<FieldComplex> coefficients;
    coefficients.reserve(vector.size());
    for (const auto& [key, coefficient] : vector) {
        const std::uint64_t re = CORVESTA_TRY(project_exact_rational(coefficient.real));
        const std::uint64_t im = CORVESTA_TRY(project_exact_rational(coefficient.imag));
        coefficients.push_back({re, im});
    }
    RelationProjection out(probes);
    for (std::uint32_t j = 0; j < probes; ++j) {
        FieldComplex sum;
        // k advances with the map iteration, so both loops must walk the vector in the same order
        // for coefficient and key to match.
        std::size_t k = 0;
        for (const auto& entry : vector) {
            const FieldComplex term = mul(coefficients[k++], relation_probe_point(seed, j, entry.first));
            sum = {add_mod(sum.re, term.re), add_mod(sum.im, term.im)};
        }
        out[j] = sum;
    }
    return out;
}

// Scales the projection so that its first non-zero entry becomes 1. Projections that differ by a
// constant factor then become identical: (2, 6) and (1, 3) both end as (1, 3). An all-zero
// projection has nothing to scale by and yields no value.
std::optional<RelationProjection> normalise_projection(RelationProjection projection) {
    const auto first = std::find_if(projection.begin(), projection.end(),
                                    [](const FieldComplex& v) { return v.re != 0 || v.im != 0; });
    if (first == projection.end()) return std::nullopt;
    // The inverse of a complex value is its conjugate over this norm. A non-zero value has a
    // non-zero norm whenever the prime leaves remainder 3 on division by 4.
    const std::uint64_t norm = add_mod(mul_mod(first->re, first->re), mul_mod(first->im, first->im));
    const std::uint64_t inv = pow_mod(norm, P - 2);
    // The outer reduction matters when the imaginary part is 0: P - 0 would otherwise leave P
    // itself, which is not a reduced element and would break the equality of bucket keys.
    const FieldComplex w{mul_mod(first->re, inv), (P - mul_mod(first->im, inv)) % P};
    for (FieldComplex& v : projection) v = mul(v, w);
    return projection;
}

// Returns f with a = f x b, taken from the first entry and then checked on all the others. For a =
// {k1: 2, k2: -4} and b = {k1: 1, k2: -2}, f is 2. An empty optional means no relation; a failed
// rational operation is returned as an error.
Result<std::optional<ExactComplexRational>> exact_term_vector_ratio(const RelationTermVector& a,
                                                                    const RelationTermVector& b) {
    using Out = std::optional<ExactComplexRational>;
    if (a.empty() || a.size() != b.size()) return Out{};
    if (a.begin()->first != b.begin()->first) return Out{};
    const ExactComplexRational f =
        CORVESTA_TRY(ExactComplexRational::checked_div(a.begin()->second, b.begin()->second));
    if (f.is_zero()) return Out{};
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first != ib->first) return Out{};
        const ExactComplexRational scaled = CORVESTA_TRY(ExactComplexRational::checked_mul(ib->second, f));
        if (!exactly_equal(scaled, ia->second)) return Out{};
    }
    return Out{f};
}

// On success, classes[k] names the representative of current k and class_factors[k] the multiple
// of it that k equals. A malformed input current ends the run with an error rather than being
// skipped.
Result<CurrentRelationDiscovery> discover_current_relations(std::vector<RelationCurrent> currents,
                                                            const RelationDiscoveryPolicy& policy) {
    CurrentRelationDiscovery out;
    // The chain starts from the policy values, so equal rejections under another seed or precision
    // give another root. It is set before the early return, so a disabled run also carries a root.
    out.rejection_root = sha256_hex(fmt::format(
        R"({{"abi":"corvesta-recurrence-rejected-decision-chain-v1","precision_digits":{},"probe_count":{},"seed":{}}})",
        policy.precision_digits, policy.probe_count, policy.seed));
    if (policy.mode == RelationDiscoveryMode::Off) return out;
    // IDs index the three vectors below directly, which works only if each ID equals its position.
    for (std::size_t k = 0; k < currents.size(); ++k) {
        if (currents[k].current_id != k)
            return fail(corvesta::relation_discovery_error(
                fmt::format("current {} has non-canonical ID {}", k, currents[k].current_id)));
    }
    const std::uint32_t m = effective_projection_count(policy.precision_digits, policy.probe_count);
    out.effective_projection_count = m;

    std::vector<std::uint32_t> classes;
    std::vector<ExactComplexRational> class_factors;
    std::vector<RelationTermVector> vectors;
    classes.reserve(currents.size());
    class_factors.reserve(currents.size());
    vectors.reserve(currents.size());
    std::map<std::pair<Signature, RelationProjection>, std::vector<std::uint32_t>> buckets;
    Rejections rejections{out};

    for (const RelationCurrent& c : currents) {
        const std::uint32_t id = c.current_id;
        std::uint32_t cls = id;
        ExactComplexRational cls_factor = ExactComplexRational::one();
        RelationTermVector vector;
        // Must run exactly once per current on every path that continues, or later IDs would index
        // the wrong entry. It moves the term vector out, so nothing may read the vector
        // afterwards.
        const auto record = [&] {
            classes.push_back(cls);
            class_factors.push_back(cls_factor);
            vectors.push_back(std::move(vector));
        };
        // Sources are their own class with factor 1 and enter no bucket, so they are never related
        // to another current.
        if (c.is_source) {
            record();
            continue;
        }
        for (const RelationTerm& term : c.terms) {
            const std::size_t arity = term.parent_current_ids.size();
            if (arity < 1 || arity > 2 || arity != term.parent_momentum_form_ids.size())
                return fail(corvesta::relation_discovery_error(
                    fmt::format("current {} has an invalid relation term arity", id)));
            ExactComplexRational coefficient = term.factor;
            RelationTermKey key;
            key.executor_id = term.executor_id;
            for (std::uint32_t p : term.parent_current_ids) {
                // Parents must have lower IDs; only then are their class and factor already
                // recorded.
                if (p >= id)
                    return fail(corvesta::relation_discovery_error(
                        fmt::format("current {} relation term references non-topological parent {}", id, p)));
                if (p >= classes.size())
                    return fail(corvesta::relation_discovery_error("relation parent class is absent"));
                key.parent_class_ids.push_back(classes[p]);
                if (p >= class_factors.size())
                    return fail(corvesta::relation_discovery_error("relation parent factor is absent"));
                // Replaces the parent by its representative. If parent 5 equals -1 times current
                // 2, a term with factor 3 on parent 5 is stored under class 2 with coefficient -3.
                coefficient = CORVESTA_TRY(ExactComplexRational::checked_mul(coefficient, class_factors[p]));
            }
            key.parent_momentum_form_ids = term.parent_momentum_form_ids;
            auto it = vector.find(key);
            ExactComplexRational sum = it == vector.end() ? ExactComplexRational::zero() : it->second;
            sum.real = CORVESTA_TRY(ExactRational::checked_add(sum.real, coefficient.real));
            sum.imag = CORVESTA_TRY(ExactRational::checked_add(sum.imag, coefficient.imag));
            // Cancelled terms are removed so that no zero coefficient remains; the ratio test
            // compares sizes and keys and divides by the first coefficient.
            if (sum.is_zero()) {
                if (it != vector.end()) vector.erase(it);
            } else if (it != vector.end()) {
                it->second = sum;
            } else {
                vector.emplace(std::move(key), sum);
            }
        }
        // A current with no surviving terms keeps its own class. It is not bucketed, so two
        // vanishing currents are not related to each other here.
        if (vector.empty()) {
            record();
            continue;
        }
        // The projection only screens candidates: a coefficient the field
        // cannot represent leaves this current unscreened, never related, and
        // the lowering goes on.
        auto projected = project_term_vector(vector, policy.seed, m);
        if (!projected) {
            ++out.unscreened_current_count;
            record();
            continue;
        }
        auto normalised = normalise_projection(std::move(*projected));
        // The vector is non-empty but vanished at every probe. The current stays its own class and
        // is not offered as a representative.
        if (!normalised) {
            record();
            continue;
        }
        auto bucket_key = std::make_pair(signature(c), std::move(*normalised));
        auto bucket = buckets.find(bucket_key);
        bool accepted = false;
        if (bucket != buckets.end()) {
            // A bucket can hold several representatives when unrelated vectors collided; they are
            // tried in ID order and the first exact match wins.
            for (std::uint32_t r : bucket->second) {
                if (out.tested_hypothesis_count == kU64Max)
                    return fail(corvesta::relation_discovery_error("candidate count overflows usize"));
                ++out.tested_hypothesis_count;
                if (r >= vectors.size())
                    return fail(corvesta::relation_discovery_error("candidate representative is absent"));
                const auto f = CORVESTA_TRY(exact_term_vector_ratio(vector, vectors[r]));
                if (!f) {
                    ++out.rejected_hypothesis_count;
                    rejections.reject(fmt::format(
                        "current {} and representative {} collided numerically without an exact relation", id, r));
                    continue;
                }
                RelationCertificate cert;
                cert.factor = *f;
                cert.current_id = id;
                cert.representative_id = r;
                cert.current_term_vector_sha256 = exact_row_vector_digest(vector);
                cert.representative_term_vector_sha256 = exact_row_vector_digest(vectors[r]);
                cert.proof_sha256 = exact_row_vector_replay_digest(id, r, *f, cert.current_term_vector_sha256,
                                                                   cert.representative_term_vector_sha256);
                // The ratio and all digests are computed again and compared with the certificate,
                // which is stored only if every part agrees.
                const auto replay = CORVESTA_TRY(exact_term_vector_ratio(vector, vectors[r]));
                const bool replayed =
                    replay && exactly_equal(*replay, cert.factor) &&
                    exact_row_vector_digest(vector) == cert.current_term_vector_sha256 &&
                    exact_row_vector_digest(vectors[r]) == cert.representative_term_vector_sha256 &&
                    exact_row_vector_replay_digest(cert.current_id, cert.representative_id, cert.factor,
                                                   cert.current_term_vector_sha256,
                                                   cert.representative_term_vector_sha256) == cert.proof_sha256;
                if (!replayed) {
                    ++out.rejected_hypothesis_count;
                    rejections.reject(
                        fmt::format("current {} and representative {} failed exact certificate replay", id, r));
                    continue;
                }
                // Only currents that matched nothing are put in buckets, so r is its own class
                // with factor 1, and f needs no further multiplication by class_factors[r].
                cls = classes[r];
                cls_factor = *f;
                out.certificates.push_back(std::move(cert));
                accepted = true;
                break;
            }
        }
        // An unmatched current becomes a representative for later ones. The iterator found above
        // is still valid, since no bucket was inserted in between.
        if (!accepted) {
            if (bucket == buckets.end()) buckets.emplace(std::move(bucket_key), std::vector<std::uint32_t>{id});
            else bucket->second.push_back(id);
        }
        // Comes last because the comparisons and digests above still read the vector that this
        // moves away.
        record();
    }
    out.total_rejected_hypothesis_count = out.rejected_hypothesis_count;
    return out;
}

}  // namespace corvesta::recurrence
