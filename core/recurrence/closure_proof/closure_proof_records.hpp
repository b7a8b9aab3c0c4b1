// The stored and digested layout of the closure-proof rows, described once.
//
// A direct plan stores its four proof tables with these records, and the
// closure-proof digest absorbs the same fields: the contribution's lists in
// another order (runtime parents after the three permutations), and a
// certificate's flag and traversal kind as one byte where the payload keeps
// a u32.  Exact factors are stored as their four i128 values, and a reader
// takes only a canonical factor (positive denominator, lowest terms, a
// numerator inside the symmetric i128 range).
#pragma once

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/counted_list.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/fixed_record_kinds.hpp"
#include "core/recurrence/closure_proof/closure_proof.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta {

// An exact complex factor, as a list element or a member; the on-the-fly
// seed stores its crossing phases with it too, so both formats keep one
// canonical-factor check and its messages.
struct ExactFactorValue {
    // Four i128 values of 16 bytes each: the real numerator and denominator, then the imaginary
    // pair.
    static constexpr std::size_t width = 64;

    // Puts the values out as they stand, without testing that they are canonical. That test is
    // made on reading, so a factor that is not in lowest terms can be written here but will be
    // refused by read().
    template <class W>
    static Status write(W& w, const ExactComplexRational& f) {
        for (const Int128 v : {f.real.numerator, f.real.denominator, f.imag.numerator, f.imag.denominator})
            CORVESTA_TRY(w.put(v));
        return {};
    }
    // Takes the numerator, then the denominator, in the order write() puts them. The checks below
    // leave one accepted spelling for each rational number, so two equal factors cannot differ in
    // their stored bytes.
    static Result<ExactRational> read_rational(ByteCursor& c, std::string_view label) {
        const Int128 n = CORVESTA_TRY(c.read<Int128>(fmt::format("{} numerator", label)));
        const Int128 d = CORVESTA_TRY(c.read<Int128>(fmt::format("{} denominator", label)));
        // The sign may stand only in the numerator. A positive denominator also keeps its value
        // when it is cast to unsigned for the reduction test below.
        if (d <= 0) return fail(c.error("exact rational denominator must be positive"));
        // The least i128 value has no positive counterpart, so `-n` further down would overflow.
        // This test must therefore come before the magnitude is taken.
        if (n == kInt128Min)
            return fail(c.error("exact rational numerator exceeds the symmetric dependency-free i128 domain"));
        // Zero is stored as 0/1 and nothing else; 0/5 is refused. It has a branch of its own, and
        // the loop below sees only a nonzero numerator.
        if (n == 0) {
            if (d != 1) return c.fail_with("{} is not canonically reduced", label);
        } else {
            // Euclid's algorithm on the magnitudes, with the greatest common divisor left in `a`.
            // For -6/4 the pair (a, b) runs (6, 4), (4, 2), (2, 0), and the 2 is refused; for -3/4
            // it runs (3, 4), (4, 3), (3, 1), (1, 0), and the 1 is accepted.
            UInt128 a = static_cast<UInt128>(n < 0 ? -n : n);
            UInt128 b = static_cast<UInt128>(d);
            while (b != 0) {
                const UInt128 t = a % b;
                a = b;
                b = t;
            }
            if (a != 1) return c.fail_with("{} is not canonically reduced", label);
        }
        return ExactRational{n, d};
    }
    // Adds the part to the label, so that an error names the exact value, as in "closure proof
    // contribution factor real denominator".
    static Result<ExactComplexRational> read(ByteCursor& c, std::string_view label) {
        const ExactRational real = CORVESTA_TRY(read_rational(c, fmt::format("{} real", label)));
        const ExactRational imag = CORVESTA_TRY(read_rational(c, fmt::format("{} imaginary", label)));
        return ExactComplexRational{real, imag};
    }
};

// Fits ExactFactorValue to a record's field tuple: `Member` is a pointer to the record's factor
// member, and the label is the field's name in errors.
template <auto Member>
struct ExactFactor {
    static constexpr std::size_t width = ExactFactorValue::width;
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        return ExactFactorValue::write(w, r.*Member);
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        r.*Member = CORVESTA_TRY(ExactFactorValue::read(c, label));
        return {};
    }
};

// Makes the error for a stored flag that is neither 0 nor 1. It is a named function because
// FlagU32 hands it to its base as a template argument.
inline CorvestaError proof_flag_refusal(const ByteCursor& c, std::string_view label, std::uint64_t found) {
    return c.error(fmt::format("{} must be 0 or 1, found {}", label, found));
}

// A boolean stored as a u32 that must be 0 or 1, digested as one byte.
template <auto Member>
struct FlagU32 : Flag<Member, std::uint32_t, proof_flag_refusal> {
    template <class W, class R>
    Status absorb(W& w, const R& r) const {
        return w.put(std::uint8_t{r.*Member ? std::uint8_t{1} : std::uint8_t{0}});
    }
};

// The traversal kind: stored as u32, digested as one byte.
struct TraversalKindField : CodedInFormat<&ThreeLineTraversalFields::kind, decode_three_line_traversal_kind> {
    template <class W>
    Status absorb(W& w, const ThreeLineTraversalFields& f) const {
        return w.put(static_cast<std::uint8_t>(f.kind));
    }
};

// The full form of a contribution. Rows are read back through this record even when they were
// written by ClosureProofContribution::put_fields, so the two must agree field for field; a change
// to one needs the same change in the other.
template <>
struct FixedRecord<ClosureProofContributionFields> {
    using C = ClosureProofContributionFields;
    // The tuple's order is the stored order, and `digest_order` counts positions in it from 0: 7
    // is the builder parents, 8 the runtime parents, 9 and 10 the parents' digests, and 11 to 13
    // the three permutations. A field added or moved here shifts those numbers, so the array must
    // be changed with it.
    static constexpr std::tuple fields{
        Le<&C::id>{"closure proof contribution ID"},
        Le<&C::target_sector>{"closure proof target sector"},
        Absent<&C::target_destination>{"closure proof target destination"},
        Absent<&C::target_helicity>{"closure proof target helicity"},
        Le<&C::template_id>{"closure proof template"},
        Digest<&C::template_semantic_digest>{"closure proof template semantic digest"},
        Absent<&C::quantum_flow>{"closure proof quantum flow"},
        Seq<&C::builder_parent_ids, LeValue<std::uint32_t>>{"closure construction builder-parent IDs"},
        Seq<&C::runtime_parent_ids, AbsentValue>{"closure construction runtime-parent IDs"},
        Seq<&C::parent_semantic_digests, DigestValue>{"closure construction parent semantic digests"},
        Seq<&C::parent_color_digests, DigestValue>{"closure construction parent color digests"},
        Seq<&C::construction_parent_permutation, LeValue<std::uint32_t>>{"closure construction parent permutation"},
        Seq<&C::reconstruction_parent_permutation, LeValue<std::uint32_t>>{"closure reconstruction parent permutation"},
        Seq<&C::evaluator_parent_permutation, LeValue<std::uint32_t>>{"closure evaluator parent permutation"},
        Le<&C::color_witness_term>{"closure color witness term"},
        Digest<&C::color_witness_proof_digest>{"closure color witness proof digest"},
        Absent<&C::three_line_certificate>{"closure three-line certificate"},
        Seq<&C::pairing_certificates, LeValue<std::uint32_t>>{"closure pairing certificates"},
        Absent<&C::reflection_certificate>{"closure reflection certificate"},
        ExactFactor<&C::factor>{"closure proof contribution factor"},
        Le<&C::multiplicity>{"closure proof contribution multiplicity"},
    };
    // The digest takes the permutations before the runtime parents and the
    // parents' digests.
    static constexpr std::array<std::size_t, 21> digest_order{0, 1, 2,  3,  4,  5,  6,  7,  11, 12, 13,
                                                              8, 9, 10, 14, 15, 16, 17, 18, 19, 20};
};

// Writes a compact contribution straight from its packed members, without building the full record
// first. `digest` selects the digest's order of the lists; both orders must match what
// FixedRecord<ClosureProofContributionFields> describes, since a row has to give the same bytes
// whether it is held compact or wide.
template <class W>
Status ClosureProofContribution::put_fields(W& w, bool digest) const {
    // Optional values share one byte of presence bits. When the bit is clear the stored number is
    // passed over and kAbsentU32 goes out in its place.
    const auto opt = [&](std::uint8_t bit, std::uint32_t v) { return w.put((present_ & bit) != 0 ? v : kAbsentU32); };
    // A pair has a fixed length in memory but is a counted list in the format, so the count 2 goes
    // before its two entries, as it would for a list of any length.
    const auto u32_pair = [&](std::string_view label, std::uint32_t a, std::uint32_t b) -> Status {
        CORVESTA_TRY(w.count(label, 2));
        CORVESTA_TRY(w.put(a));
        return w.put(b);
    };
    // The permutations are kept packed; `shift` picks which of the three is meant, and each one is
    // unpacked to two u32 entries.
    const auto permutation = [&](std::string_view label, unsigned shift) {
        return u32_pair(label, permutation_entry(shift, 0), permutation_entry(shift, 1));
    };
    // Kept together in one step because the place of this block is the only thing that differs
    // between the stored and the digested order.
    const auto permutations = [&]() -> Status {
        CORVESTA_TRY(permutation("closure construction parent permutation", kConstructionShift));
        CORVESTA_TRY(permutation("closure reconstruction parent permutation", kReconstructionShift));
        return permutation("closure evaluator parent permutation", kEvaluatorShift);
    };
    CORVESTA_TRY(w.put(id_));
    CORVESTA_TRY(w.put(sector_));
    CORVESTA_TRY(opt(kDestination, destination_));
    CORVESTA_TRY(opt(kHelicity, helicity_));
    CORVESTA_TRY(w.put(template_));
    CORVESTA_TRY(w.put_bytes(template_digest_));
    CORVESTA_TRY(opt(kQuantumFlow, flow_));
    CORVESTA_TRY(u32_pair("closure construction builder-parent IDs", builder_[0], builder_[1]));
    // In the digest the permutations follow the builder parents directly, as positions 11 to 13
    // follow 7 in `digest_order`.
    if (digest) CORVESTA_TRY(permutations());
    // The count is 2 even when a runtime parent is absent: the missing one is written as
    // kAbsentU32, so the list keeps its length and the other parent keeps its place.
    CORVESTA_TRY(w.count("closure construction runtime-parent IDs", 2));
    CORVESTA_TRY(opt(kRuntime0, runtime_[0]));
    CORVESTA_TRY(opt(kRuntime1, runtime_[1]));
    CORVESTA_TRY(w.count("closure construction parent semantic digests", 2));
    for (const Sha256Digest& d : semantic_) CORVESTA_TRY(w.put_bytes(d));
    CORVESTA_TRY(w.count("closure construction parent color digests", 2));
    for (const Sha256Digest& d : color_) CORVESTA_TRY(w.put_bytes(d));
    // In the stored form the same block comes after the parents' colour digests. Exactly one of
    // the two calls runs for each row.
    if (!digest) CORVESTA_TRY(permutations());
    CORVESTA_TRY(w.put(witness_term_));
    CORVESTA_TRY(w.put_bytes(witness_digest_));
    CORVESTA_TRY(opt(kThreeLine, three_line_));
    // The count goes first and bounds the loop, so entries of `pairing_` past `pairing_count_`
    // never reach the output.
    CORVESTA_TRY(w.count("closure pairing certificates", pairing_count_));
    for (std::uint8_t k = 0; k < pairing_count_; ++k) CORVESTA_TRY(w.put(pairing_[k]));
    CORVESTA_TRY(opt(kReflection, reflection_));
    CORVESTA_TRY(ExactFactorValue::write(w, factor_));
    return w.put(multiplicity_);
}

template <class W>
Status ClosureProofContribution::write(W& w) const {
    // When `wide_` is set the row is held as a full record, and that record is written; the packed
    // members are used only when it is not.
    if (wide_) return write_record(w, *wide_);
    return put_fields(w, false);
}

template <class W>
Status ClosureProofContribution::absorb(W& w) const {
    // Makes the same choice as write(), so the form a row is held in does not alter which fields
    // are digested. The wide path takes its order from `digest_order`, the compact one from the
    // flag.
    if (wide_) return absorb_record(w, *wide_);
    return put_fields(w, true);
}

template <>
struct FixedRecord<ClosureProofGroupFields> {
    using G = ClosureProofGroupFields;
    // The start and count are taken here as plain numbers; whether the range lies within the
    // contributions is not a question this layout answers.
    static constexpr std::tuple fields{
        Le<&G::id>{"closure proof group ID"},
        Absent<&G::runtime_term>{"closure proof group runtime term"},
        Absent<&G::direct_row>{"closure proof group direct row"},
        Le<&G::contribution_start>{"closure proof group contribution start"},
        Le<&G::contribution_count>{"closure proof group contribution count"},
        ExactFactor<&G::summed_factor>{"closure proof group summed factor"},
        Digest<&G::component_factor_digest>{"closure proof group component-factor digest"},
        Digest<&G::candidate_selector_digest>{"closure proof group candidate-selector digest"},
        Digest<&G::selector_domain_digest>{"closure proof group selector-domain digest"},
    };
};

template <>
struct FixedRecord<ReflectionCertificate> {
    using R = ReflectionCertificate;
    // The certificate serves as its own record, with no separate fields struct. Its fixed-point
    // flag takes four bytes when stored and one when digested.
    static constexpr std::tuple fields{
        Le<&R::id>{"reflection certificate ID"},
        Digest<&R::orbit_identity>{"reflection orbit identity"},
        Digest<&R::reciprocal_identity>{"reflection reciprocal identity"},
        Seq<&R::source_permutation, LeValue<std::uint32_t>>{"reflection source permutation"},
        ExactFactor<&R::exact_phase>{"reflection exact phase"},
        FlagU32<&R::fixed_point>{"reflection fixed-point flag"},
        Le<&R::orbit_size>{"reflection orbit size"},
        Le<&R::proof_algorithm>{"reflection proof algorithm"},
        Digest<&R::proof_digest>{"reflection proof digest"},
    };
};

template <>
struct FixedRecord<ThreeLineTraversalFields> {
    using F = ThreeLineTraversalFields;
    // The part of a three-line certificate without its ID and proof digest, which the record below
    // wraps around it. The inner braces of the kind field fill its base class, which holds the
    // label.
    static constexpr std::tuple fields{
        Le<&F::sector>{"three-line traversal sector"},
        TraversalKindField{{"three-line traversal kind"}},
        Le<&F::sink_block>{"three-line traversal sink block"},
        Seq<&F::reference_block_order, LeValue<std::uint32_t>>{"three-line reference block order"},
        Seq<&F::witness_block_order, LeValue<std::uint32_t>>{"three-line witness block order"},
        Seq<&F::block_permutation, LeValue<std::uint32_t>>{"three-line block permutation"},
        Seq<&F::reference_source_order, LeValue<std::uint32_t>>{"three-line reference source order"},
        Seq<&F::witness_source_order, LeValue<std::uint32_t>>{"three-line witness source order"},
        Seq<&F::source_position_permutation, LeValue<std::uint32_t>>{"three-line source-position permutation"},
        Le<&F::closure_anchor_source_slot>{"three-line closure anchor source slot"},
        Le<&F::pairing_rule>{"three-line pairing rule"},
    };
};

template <>
struct FixedRecord<ThreeLineTraversalCertificate> {
    using T = ThreeLineTraversalCertificate;
    // The traversal's fields are laid out in place between the ID and the proof digest, by way of
    // the record above.
    static constexpr std::tuple fields{
        Le<&T::id>{"three-line traversal certificate ID"},
        Nested<&T::fields>{"three-line traversal"},
        Digest<&T::proof_digest>{"three-line traversal proof digest"},
    };
};

// One proof table: the record its rows are stored and digested as, and how a
// row is made again from a decoded record (through its checking `create`).
// Rows vary in size, so a count is not bounded by a row width (0).
template <class Row, class Record>
struct ProofTable {
    static constexpr std::size_t width = 0;
    // The fewest bytes a row can take; read_rows() divides by it, which is why zero is refused at
    // compile time.
    static constexpr std::size_t min_width = record_min_width<Record>();
    static_assert(min_width > 0);

    // Returns a reference into the row, so the row must outlive its use. A row type that is its
    // own record is returned as it is; others give it through fields().
    [[nodiscard]] static const Record& record_of(const Row& row) {
        if constexpr (std::is_same_v<Row, Record>) return row;
        else return row.fields();
    }
    template <class W>
    Status write(W& w, const Row& row) const {
        // A contribution may be held compact and so have no full record to refer to; it is sent to
        // its own write(), which knows both forms.
        if constexpr (std::is_same_v<Row, ClosureProofContribution>) return row.write(w);
        else return write_record(w, record_of(row));
    }
    template <class W>
    Status absorb(W& w, const Row& row) const {
        // The same split as in write(); ClosureProofContribution::absorb then puts the lists in
        // the digest's order.
        if constexpr (std::is_same_v<Row, ClosureProofContribution>) return row.absorb(w);
        else return absorb_record(w, record_of(row));
    }
    // Reserves no more than the rest of the payload could hold at the
    // smallest row.
    Status read_rows(ByteCursor& c, std::size_t n, std::vector<Row>& rows) const {
        // `n` comes from the caller and may be far too large. With 1000 bytes left and a smallest
        // row of 100, a count of four billion still reserves room for only 10 rows; the loop then
        // fails when the bytes run out.
        rows.reserve(std::min(n, c.remaining() / min_width));
        for (std::size_t i = 0; i < n; ++i) {
            Record record;
            // Two stages can refuse a row: decoding checks its layout, and create() checks the
            // decoded fields. Either one ends the read at once, with the rows already accepted
            // left in `rows`.
            CORVESTA_TRY(read_record(c, record));
            rows.push_back(CORVESTA_TRY(Row::create(std::move(record))));
        }
        return {};
    }
};

// The four proof tables in stored and digested order: f(label, rows, table)
// for each, as `visit_row_tables` of the direct plan.  The rows are vectors
// or spans of the four row types, const or not.
template <class Contributions, class Groups, class Reflections, class ThreeLines, class F>
Status visit_proof_tables(Contributions& contributions, Groups& groups, Reflections& reflections,
                          ThreeLines& three_lines, F&& f) {
    // The order of these calls is part of both formats, and so are the tables' places relative to
    // each other. The first call that fails ends the visit, and the later tables are not touched.
    CORVESTA_TRY(f("closure proof contributions", contributions,
                   ProofTable<ClosureProofContribution, ClosureProofContributionFields>{}));
    CORVESTA_TRY(f("closure proof groups", groups, ProofTable<ClosureProofGroup, ClosureProofGroupFields>{}));
    CORVESTA_TRY(f("reflection certificates", reflections, ProofTable<ReflectionCertificate, ReflectionCertificate>{}));
    CORVESTA_TRY(f("three-line traversal certificates", three_lines,
                   ProofTable<ThreeLineTraversalCertificate, ThreeLineTraversalCertificate>{}));
    return {};
}

}  // namespace corvesta
