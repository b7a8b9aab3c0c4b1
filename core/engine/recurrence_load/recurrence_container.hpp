// Opening the shared recurrence runtime container
// "recurrence/schedules/{schedule digest}/recurrence-runtime.qelbin" for one
// process: every size, count, path and digest that "execution.json"
// declares is checked against the others, the payload inventory and the
// container's own index before the plan is decoded; the plan is then tied to
// the process through its binding payload, compacted for run time and its
// executor pack checked against it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/recurrence_load/process_binding.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

// Borrowed from the caller's parsed manifest for the duration of the call.
struct RecurrenceRuntimeContainerRequest {
    std::string_view process_id;
    std::string_view compiled_model_digest;
    std::string_view recurrence_template_catalog_digest;
    std::string_view prepared_kernel_pack_digest;
    std::string_view direct_template_catalog_digest;
    const RecurrenceRuntimeContainer* runtime_container = nullptr;
    const RecurrenceProcessBinding* process_binding = nullptr;
    const RecurrenceRuntimeContainerMember* plan_member = nullptr;
    const RecurrenceColorProjectionCertificate* color_projection_certificate = nullptr;  // optional
    const RecurrenceHelicityDispatchReference* helicity_dispatch = nullptr;              // optional
    bool helicity_selector_plan = false;
    // A primary all-flow-union plan with its resolved-helicity dispatch.
    bool union_dispatch = false;
};

struct ProcessBoundRecurrenceSchedule {
    DirectRecurrencePlan plan;  // bound to the process and compacted
    RecurrenceProcessExecutorPack executors;
};

// The record checks that need no file (contract, metadata, digest
// encodings, binding, remap, members, certificate, dispatch), in order.
[[nodiscard]] Status check_recurrence_container_records(const RecurrenceRuntimeContainerRequest& request);

// The executor pack against the bound, compacted plan and the identities of
// the manifest (prepared pack, direct-template catalogue) and of the root
// plan (its runtime-layout digest).
[[nodiscard]] Status check_recurrence_executor_packs(const RecurrenceProcessExecutorPack& pack,
                                                     const DirectRecurrencePlan& plan,
                                                     const Sha256Digest& prepared_kernel_pack_digest,
                                                     const Sha256Digest& direct_template_catalog_digest,
                                                     const Sha256Digest& root_runtime_layout_digest);

[[nodiscard]] Result<ProcessBoundRecurrenceSchedule> open_recurrence_runtime_container(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& process_root,
    const RecurrenceRuntimeContainerRequest& request);

}  // namespace corvesta
