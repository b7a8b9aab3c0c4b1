// The lowering bridge's side of numerical relation evidence: the native
// runtime-parameter schema that evidence must have probed, built from this
// lowering's own authenticated process and template catalogue, and the
// process facts (PDG codes, incoming legs, squared masses) the validation
// momenta are checked against.
#pragma once

#include "core/foundations/error.hpp"
#include "core/recurrence/input/recurrence_process.hpp"
#include "core/recurrence/relation/evidence_reader.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::python {

[[nodiscard]] Result<recurrence::NativeRuntimeParameterSchema> build_runtime_parameter_schema_v2(
    const recurrence::RecurrenceProcess& process, const recurrence::RecurrenceTemplateCatalog& catalog);

}  // namespace corvesta::python
