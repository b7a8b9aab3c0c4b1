// Diagnostic forms of the physics records (core/foundations/diagnostics.hpp):
// one-line renderings such as
//     Coverage { helicities: "complete", color: "complete", color_kind: "physical-lc-flows", structural_zero_helicity_count: 10 }
// with the type, field and variant names of the foundations vocabulary;
// enumerations print their variant names (ParticleRole Initial, not the
// JSON spelling "initial"). Extension values print as JSON values do in the
// reference's diagnostics: Null, Bool(true), Number(1), String("x"),
// Array [..], Object {"k": ..}.
#pragma once

#include "core/foundations/diagnostics.hpp"
#include "core/physics/records.hpp"

namespace corvesta::physics {

void write_diagnostic(DiagnosticWriter& w, ColorAccuracy v);
void write_diagnostic(DiagnosticWriter& w, ParticleRole v);
void write_diagnostic(DiagnosticWriter& w, ParameterKind v);
void write_diagnostic(DiagnosticWriter& w, ReductionKind v);
void write_diagnostic(DiagnosticWriter& w, const Coverage& v);
void write_diagnostic(DiagnosticWriter& w, const ExternalParticle& v);
void write_diagnostic(DiagnosticWriter& w, const Helicity& v);
void write_diagnostic(DiagnosticWriter& w, const LcColorFlow& v);
void write_diagnostic(DiagnosticWriter& w, const ContractedColor& v);
void write_diagnostic(DiagnosticWriter& w, const ColorComponent& v);
void write_diagnostic(DiagnosticWriter& w, const ReductionGroup& v);
void write_diagnostic(DiagnosticWriter& w, const Reduction& v);
void write_diagnostic(DiagnosticWriter& w, const ModelParameter& v);
void write_diagnostic(DiagnosticWriter& w, const SelectorCapabilities& v);
void write_diagnostic(DiagnosticWriter& w, const ProcessPhysics& v);

}  // namespace corvesta::physics
