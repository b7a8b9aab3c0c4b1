/*
 * Turns a finished direct plan into a record of hex digests, decimal factor texts and plain
 * tables, and offers two independent helpers beside it. The plan is consumed in a fixed order: its
 * layout digest is read while it is whole, the tables are moved out, and the remaining fields are
 * derived from them before the unwanted ones are emptied. The other two functions digest a list of
 * relation certificates and copy out the public helicity values of the resolved helicities,
 * refusing bad ranges.
 */
#include "core/recurrence/direct_lowering/exact_sections.hpp"

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/recurrence/input/recurrence_tables.hpp"

namespace corvesta::recurrence {
namespace {

// The order here is the order of the four texts in the record: 1/2 - 3i gives 1, 2, -3, 1.
std::array<Int128, 4> words(const ExactComplexRational& f) {
    return {f.real.numerator, f.real.denominator, f.imag.numerator, f.imag.denominator};
}

}  // namespace

RecurrenceExactSections build_recurrence_exact_sections(DirectRecurrencePlan plan, std::string process_id,
                                                        std::vector<DirectTemplateExecutor> executors) {
    RecurrenceExactSections s;
    s.process_id = std::move(process_id);
    s.executors = std::move(executors);
    // Has to be read before the next line, which consumes the plan.
    s.runtime_layout_digest = to_hex(plan.runtime_layout_digest());
    // p refers into s.tables, so each later read and each clearing through p acts on the returned
    // record.
    DirectRecurrencePlanParts& p = s.tables = std::move(plan).into_parts();
    s.strategy = std::string(recurrence_strategy_name(p.strategy));
    s.semantic_digest = to_hex(p.semantic_digest);
    switch (p.strategy) {
        case RecurrenceStrategy::TopologyReplay:
            for (const ReplayTarget& t : p.replay_targets) s.public_flow_ids.push_back(t.public_flow);
            break;
        case RecurrenceStrategy::AllFlowUnion:
            for (const AmplitudeDestination& d : p.amplitude_destinations) s.public_flow_ids.push_back(d.sector);
            break;
        // This strategy leaves public_flow_ids empty.
        case RecurrenceStrategy::ContractedColorUnion: break;
    }
    s.exact_factors.reserve(p.exact_factors.size());
    for (const ExactComplexRational& f : p.exact_factors) {
        const auto w = words(f);
        s.exact_factors.push_back({int128_decimal_text(w[0]), int128_decimal_text(w[1]), int128_decimal_text(w[2]),
                                   int128_decimal_text(w[3])});
    }
    // What the sections leave out goes now, not with them.
    p.selector_domains = {};
    p.selector_words = {};
    // Has to follow the loop above, which still reads these factors.
    p.exact_factors = {};
    p.closure_proof_contributions = {};
    p.closure_proof_groups = {};
    p.reflection_certificates = {};
    p.three_line_certificates = {};
    return s;
}

std::string relation_certificate_set_sha256(std::span<const RelationCertificate> certificates,
                                            const std::optional<std::string>& stored) {
    // A stored digest is returned as it stands; the certificates are then not looked at.
    if (stored) return *stored;
    HashingWriter h("pyvorantel-recurrence-relation-certificate-set-v1", TagOpening::TagAlone);
    // The count goes in ahead of the certificates. The digest depends on their order and on the
    // order of the fields below.
    h.put_le(std::uint64_t{certificates.size()});
    for (const RelationCertificate& c : certificates) {
        h.put_le(c.current_id);
        h.put_le(c.representative_id);
        absorb_exact_complex_rational(h, c.factor);
        h.put_text(c.current_term_vector_sha256);
        h.put_text(c.representative_term_vector_sha256);
        h.put_text(c.proof_sha256);
    }
    return to_hex(h.finish_hash());
}

Result<std::vector<std::vector<std::int32_t>>> collect_direct_resolved_helicity_ranges(
    const DirectRecurrencePlan& plan) {
    const DirectRecurrencePlanParts& p = plan.parts();
    std::vector<std::vector<std::int32_t>> out;
    out.reserve(p.resolved_helicities.size());
    for (std::size_t i = 0; i < p.resolved_helicities.size(); ++i) {
        const ResolvedHelicity& h = p.resolved_helicities[i];
        // Requiring the ID to equal the position lets callers index the result by helicity ID.
        if (h.id != i)
            return fail_invalid_argument(fmt::format("direct resolved helicity {} has non-canonical ID {}", i, h.id));
        const std::uint64_t start = h.public_value_start;
        const auto end = checked_add<std::uint64_t>(start, h.public_value_count);
        if (!end) return fail_invalid_argument("direct resolved-helicity range exceeds usize");
        // With 10 public values, start 8 and count 3 end at 11 and are refused, while start 10 and
        // count 0 give an empty list.
        if (*end > p.public_helicities.size())
            return fail_invalid_argument("direct resolved-helicity range is out of bounds");
        out.emplace_back(p.public_helicities.begin() + static_cast<std::ptrdiff_t>(start),
                         p.public_helicities.begin() + static_cast<std::ptrdiff_t>(*end));
    }
    return out;
}

}  // namespace corvesta::recurrence
