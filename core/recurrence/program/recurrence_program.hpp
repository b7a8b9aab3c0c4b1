// The recursion program: the builder's only output, a fully numbered,
// read-only description of the recursion that direct lowering trusts: the
// currents and how each is made from its parents, one finalization per
// non-source current, the replay targets and resolved helicities of the
// public axes, the amplitude destinations with their runtime closure terms,
// and the closure proofs. `validate_recurrence_program` is the gate every
// assembled program passes before anyone sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/closure_proof/closure_proof.hpp"
#include "core/recurrence/color/color.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/program/recurrence_key.hpp"
#include "core/recurrence/template/process_authentication.hpp"

namespace corvesta::recurrence {

using Ancestry = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The display text of a strategy in messages.
[[nodiscard]] std::string_view recurrence_strategy_text(std::uint32_t strategy) noexcept;

struct ProgramContribution {
    ParentIds parents;  // program current IDs
    // The row of the program's `contribution_factors` holding the exact
    // factor: millions of contributions share a few hundred distinct ones.
    std::uint32_t factor = 0;
    // The semantic contribution: transition, parent columns, result state,
    // and what it records of the transition: field1 its quantum-flow
    // template, field2 its output-projection string, field3 its colour
    // contraction, witness the ordinal of the colour witness that formed the
    // result, coupling the row of the program's `coupling_digests` holding
    // the quantum flow's semantic digest (the runtime coupling). The parents'
    // momenta are rows of the program's `parent_momenta` table: a big program
    // has millions of contributions and a few hundred momenta and digests.
    std::uint32_t transition = 0;
    ParentIds parent_states;
    ParentIds parent_momenta;
    std::uint32_t result_state = 0;
    std::uint32_t field1 = 0, field2 = 0, field3 = 0, witness = 0;
    std::uint32_t coupling = 0;
    std::uint32_t id = 0;
    std::uint32_t result = 0;
};

// A source current's runtime dispatch binding is its key's binding: kind 2
// under all-flow-union, with its variants and, through
// `runtime_source_choices`, the choices a resolved helicity picks from; its
// support is its one source slot and its key's helicity value its spin
// (kDynamicSourceSpin when helicity-parametric).
struct ProgramCurrent {
    BoxedOptional<ExactComplexRational> source_factor;
    std::uint64_t contribution_offset = 0, contribution_count = 0;
    RecurrenceKey key;
    std::optional<std::uint32_t> finalization;
    std::uint32_t id = 0;
};

struct ProgramFinalization {
    ExactComplexRational factor = ExactComplexRational::one();
    std::uint32_t id = 0, current = 0;
    std::optional<std::uint32_t> propagator;  // the applied propagator template
};

struct RecurrenceReplayTarget {
    std::vector<std::uint32_t> source_permutation;
    std::vector<std::int32_t> momentum_signs;
    ExactComplexRational phase = ExactComplexRational::one();
    std::uint32_t id = 0, materialized_sector = 0, physical_sector = 0;
};

struct ResolvedHelicity {
    Ancestry source_states;  // slot k at position k
    std::vector<std::int32_t> public_values;
    std::uint32_t id = 0;
};

struct AmplitudeDestination {
    std::optional<std::uint32_t> resolved_helicity;
    std::uint64_t closure_offset = 0, closure_count = 0;
    std::uint32_t id = 0, physical_sector = 0;
};

struct RuntimeClosureTerm {
    ExactComplexRational factor;
    std::vector<std::uint32_t> parents;  // program current IDs, evaluation order
    std::uint32_t id = 0, destination = 0, closure_template = 0;
    std::optional<std::uint32_t> quantum_flow;
};

struct RecurrenceProgram {
    std::optional<std::vector<std::uint8_t>> color_projection_certificate;
    std::vector<LcColorForest> color_states;
    std::vector<ProgramCurrent> currents;
    std::vector<ProgramContribution> contributions;
    std::vector<ExactComplexRational> contribution_factors;  // distinct, in order of first use
    std::vector<std::vector<MomentumTerm>> parent_momenta;  // distinct, in order of first use
    std::vector<Sha256Digest> coupling_digests;              // distinct, in order of first use
    std::vector<ProgramFinalization> finalizations;
    std::vector<RecurrenceReplayTarget> replay_targets;
    std::vector<ResolvedHelicity> resolved_helicities;
    std::vector<AmplitudeDestination> destinations;
    std::vector<RuntimeClosureTerm> closure_terms;
    std::uint64_t retained_public_helicity_count = 0;
    std::optional<ClosureTargetDomainCertificate> closure_target_domain;
    ClosureProof proofs;
    std::uint32_t physical_sector_count = 0;
    std::uint32_t strategy = 0;
};

// The exact factor of a contribution of the program. InvalidArgument
// "recurrence contribution {id} exact factor {row} is absent".
[[nodiscard]] Result<ExactComplexRational> contribution_factor(const RecurrenceProgram& program,
                                                               const ProgramContribution& contribution);

// The runtime coupling digest of a contribution of the program.
// InvalidArgument "recurrence contribution {id} coupling digest {row} is absent".
[[nodiscard]] Result<Sha256Digest> contribution_coupling_digest(const RecurrenceProgram& program,
                                                                const ProgramContribution& contribution);

// The merged helicity ancestry of a closure term's parents.
[[nodiscard]] Result<Ancestry> check_closure_parent_ancestries(std::span<const std::uint32_t> parents,
                                                               std::span<const ProgramCurrent> currents);

// How much of a program's closure proofs validation derives again: their
// rows and semantic digest too (`Full`), or, for proofs that
// `ClosureProof::create` made from these very rows a moment before (the
// finalization's own program), only their binding to the program. At
// g g -> 5 g the digest alone is a candidate digest and a row digest for
// each of 92 thousand proof contributions.
enum class ClosureProofRecheck : std::uint8_t { Full, BindingOnly };

// Table sizes, dense IDs, references, packed ranges, the strategy's rules,
// nonzero factors, closure ancestries and the closure proofs.
[[nodiscard]] Status validate_recurrence_program(const RecurrenceProgram& program,
                                                 ClosureProofRecheck proofs = ClosureProofRecheck::Full);

// Attaches the target-domain certificate of a contracted-colour program; no
// structural-zero sector may carry an amplitude destination.
[[nodiscard]] Status attach_closure_target_domain_certificate(RecurrenceProgram& program,
                                                              ClosureTargetDomainCertificate certificate);

}  // namespace corvesta::recurrence
