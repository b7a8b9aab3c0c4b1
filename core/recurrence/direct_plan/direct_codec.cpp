/*
 * Turns a finished plan into its byte form and back. Encoding pushes the header, the table counts
 * and the table bodies through one little-endian writer into a staging buffer in front of the
 * caller's sink; decoding moves a cursor over the same sequence. Both directions use the same
 * field lists and table visitors, so the order those give is the format. Decoded rows then pass
 * through ClosureProof::restore and DirectRecurrencePlan::from_parts before a caller receives a
 * plan.
 */
#include "core/recurrence/direct_plan/direct_codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/staged_output.hpp"
#include "core/recurrence/closure_proof/closure_proof_records.hpp"
#include "core/recurrence/direct_plan/detail/plan_records_internal.hpp"

namespace corvesta {

CorvestaError direct_plan_codec_error(std::string_view text) {
    return CorvestaError(CorvestaErrorKind::InvalidArgument, fmt::format("recurrence direct-plan codec: {}", text));
}

namespace {

using namespace direct_plan_detail;

// The stored sizes of the fixed rows are part of the format.
static_assert(record_width<DirectCurrent>() == 44);
static_assert(record_width<DirectSourceRow>() == 28);
static_assert(record_width<DirectContributionRow>() == 32);
// The struct's members add up to 4 + 2 + 4 x 4 = 22 bytes while the stored row takes 24, so a
// stored width can't be worked out by summing members.
static_assert(record_width<DirectFinalizationRow>() == 24);
static_assert(record_width<DirectClosureRow>() == 40);
static_assert(record_width<DirectRowGroup>() == 28);
static_assert(record_width<MomentumForm>() == 16);
static_assert(record_width<MomentumTerm>() == 8);
static_assert(record_width<SelectorDomain>() == 16);
static_assert(record_width<ReplayTarget>() == 44);
static_assert(record_width<AmplitudeDestination>() == 32);
static_assert(record_width<ResolvedHelicity>() == 44);
static_assert(record_width<SourceStateAssignment>() == 8);
static_assert(record_width<SourceDispatchVariant>() == 64);
static_assert(record_width<SourceEmbedding>() == 12);
static_assert(record_width<SourceProjection>() == 8);
static_assert(record_width<ResolvedSourceSelection>() == 8);
// decode_direct_plan uses a running table number as an unchecked index into an array of this size,
// so the two visitors together must pass no more tables than this.
static_assert(kRowTableCount + kProofTableCount == kDirectPlanTableCount);
// The header: magic, version, flags, the scalars, five digests with the
// runtime-layout digest among them, the candidate count.
static_assert(fields_width<HeaderOpening>() + fields_width<HeaderScalars>() + 32 + fields_width<HeaderProofSummary>() ==
              kDirectPlanHeaderSize);

// The smallest proof rows (every list empty) bound what a declared count may
// reserve.
static_assert(record_min_width<ClosureProofContributionFields>() == 232);
// With 188 bytes as the least a group can take, 376 remaining bytes hold at most two groups. A
// minimum set too high would refuse valid payloads.
static_assert(record_min_width<ClosureProofGroupFields>() == 188);
static_assert(record_min_width<ReflectionCertificate>() == 184);
static_assert(record_min_width<ThreeLineTraversalCertificate>() == 104);

// --------------------------------------------------------------------------
// Writer

// Stages the payload in front of the sink and counts it.
class PlanStream {
public:
    explicit PlanStream(DirectPlanSink& sink) : sink_(sink) {}

    Status write(std::span<const std::uint8_t> bytes) {
        return staged_.write(bytes, [this](std::span<const std::uint8_t> b) { return forward(b); });
    }
    // Has to follow the last write, as bytes may still sit in the staging buffer until then.
    Status flush() {
        return staged_.flush([this](std::span<const std::uint8_t> b) { return forward(b); });
    }
    [[nodiscard]] std::uint64_t length() const noexcept { return staged_.count(); }

private:
    Status forward(std::span<const std::uint8_t> bytes) {
        if (auto written = sink_.write(bytes); !written)
            return fail_serialization(
                fmt::format("could not stream recurrence direct-plan payload: {}", written.error().message));
        return {};
    }

    DirectPlanSink& sink_;
    // Declared ahead of staged_ because members are initialised in declaration order and staged_
    // is built over this buffer.
    std::array<std::uint8_t, 4096> staging_{};
    StagedOutput staged_{staging_, direct_plan_codec_error};
};

template <class W>
Status encode_tables(W& w, const DirectRecurrencePlanParts& p) {
    // Every count first, then every body.
    const auto write_count = [&](std::string_view label, const auto& rows, const auto&) {
        return w.count(label, rows.size());
    };
    const auto write_rows = [&](std::string_view, const auto& rows, const auto& kind) -> Status {
        for (const auto& row : rows) CORVESTA_TRY(kind.write(w, row));
        return {};
    };
    CORVESTA_TRY(visit_row_tables(p, write_count));
    CORVESTA_TRY(visit_plan_proof_tables(p, write_count));
    CORVESTA_TRY(visit_row_tables(p, write_rows));
    return visit_plan_proof_tables(p, write_rows);
}

}  // namespace

Result<std::uint64_t> encode_direct_plan(const DirectRecurrencePlan& plan, DirectPlanSink& sink) {
    // The flag is tested instead of the tables, since cleared tables would otherwise encode as
    // ordinary zero counts and the loss would go unnoticed here.
    if (!plan.has_closure_proof_rows())
        return fail(direct_plan_error("runtime-compacted plan cannot be serialized without closure-proof rows"));
    const DirectRecurrencePlanParts& p = plan.parts();
    PlanStream stream(sink);
    LittleEndianWriter w([&](std::span<const std::uint8_t> b) { return stream.write(b); }, direct_plan_codec_error);
    CORVESTA_TRY(write_fields<HeaderOpening>(w, p));
    CORVESTA_TRY(write_fields<HeaderScalars>(w, p));
    // This digest belongs to the plan and not to its parts, so it is written separately between
    // two field lists; the decoder reads it at the same place.
    CORVESTA_TRY(w.put_bytes(plan.runtime_layout_digest()));
    CORVESTA_TRY(write_fields<HeaderProofSummary>(w, p));
    CORVESTA_TRY(encode_tables(w, p));
    CORVESTA_TRY(stream.flush());
    return stream.length();
}

Result<std::vector<std::uint8_t>> encode_direct_plan_bytes(const DirectRecurrencePlan& plan) {
    DirectPlanVectorSink sink;
    CORVESTA_TRY(encode_direct_plan(plan, sink));
    return std::move(sink).take();
}

Result<DirectRecurrencePlan> decode_direct_plan(std::span<const std::uint8_t> payload) {
    ByteCursor c(payload, "recurrence direct plan", direct_plan_codec_error);
    DirectRecurrencePlanParts p;
    CORVESTA_TRY(read_fields<HeaderOpening>(c, p));
    CORVESTA_TRY(read_fields<HeaderScalars>(c, p));
    // Kept aside until the end, because the parts have no field for it and its counterpart exists
    // only once from_parts has computed one.
    const Sha256Digest stored_layout_digest = CORVESTA_TRY(read_nonzero_digest(c, "runtime-layout digest"));
    CORVESTA_TRY(read_fields<HeaderProofSummary>(c, p));

    // Each count is bounded when it is read, by the bytes that follow it.
    std::array<std::size_t, kDirectPlanTableCount> counts{};
    std::size_t table = 0;
    const auto read_count = [&](std::string_view label, auto&, const auto& kind) -> Status {
        const std::uint64_t declared = CORVESTA_TRY(c.read<std::uint64_t>(fmt::format("{} count", label)));
        counts[table++] = CORVESTA_TRY(c.table_count(declared, kind.width, label));
        return {};
    };
    CORVESTA_TRY(visit_row_tables(p, read_count));
    CORVESTA_TRY(visit_plan_proof_tables(p, read_count));
    // The bodies come in the order of the counts, so the numbering restarts; without the reset the
    // next lookup would be counts[27], past the end.
    table = 0;
    CORVESTA_TRY(visit_row_tables(p, [&](std::string_view, auto& rows, const auto& kind) -> Status {
        const std::size_t n = counts[table++];
        rows.reserve(n);
        for (std::size_t i = 0; i < n; ++i) CORVESTA_TRY(kind.read(c, rows.emplace_back()));
        return {};
    }));
    // Proof rows contain lists and vary in length, so the table's reader takes the count and fills
    // the rows itself.
    CORVESTA_TRY(visit_plan_proof_tables(
        p, [&](std::string_view, auto& rows, const auto& kind) { return kind.read_rows(c, counts[table++], rows); }));
    CORVESTA_TRY(c.finish());

    // The proof tables are moved out of p here, so p lacks them until the assignments below put
    // the restored ones back; from_parts must run after those.
    ClosureProof proof = CORVESTA_TRY(ClosureProof::restore(
        std::move(p.closure_proof_contributions), std::move(p.closure_proof_groups),
        std::move(p.reflection_certificates), std::move(p.three_line_certificates),
        ClosureCandidateDomainCertificate{p.closure_candidate_domain_digest, p.closure_candidate_domain_count},
        p.closure_proof_semantic_completeness_digest));
    p.closure_proof_contributions = std::move(proof.contributions);
    p.closure_proof_groups = std::move(proof.groups);
    p.reflection_certificates = std::move(proof.reflection_certificates);
    p.three_line_certificates = std::move(proof.three_line_certificates);
    p.closure_proof_semantic_completeness_digest = proof.semantic_digest;
    p.closure_candidate_domain_count = proof.candidate_domain.candidate_count;
    p.closure_candidate_domain_digest = proof.candidate_domain.digest;

    DirectRecurrencePlan plan = CORVESTA_TRY(DirectRecurrencePlan::from_parts(std::move(p)));
    // from_parts computes its digest from the decoded parts after setting missing initialisation
    // flags, so the stored value is compared with the plan as it will be returned.
    if (plan.runtime_layout_digest() != stored_layout_digest)
        return fail(direct_plan_codec_error("runtime-layout digest mismatch"));
    return plan;
}

}  // namespace corvesta
