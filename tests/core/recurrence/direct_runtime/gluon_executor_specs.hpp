// The executors of the fixture plans' gluon recursion, for the tests that
// bind them.
#pragma once

#include <vector>

#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"

namespace corvesta::test {

// Source 0 (helicities -1 and +1 by spin state), a colour-ordered
// three-gluon contribution of the given scale, the Feynman propagator and
// the vector closure.
inline std::vector<recurrence::direct_runtime::IntrinsicExecutorSpec> gluon_executor_specs(
    direct_arena::intrinsics::IntrinsicScale contribution_scale) {
    std::vector<recurrence::direct_runtime::IntrinsicExecutorSpec> s(4);
    s[0].role = DirectExecutorRole::Source;
    s[0].intrinsic_id = "corvesta.source-fill.gluon";
    s[0].sources = {{0, -1, 3, 0, -1, 0, {}}, {0, 1, 3, 0, 1, 0, {}}};
    s[1].role = DirectExecutorRole::Contribution;
    s[1].intrinsic_id = "corvesta.recurrence-intrinsic.color-ordered-three-vector.v1";
    s[1].scale = contribution_scale;
    s[2].role = DirectExecutorRole::Finalization;
    s[2].intrinsic_id = "corvesta.recurrence-intrinsic.vector-propagator-feynman.v1";
    s[3].role = DirectExecutorRole::Closure;
    s[3].intrinsic_id = "corvesta.closure-reduce.v1:vector";
    return s;
}

}  // namespace corvesta::test
