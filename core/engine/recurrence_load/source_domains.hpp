// The sources of a recurrence plan against the SourceIR templates and
// external legs of "execution.json": every source names a template and a
// leg that exist and agree, its crossed SourceIR semantics are derived, and
// the semantics are collected per dispatch domain into the table the
// prepared Direct-Arena catalogues are bound with.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "core/engine/recurrence_load/runtime_parameters.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/source_spin.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

struct SourceSemantics {
    std::optional<std::uint32_t> mass_slot;  // a prepared parameter id
    std::int32_t spin_state = 0;             // crossed
    std::int32_t helicity = 0;               // crossed
    std::int32_t chirality = 0;              // crossed
    std::uint8_t identity = 0;               // the identity's orientation, carried unchanged
    SourceSpinClass spin_class = SourceSpinClass::Scalar;
    friend bool operator==(const SourceSemantics&, const SourceSemantics&) = default;
};

// A fixed key is a source's spin state; a union key a (source row, runtime
// variant) pair. Fixed keys sort first, by signed value; union keys by row,
// then variant.
struct RecurrenceReadySourceKeyV1 {
    struct Union {
        std::uint32_t source_row = 0;
        std::uint32_t runtime_variant = 0;
        friend auto operator<=>(const Union&, const Union&) = default;
    };
    std::variant<std::int32_t, Union> key;
    friend auto operator<=>(const RecurrenceReadySourceKeyV1&, const RecurrenceReadySourceKeyV1&) = default;
};

struct ReadySourceDomainEntry {
    RecurrenceReadySourceKeyV1 key;
    SourceSemantics semantics;
    friend bool operator==(const ReadySourceDomainEntry&, const ReadySourceDomainEntry&) = default;
};

// The most dispatch domains a plan may declare: the table holds one list per
// domain, and the count is a number of the plan, not a table it carries, so
// it is bounded before anything is sized from it.
inline constexpr std::uint32_t kMaxSourceDispatchDomains = std::uint32_t{1} << 20;

// One list per dispatch domain, in key order, no key twice.
using SourceDomainTable = std::vector<std::vector<ReadySourceDomainEntry>>;
using SourceDomainMaps = std::vector<std::map<RecurrenceReadySourceKeyV1, SourceSemantics>>;

[[nodiscard]] Result<SourceSemantics> derive_crossed_source_semantics(const RecurrenceSourceTemplate& source_template,
                                                                      std::int32_t leg_pdg, bool leg_is_initial,
                                                                      const RecurrenceExecutionManifest& manifest,
                                                                      const RuntimeParameterMap& parameters,
                                                                      std::uint32_t parameter_value_count);

[[nodiscard]] Status insert_source_dispatch_key(SourceDomainMaps& domains, std::uint32_t domain,
                                                const RecurrenceReadySourceKeyV1& key,
                                                const SourceSemantics& semantics);

[[nodiscard]] Result<SourceDomainTable> flatten_source_domains(const SourceDomainMaps& domains);

// Integrity "recurrence plan declares {} source dispatch domains, more than
// the {} a runtime holds" above kMaxSourceDispatchDomains.
[[nodiscard]] Result<SourceDomainTable> check_recurrence_source_ir(const DirectRecurrencePlan& plan,
                                                                   const RecurrenceExecutionManifest& manifest,
                                                                   const RuntimeParameterMap& parameters);

}  // namespace corvesta
