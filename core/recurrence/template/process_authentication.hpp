// Binding a recurrence process to the template catalogue it was generated
// against: the evaluator semantic templates of the catalogue (every template
// by kind and id, with its semantic digest and prepared-kernel ownership),
// and the authentication that proves process and catalogue belong together
// before the recursion is built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/input/recurrence_process.hpp"
#include "core/recurrence/template/template_catalog.hpp"
#include "core/recurrence/template/template_table_views.hpp"

namespace corvesta::recurrence {

enum class SemanticTemplateKind : std::uint8_t {
    Parameter = 0,
    CurrentState = 1,
    Source = 2,
    QuantumFlow = 3,
    ContactOrbitCertificate = 4,
    ContactOrbitStep = 5,
    Transition = 6,
    Propagator = 7,
    Closure = 8,
    ColorContraction = 9,
    SymmetryProof = 10,
};
[[nodiscard]] Result<SemanticTemplateKind> parse_semantic_template_kind(std::string_view text);

// Prepared-kernel ownership: none means "served by no prepared kernel".
using PreparedKernelOwnership = std::optional<std::uint32_t>;

struct EvaluatorSemanticTemplate {
    Sha256Digest semantic_digest{};
    std::optional<PreparedKernelOwnership> prepared_kernel;  // absent: no binding lists the template
};

struct EvaluatorSemanticTemplates {
    Sha256Digest compiled_model_digest{};
    Sha256Digest catalog_digest{};
    std::map<std::pair<SemanticTemplateKind, std::uint32_t>, EvaluatorSemanticTemplate> templates;
};

[[nodiscard]] Result<EvaluatorSemanticTemplates> build_evaluator_semantic_templates(
    const RecurrenceTemplateCatalog& catalog);

// The kind and exact default of every parameter, in parameter id order.
struct TemplateParameterSchemaEntry {
    TemplateParameterKind kind = TemplateParameterKind::External;
    std::optional<ExactComplexRational> default_value;
};
[[nodiscard]] Result<std::vector<TemplateParameterSchemaEntry>> template_parameter_schema(
    const RecurrenceTemplateCatalog& catalog);

// The exact component coefficients of every closure, in closure id order.
[[nodiscard]] Result<std::vector<std::vector<ExactComplexRational>>> template_closure_coefficients(
    const RecurrenceTemplateCatalog& catalog);

struct AuthenticatedRecurrenceProcess {
    RecurrenceProcess process;
    RecurrenceTemplateCatalog catalog;
};

[[nodiscard]] Result<AuthenticatedRecurrenceProcess> authenticate_recurrence_process(RecurrenceProcess process,
                                                                                     RecurrenceTemplateCatalog catalog);

struct ClosureTargetDomainCertificate {
    std::vector<std::uint32_t> structural_zero_sectors;
    Sha256Digest semantic_digest{};
    std::uint32_t physical_sector_count = 0;
    std::uint32_t resolved_helicity_count = 0;

    [[nodiscard]] static Result<ClosureTargetDomainCertificate> make(std::uint32_t physical_sector_count,
                                                                     std::uint32_t resolved_helicity_count,
                                                                     std::vector<std::uint32_t> structural_zero_sectors,
                                                                     const Sha256Digest& semantic_digest);
};

}  // namespace corvesta::recurrence
