/*
 * Turns the authenticated parameter projection into a JSON schema with a digest, plus a parallel
 * list of exact default values, and gathers per-leg process facts beside it. Each projection row
 * is checked against the string and template tables before it is read, and its default is rounded
 * to binary64 once, so the JSON text and the exact value describe the same number. Leg masses are
 * looked up from the template sources and squared as exact rationals. The first failed check ends
 * the build with an error, so no partial schema is returned.
 */
#include "python/recurrence_numerical_evidence.hpp"

#include <fmt/format.h>

#include "core/foundations/diagnostics.hpp"
#include "core/foundations/utf8.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/input/json_fields.hpp"
#include "core/recurrence/input/recurrence_tables.hpp"
#include "core/recurrence/template/process_authentication.hpp"
#include "core/recurrence/template/template_input.hpp"

namespace corvesta::python {
namespace {

using recurrence::ExactBigRational;

ExactBigRational big(const ExactRational& r) {
    // The 128-bit parts travel through decimal text because mpz_class has no constructor for that
    // width. GMP expects rationals in lowest terms with a positive denominator, hence the
    // canonicalize: 6/4 becomes 3/2.
    ExactBigRational out(mpz_class(int128_decimal_text(r.numerator)), mpz_class(int128_decimal_text(r.denominator)));
    out.canonicalize();
    return out;
}

// The squared mass of each external leg: the real default of the mass
// parameter of its first source state's source template (0 without one).
Result<std::vector<ExactBigRational>> leg_mass_squared(
    const recurrence::RecurrenceBuilderTables& tables, const recurrence::RecurrenceTemplateCatalog& catalog,
    std::span<const recurrence::TemplateParameterSchemaEntry> params) {
    const auto sources = CORVESTA_TRY(recurrence::read_template_table<recurrence::SourcesTable>(catalog.input));
    const auto ids = sources.id;
    const auto masses = sources.mass_parameter_id;
    std::vector<ExactBigRational> out;
    for (const auto& leg : tables.external_legs) {
        // Only the first source state of a leg is read, so checking its start index is enough
        // here; the rest of the leg's range is not examined.
        if (leg.source_state_count == 0 || leg.source_state_start >= tables.source_states.size())
            return fail_invalid_argument("authenticated recurrence leg has no source state");
        const std::uint32_t source = tables.source_states[leg.source_state_start].source_template_id;
        std::uint32_t mass = recurrence::kMissingCatalogId;
        // The two columns are parallel, so the index that matches an id also selects its mass
        // parameter. A source id with no match leaves the sentinel in place, and the leg then
        // counts as massless.
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == source) mass = masses[i];
        ExactBigRational m2 = 0;
        if (mass != recurrence::kMissingCatalogId) {
            if (mass >= params.size() || !params[mass].default_value)
                return fail_invalid_argument("external source mass parameter has no authenticated default");
            // The imaginary part of the default is ignored. Squaring stays exact: a mass of 3/2
            // gives 9/4, with no rounding.
            const ExactBigRational m = big(params[mass].default_value->real);
            m2 = m * m;
        }
        out.push_back(std::move(m2));
    }
    return out;
}

}  // namespace

Result<recurrence::NativeRuntimeParameterSchema> build_runtime_parameter_schema_v2(
    const recurrence::RecurrenceProcess& process, const recurrence::RecurrenceTemplateCatalog& catalog) {
    using namespace recurrence;
    const std::vector<TemplateParameterSchemaEntry> templates = CORVESTA_TRY(template_parameter_schema(catalog));
    const RecurrenceBuilderTables& tables = process.input;
    NativeRuntimeParameterSchema out;
    json::Array parameters;
    for (std::size_t i = 0; i < tables.parameter_projection.size(); ++i) {
        const BuilderParameterProjectionRow& row = tables.parameter_projection[i];
        // Row i must hold slot i, which lets the position in out.parameters stand for the runtime
        // slot. Slots 0, 2 would fail at the second row.
        if (row.runtime_slot != i)
            return fail_invalid_argument("authenticated runtime parameter projection is not dense");
        if (row.runtime_name_string_id >= tables.string_ranges.size())
            return fail_invalid_argument("runtime-parameter name string range is absent");
        const TableRange& range = tables.string_ranges[row.runtime_name_string_id];
        const CheckedRange checked = CORVESTA_TRY(check_table_range(
            range.start, range.count, tables.string_bytes.size(), "runtime-parameter name string range"));
        const std::string_view name(reinterpret_cast<const char*>(tables.string_bytes.data()) + checked.start,
                                    static_cast<std::size_t>(checked.end - checked.start));
        if (!is_valid_utf8(name)) return fail_invalid_argument("runtime-parameter name is not UTF-8");
        if (row.parameter_template_id >= templates.size())
            return fail_invalid_argument("runtime-parameter projection references an absent template");
        const TemplateParameterSchemaEntry& t = templates[row.parameter_template_id];
        // A derived parameter keeps 0.0 and the derived policy, and its component is not
        // range-checked; the other kinds must supply a template default and replace both values
        // below.
        double default_value = 0.0;
        std::string_view policy = kDerivedParameterPolicy;
        if (t.kind != recurrence::TemplateParameterKind::Derived) {
            if (!t.default_value)
                return fail_invalid_argument("material runtime parameter has no authenticated template default");
            if (row.component > 1) return fail_invalid_argument("runtime-parameter component is not real or imaginary");
            const ExactRational& part = row.component == 0 ? t.default_value->real : t.default_value->imag;
            const std::optional<double> nearest = nearest_normal_binary64(big(part));
            if (!nearest) return fail_invalid_argument("authenticated runtime-parameter default is outside binary64");
            default_value = *nearest;
            policy = kMaterialParameterPolicy;
        }
        // Stores the rounded double as a rational, not the template's original fraction. A default
        // of 1/10 is kept as 3602879701896397/36028797018963968, the value that default_binary64
        // also encodes.
        out.parameters.push_back({CORVESTA_TRY(binary64_to_exact_rational(default_value)), policy});
        json::Object p;
        p.insert_or_assign("runtime_slot", json::Value(std::uint64_t{row.runtime_slot}));
        p.insert_or_assign("runtime_name", json::Value(name));
        p.insert_or_assign("parameter_template_id", json::Value(std::uint64_t{row.parameter_template_id}));
        // The missing-id sentinel is written as null, so a reader cannot mistake it for a real id.
        p.insert_or_assign("prepared_parameter_id", row.prepared_parameter_id == kMissingCatalogId
                                                        ? json::Value(nullptr)
                                                        : json::Value(std::uint64_t{row.prepared_parameter_id}));
        p.insert_or_assign("component", json::Value(std::uint64_t{row.component}));
        p.insert_or_assign("default_binary64", json::Value(binary64_hex_text(default_value)));
        p.insert_or_assign("probe_policy", json::Value(policy));
        parameters.push_back(json::Value(std::move(p)));
    }
    json::Object schema;
    schema.insert_or_assign("abi", json::Value("pyvorantel-recurrence-runtime-parameter-schema-v2"));
    schema.insert_or_assign("parameters", json::Value(std::move(parameters)));
    out.schema_json = json::Value(std::move(schema));
    // The digest covers the whole schema object, so a changed key, value or row order yields a
    // different schema identity. The process facts filled in below lie outside it.
    out.schema_sha256 =
        CORVESTA_TRY(canonical_json_sha256_hex(out.schema_json, "native recurrence runtime-parameter schema"));
    out.process.process_id = process.summary.process_id;
    for (const auto& leg : tables.external_legs) {
        out.process.external_pdg_codes.push_back(leg.physical_pdg);
        out.process.external_is_initial.push_back(leg.is_initial != 0);
    }
    // The squared masses follow external_legs order, as the PDG codes and initial flags do, so one
    // index addresses the same leg in the three vectors.
    out.process.external_mass_squared = CORVESTA_TRY(leg_mass_squared(tables, catalog, templates));
    return out;
}

}  // namespace corvesta::python
