// The runtime-layout digest: the header's scalars and every row table, each
// led by its u64 count, then the closure-proof digest.  The fields and their
// digest order come from the records' descriptions
// (detail/plan_records_internal.hpp); reserved fields are never absorbed.
#include "core/recurrence/closure_proof/closure_proof.hpp"
#include "core/recurrence/direct_plan/detail/plan_records_internal.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

Result<Sha256Digest> compute_runtime_layout_digest(const DirectRecurrencePlanParts& p) {
    using namespace direct_plan_detail;
    SemanticDigestWriter w("pyvorantel-recurrence-runtime-layout-v2");
    // Hashing cannot fail: every Status below is good.
    (void)absorb_fields<HeaderScalars>(w, p);
    (void)visit_row_tables(p, [&](std::string_view, const auto& rows, const auto& kind) -> Status {
        w.u64(rows.size());
        for (const auto& row : rows) (void)kind.absorb(w, row);
        return {};
    });
    w.digest(p.closure_proof_semantic_completeness_digest);
    return w.finish();
}

}  // namespace corvesta
