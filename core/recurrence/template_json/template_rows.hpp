// The row converters of the semantic catalogue's conversion into the
// template input, one per record table but the colour contractions and
// runtime-helicity contracts (whose passes write several tables). Each turns one
// record into one row of its template-input table, a row type that follows
// from the table's one description in template_table_views.hpp, every text,
// digest, factor and list becoming an id in a shared catalogue or the row of
// another record; the first text, word or reference that does not resolve
// stops the conversion. Rules tying columns together are left to the
// template-input reader, which reads the finished tables.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/foundations/particle_orientation.hpp"
#include "core/foundations/particle_statistics.hpp"
#include "core/recurrence/input/recurrence_tables.hpp"
#include "core/recurrence/template/output_factor_source.hpp"
#include "core/recurrence/template_json/conversion_helpers.hpp"

namespace corvesta::recurrence {

// Coupling-order lists by name bytes, then power, a prefix first.
struct CouplingOrderListOrder {
    bool operator()(const std::vector<CouplingOrder>& a, const std::vector<CouplingOrder>& b) const noexcept;
};
using QuantumNumberFlowCatalog = std::map<std::vector<QuantumNumberFlow>, std::uint32_t>;
using CouplingOrderSetCatalog = std::map<std::vector<CouplingOrder>, std::uint32_t, CouplingOrderListOrder>;

// The shared catalogues the converters read: each entry's id is its rank.
struct TemplateInputCatalogues {
    NameCatalog strings;
    DigestCatalog digests;
    ExactFactorCatalog exact_factors;
    I32SequenceCatalog flavour_flows;
    QuantumNumberFlowCatalog quantum_number_flows;
    CouplingOrderSetCatalog coupling_order_sets;
    U32SequenceCatalog u32_sequences;
    I32SequenceCatalog i32_sequences;
};

// "{label} is absent from its canonical catalog" for a list the catalogue
// lacks; the pairs are taken as written, in order.
[[nodiscard]] Result<std::uint32_t> lookup_quantum_number_flow_id(const QuantumNumberFlowCatalog& catalog,
                                                                  std::span<const TextPairJson> pairs,
                                                                  std::string_view label);
[[nodiscard]] Result<std::uint32_t> lookup_coupling_order_set_id(const CouplingOrderSetCatalog& catalog,
                                                                 std::span<const CouplingOrderJson> orders,
                                                                 std::string_view label);

inline constexpr std::pair<std::string_view, std::uint8_t> kParameterKinds[] = {
    {"external", std::to_underlying(TemplateParameterKind::External)},
    {"derived", std::to_underlying(TemplateParameterKind::Derived)},
    {"constant", std::to_underlying(TemplateParameterKind::Constant)}};
inline constexpr std::pair<std::string_view, std::uint8_t> kParameterValueTypes[] = {
    {"real", std::to_underlying(TemplateParameterValueType::Real)},
    {"complex", std::to_underlying(TemplateParameterValueType::Complex)}};
inline constexpr std::pair<std::string_view, std::uint8_t> kCurrentOrientations[] = {
    {"particle", std::to_underlying(ParticleOrientation::Particle)},
    {"antiparticle", std::to_underlying(ParticleOrientation::Antiparticle)},
    {"self-conjugate", std::to_underlying(ParticleOrientation::SelfConjugate)}};
inline constexpr std::pair<std::string_view, std::uint8_t> kParticleStatistics[] = {
    {"boson", std::to_underlying(ParticleStatistics::Boson)},
    {"fermion", std::to_underlying(ParticleStatistics::Fermion)}};
inline constexpr std::pair<std::string_view, std::uint8_t> kLcSeedOperations[] = {
    {"empty", std::to_underlying(LcSourceSeedOperation::Empty)},
    {"singleton", std::to_underlying(LcSourceSeedOperation::Singleton)}};
// The catalogue's words for the output-factor sources the template tables
// store.
inline constexpr std::pair<std::string_view, std::uint8_t> kOutputFactorSources[] = {
    {"none", std::to_underlying(OutputFactorSource::None)},
    {"coupling-real", std::to_underlying(OutputFactorSource::CouplingReal)},
    {"coupling-imag", std::to_underlying(OutputFactorSource::CouplingImaginary)}};
inline constexpr std::pair<std::string_view, std::uint8_t> kContactOrbitStages[] = {
    {"partial", std::to_underlying(ContactOrbitStage::Partial)},
    {"final", std::to_underlying(ContactOrbitStage::Final)}};
inline constexpr std::pair<std::string_view, std::uint8_t> kEvaluatorContractKinds[] = {
    {"source", std::to_underlying(EvaluatorContractKind::Source)},
    {"vertex", std::to_underlying(EvaluatorContractKind::Vertex)},
    {"propagator", std::to_underlying(EvaluatorContractKind::Propagator)},
    {"closure", std::to_underlying(EvaluatorContractKind::Closure)},
    {"model-parameter", std::to_underlying(EvaluatorContractKind::ModelParameter)}};
inline constexpr std::pair<std::string_view, std::uint8_t> kEvaluatorCallableKinds[] = {
    {"prepared-kernel", std::to_underlying(EvaluatorCallableKind::PreparedKernel)},
    {"corvesta-template", std::to_underlying(EvaluatorCallableKind::CorvestaTemplate)}};

// The rows of the record tables, from the tables' descriptions; the
// conversion writes them with template_table_of_rows.
using ParameterRow = ParametersColumns<RowValue>;
using CurrentStateRow = CurrentStatesColumns<RowValue>;
using PropagatorRow = PropagatorsColumns<RowValue>;
using SourceRow = SourcesColumns<RowValue>;
using QuantumFlowRow = QuantumFlowsColumns<RowValue>;
using TransitionRow = TransitionsColumns<RowValue>;
using ClosureRow = ClosuresColumns<RowValue>;
using SymmetryProofRow = SymmetryProofsColumns<RowValue>;
using ContactOrbitCertificateRow = ContactOrbitCertificatesColumns<RowValue>;
using ContactOrbitStepRow = ContactOrbitStepsColumns<RowValue>;
using EvaluatorBindingRow = EvaluatorBindingsColumns<RowValue>;
// The rows of the tables a pass or a shared catalogue writes.
using CatalogHeaderRow = CatalogHeaderColumns<RowValue>;
using ColorContractionRow = ColorContractionsColumns<RowValue>;
using LcColorTransitionWitnessRow = LcColorTransitionWitnessesColumns<RowValue>;
using ColorNcTermRow = ColorNcTermsColumns<RowValue>;
using RuntimeHelicityContractRow = RuntimeHelicityContractsColumns<RowValue>;
using RuntimeHelicityVariantRow = RuntimeHelicityVariantsColumns<RowValue>;
using RuntimeHelicityEmbeddingRow = RuntimeHelicityEmbeddingsColumns<RowValue>;
using RuntimeHelicityProjectionRow = RuntimeHelicityProjectionsColumns<RowValue>;
using CouplingOrderTermRow = CouplingOrderTermsColumns<RowValue>;
using QuantumNumberFlowTermRow = QuantumNumberFlowTermsColumns<RowValue>;
using TemplateIdRangeRow = TemplateIdRangeColumns<RowValue>;

// `position` is the record's index in its array; InvalidArgument on the
// first member that does not resolve.
[[nodiscard]] Result<ParameterRow> convert_parameter_row(const TemplateInputCatalogues& catalogs,
                                                         const TemplateIdentityIndexes& identities,
                                                         std::uint64_t position, const ParameterJson& record);
[[nodiscard]] Result<CurrentStateRow> convert_current_state_row(const TemplateInputCatalogues& catalogs,
                                                                const TemplateIdentityIndexes& identities,
                                                                std::uint64_t position, const CurrentStateJson& record);
[[nodiscard]] Result<PropagatorRow> convert_propagator_row(const TemplateInputCatalogues& catalogs,
                                                           const TemplateIdentityIndexes& identities,
                                                           std::uint64_t position, const PropagatorJson& record);
[[nodiscard]] Result<SourceRow> convert_source_row(const TemplateInputCatalogues& catalogs,
                                                   const TemplateIdentityIndexes& identities, std::uint64_t position,
                                                   const SourceJson& record);
[[nodiscard]] Result<QuantumFlowRow> convert_quantum_flow_row(const TemplateInputCatalogues& catalogs,
                                                              const TemplateIdentityIndexes& identities,
                                                              std::uint64_t position, const QuantumFlowJson& record);
[[nodiscard]] Result<TransitionRow> convert_transition_row(const TemplateInputCatalogues& catalogs,
                                                           const TemplateIdentityIndexes& identities,
                                                           std::uint64_t position, const TransitionJson& record);
[[nodiscard]] Result<ClosureRow> convert_closure_row(const TemplateInputCatalogues& catalogs,
                                                     const TemplateIdentityIndexes& identities, std::uint64_t position,
                                                     const ClosureJson& record);
[[nodiscard]] Result<SymmetryProofRow> convert_symmetry_proof_row(const TemplateInputCatalogues& catalogs,
                                                                  std::uint64_t position,
                                                                  const SymmetryProofJson& record);
[[nodiscard]] Result<ContactOrbitCertificateRow> convert_contact_orbit_certificate_row(
    const TemplateInputCatalogues& catalogs, std::uint64_t position, const ContactOrbitCertificateJson& record);
[[nodiscard]] Result<ContactOrbitStepRow> convert_contact_orbit_step_row(const TemplateInputCatalogues& catalogs,
                                                                         const TemplateIdentityIndexes& identities,
                                                                         std::uint64_t position,
                                                                         const ContactOrbitStepJson& record);
[[nodiscard]] Result<EvaluatorBindingRow> convert_evaluator_binding_row(const TemplateInputCatalogues& catalogs,
                                                                        const TemplateIdentityIndexes& identities,
                                                                        std::uint64_t position,
                                                                        const EvaluatorBindingJson& record);

}  // namespace corvesta::recurrence
