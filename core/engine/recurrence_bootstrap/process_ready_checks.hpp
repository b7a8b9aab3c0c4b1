// The checks a runtime started from a bootstrap image runs on the tables the
// image stores, each with its own refusal, before it uses any of them: the
// recipe's capabilities, external roles, masses and normalization against
// the authenticated physics, and its source domains, public colour-flow
// mapping and resolved-helicity mapping against the freshly opened plan.
// A table the builder derived from the same artifact always passes; an
// image whose tables were edited (and resealed) is refused with the message
// naming the table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/engine/recurrence_bootstrap/image_body.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta::recurrence_bootstrap {

// The plan-free checks of a recipe, in this order:
//   Compatibility "process-ready recurrence has unsupported color accuracy {}"
//   Compatibility "process-ready recurrence must require exactly {}" (the
//     sorted list its accuracy, colour contraction and companion call for)
//   Integrity "process-ready recurrence external roles disagree with authenticated physics"
//   Integrity "process-ready recurrence {} entries are not canonical" ("particle mass",
//     then "particle mass name")
//   Integrity "process-ready particle mass references an absent runtime parameter"
//   Integrity "process-ready recurrence normalization is inconsistent"
[[nodiscard]] Status check_process_ready_recipe_metadata(const RecurrenceProcessReadyRecipeV1& recipe,
                                                         const physics::ProcessPhysics& physics);

// The stored source domains against the plan's sources (Integrity; the
// messages begin "process-ready source-domain count", "process-ready fixed
// source", "process-ready union source", "process-ready source domain {}"
// and "process-ready unused source domain {}").
[[nodiscard]] Status check_process_ready_source_domains(const ReadySourceDomains& stored,
                                                        const DirectRecurrencePlan& plan);

// The stored public colour-flow mapping and flow ids against the plan and
// the physics' colour components (Integrity; "process-ready contracted
// recurrence has an invalid public color axis" for a contracted plan, the
// messages beginning "process-ready recurrence flow" otherwise).
[[nodiscard]] Status check_process_ready_flow_mapping(const DirectRecurrencePlan& plan,
                                                      std::span<const std::uint32_t> mapping,
                                                      std::span<const std::string> flow_ids,
                                                      std::span<const physics::ColorComponent> components);

// The stored resolved-helicity mapping against the plan's public helicity
// vectors and the physics helicities (Integrity, but Artifact
// "public-helicity range overflows").
[[nodiscard]] Status check_process_ready_helicity_mapping(const DirectRecurrencePlan& plan,
                                                          std::span<const std::uint64_t> mapping,
                                                          std::span<const physics::Helicity> helicities);

}  // namespace corvesta::recurrence_bootstrap
