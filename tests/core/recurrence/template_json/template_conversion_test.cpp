// The conversion of a whole semantic catalogue into the template input and
// through the template-input reader: the shared catalogues of an empty
// catalogue, a small catalogue the reader accepts, an edit that changes
// exactly its own column, and the refusals the conversion adds with their
// kinds and texts.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/recurrence/template_json/template_conversion.hpp"
#include "core/recurrence/template_json/template_passes.hpp"
#include "tests/core/recurrence/template_json/catalog_fixture.hpp"

namespace corvesta::recurrence {
namespace {

// A parameter, a current state and an identity propagator: the smallest
// catalogue the template-input reader accepts.
json::Value small_catalog() {
    // The rows come from the fixture with one row of every kind and go into the fixture without
    // rows, so tables outside the three named below stay empty.
    json::Value v = test::catalog_value(false);
    json::Value full = test::catalog_value(true);
    for (const char* t : {"parameters", "current_states", "propagators"})
        test::table_rows(v, t).push_back(test::table_rows(full, t)[0]);
    // The reference points at the row now held in v, so the edits below reach the returned
    // catalogue and leave full as it was.
    json::Object& p = *test::table_rows(v, "propagators")[0].as_object();
    p.insert_or_assign("applies_propagator", false);
    // The members stay in the row with an empty value instead of being removed. No evaluator
    // binding was copied, so a resolver key kept here would have no row to refer to.
    for (const char* m :
         {"evaluator_resolver_key", "numerator_expression_digest", "denominator_expression_digest", "gauge"})
        p.insert_or_assign(m, json::Value());
    return v;
}

// Gives write access to the first row inside the catalogue itself, so an edit needs no copying
// back. The table must already hold a row, and the reference is good only while that table is not
// cleared or regrown. An edit made through it needs a later test::seal before the catalogue is
// read.
json::Object& row(json::Value& catalog, std::string_view table) {
    return *test::table_rows(catalog, table)[0].as_object();
}

// Rebuilds the strings from the flat byte pool, in the order of their ranges. With starts {0, 3},
// counts {3, 2} and the bytes of "abcde" the result is "abc" and "de".
std::vector<std::string> strings_of(const RecurrenceTemplateInput& in) {
    const RecurrenceTable* ranges = in.table("string_ranges").value();
    const RecurrenceTable* bytes = in.table("string_bytes").value();
    // std::get throws when a column holds another element type, so reading the strings also pins
    // 64-bit ranges and a byte pool.
    const auto& start = std::get<std::vector<std::uint64_t>>(ranges->column("start").value()->values);
    const auto& count = std::get<std::vector<std::uint64_t>>(ranges->column("count").value()->values);
    const auto& pool = std::get<std::vector<std::uint8_t>>(bytes->column("value").value()->values);
    std::vector<std::string> out;
    // Only the length of start bounds the loop, so count must be just as long and each range must
    // end inside the pool.
    for (std::size_t i = 0; i < start.size(); ++i)
        out.emplace_back(pool.begin() + static_cast<std::ptrdiff_t>(start[i]),
                         pool.begin() + static_cast<std::ptrdiff_t>(start[i] + count[i]));
    return out;
}

// Reads row 0 of a header column. It works only for 32-bit columns, as std::get throws on any
// other element type.
std::uint32_t header_value(const RecurrenceTemplateInput& in, std::string_view column) {
    return std::get<std::vector<std::uint32_t>>(in.table("catalog_header").value()->column(column).value()->values)[0];
}

TEST(TemplateConversion, EmptyCatalogueHoldsOnlyTheHeaderValues) {
    json::Value v = test::catalog_value(false);
    test::seal(v);
    // The copy is taken after sealing, so the comparison further down covers the digests as well
    // as the rows.
    const json::Value kept = v;
    const auto converted = load_semantic_catalog_json(v);
    ASSERT_TRUE(converted) << converted.error().message;
    EXPECT_EQ(v, kept);  // the borrowed value is left as it was
    const RecurrenceTemplateInput& in = converted->input;
    EXPECT_EQ(in.tables.size(), template_table_inventory().size());
    // Comparing vectors checks the order too. The strings stand in ascending byte order: the last
    // two first differ after "template-", where "i" sorts before "v".
    EXPECT_EQ(strings_of(in), (std::vector<std::string>{
                                  "pyvorantel-canonical-json-v1", "pyvorantel-exact-complex-rational-v1",
                                  "pyvorantel-recurrence-template-input-v1", "pyvorantel-recurrence-template-v1"}));
    // The digest table has three rows even when no record exists, which is why the loop below
    // leaves it out.
    EXPECT_EQ(in.table("digest_catalog").value()->row_count, 3u);
    // Counting from 0, entry 3 of the strings above is "pyvorantel-recurrence-template-v1".
    EXPECT_EQ(header_value(in, "abi_string_id"), 3u);
    EXPECT_EQ(header_value(in, "schema_version"), 2u);
    // Walks the inventory instead of a fixed list, so a table added there later is also required
    // to be empty here unless one of the two skips names it.
    for (const auto& spec : template_table_inventory()) {
        if (spec.name.ends_with("_count") || spec.name == "catalog_header") continue;
        // These three hold the four strings and the three digests checked above, so they cannot be
        // empty.
        if (spec.name == "string_ranges" || spec.name == "string_bytes" || spec.name == "digest_catalog") continue;
        SCOPED_TRACE(std::string(spec.name));
        EXPECT_EQ(in.table(spec.name).value()->row_count, 0u);
    }
    EXPECT_EQ(converted->summary.parameter_count, 0u);
}

// Converts two catalogues that differ in one flag and compares the results column by column. A
// conversion that let the flag leak into another table, or lost it, would change the set of names
// collected below.
TEST(TemplateConversion, SmallCatalogueConvertsAndAnEditChangesOnlyItsColumn) {
    json::Value base = small_catalog();
    test::seal(base);
    const auto a = parse_semantic_catalog_json(base);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->summary.parameter_count, 1u);
    EXPECT_EQ(a->summary.current_state_count, 1u);
    EXPECT_EQ(a->summary.propagator_count, 1u);

    // Built afresh instead of copied from the sealed base, so the flag is the only difference
    // before the digests are computed.
    json::Value edited = small_catalog();
    row(edited, "parameters").insert_or_assign("mutable", true);
    test::seal(edited);  // both digests recomputed
    const auto b = parse_semantic_catalog_json(edited);
    ASSERT_TRUE(b) << b.error().message;

    // The row's and the catalogue's digests change with the edit; everything
    // else but the edited column stays.
    std::set<std::string> changed_tables, changed_parameter_columns;
    // Tables are matched by name but columns by position, so the equal column count must be
    // asserted before u->columns is indexed.
    for (const RecurrenceTable& t : a->input.tables) {
        const RecurrenceTable* u = b->input.table(t.name).value();
        ASSERT_EQ(t.columns.size(), u->columns.size());
        // The whole column is compared at once, so a different element type or length counts as a
        // change just as a different value does.
        for (std::size_t i = 0; i < t.columns.size(); ++i)
            if (t.columns[i].values != u->columns[i].values) {
                changed_tables.insert(t.name);
                if (t.name == "parameters") changed_parameter_columns.insert(t.columns[i].name);
            }
    }
    // Erasing a name that is not in the set does nothing, so these two tables may change or not
    // without affecting the result.
    changed_tables.erase("digest_catalog");
    changed_tables.erase("catalog_header");
    // Equality fails on a missing name as well as on an extra one. It also shows that the string
    // tables are untouched, since the flag brings in no new text.
    EXPECT_EQ(changed_tables, (std::set<std::string>{"parameters"}));
    changed_parameter_columns.erase("semantic_digest_id");  // its rank among the digests may move
    EXPECT_EQ(changed_parameter_columns, (std::set<std::string>{"mutable"}));
    // The flag counts towards the catalogue digest but not towards the compiled model digest,
    // which must survive the edit.
    EXPECT_NE(a->input.catalog_digest, b->input.catalog_digest);
    EXPECT_EQ(a->input.compiled_model_digest, b->input.compiled_model_digest);
}

// One refusal: edit damages a fresh small catalogue before it is sealed, and kind and message must
// then match the error exactly. The name only labels a failure.
struct ConversionRefusal {
    const char* name;
    std::function<void(json::Value&)> edit;
    CorvestaErrorKind kind;
    const char* message;
};

// Each case makes one edit to an otherwise accepted catalogue. The last one empties the propagator
// table, which leaves the conversion no bad member to refuse, so the text expected there is the
// reader's own.
TEST(TemplateConversion, RefusalsKeepTheirKindAndText) {
    const CorvestaErrorKind invalid = CorvestaErrorKind::InvalidArgument;
    // This is 2/4 + 0i. Its value is a plain 1/2, but numerator and denominator share the factor
    // 2, so the form is refused and not the number.
    const json::Value half = test::parse_json(
        R"({"real_numerator":"2","real_denominator":"4","imag_numerator":"0","imag_denominator":"1"})");
    const ConversionRefusal cases[] = {
        {"enumeration word, case matters",
         [](json::Value& v) { row(v, "parameters").insert_or_assign("parameter_kind", std::string("External")); },
         invalid, "unsupported parameter kind \"External\""},
        {"orientation word",
         [](json::Value& v) { row(v, "current_states").insert_or_assign("orientation", std::string("Particle")); },
         invalid, "unsupported current orientation \"Particle\""},
        {"non-canonical exact factor",
         [&](json::Value& v) { row(v, "parameters").insert_or_assign("default_value", half); }, invalid,
         "exact complex rational components are not canonical reduced decimals"},
        {"dependency on a state, found while the catalogues are gathered",
         [](json::Value& v) {
             // Dependencies are looked up among the parameters only, so an id that belongs to
             // another kind of record counts as unknown.
             json::Array deps;
             deps.push_back(json::Value("state.g"));
             row(v, "parameters").insert_or_assign("dependency_parameter_ids", json::Value(std::move(deps)));
         },
         invalid, "unknown parameter dependency \"state.g\""},
        {"propagator of a parameter",
         [](json::Value& v) { row(v, "propagators").insert_or_assign("state_template_id", std::string("param.g")); },
         invalid, "unknown propagator state \"param.g\""},
        {"upper-case semantic digest",
         [](json::Value& v) {
             // The length of 64 and the hex digits are right, which leaves the letter case as the
             // only reason to refuse.
             row(v, "propagators").insert_or_assign("numerator_expression_digest", std::string(64, 'A'));
         },
         invalid, "propagator numerator digest must be a lowercase SHA-256 digest"},
        {"the reader's verdict, unchanged", [](json::Value& v) { test::table_rows(v, "propagators").clear(); }, invalid,
         "current state 0 has no active or identity propagator"},
    };
    for (const ConversionRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value v = small_catalog();
        c.edit(v);
        // Sealing has to follow the edit. Otherwise the digests would no longer match the content,
        // and the authentication asserted next would fail before the conversion is tried.
        test::seal(v);
        ASSERT_TRUE(authenticate_semantic_catalog_json(v));
        const auto r = parse_semantic_catalog_json(std::move(v));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
}

// Per record kind, the words it carries that become codes (an unknown word
// or the right word in another case) and the exact factors it carries (one
// not in lowest terms), on the catalogue of one row of every kind: the
// conversion refuses each with the label of its member, the factor in the
// first pass over the factors, before any row is converted.
TEST(TemplateConversion, WordsAndExactFactorsOfEveryRecordKind) {
    const json::Value half = test::parse_json(
        R"({"real_numerator":"2","real_denominator":"4","imag_numerator":"0","imag_denominator":"1"})");
    const std::string not_reduced = "exact complex rational components are not canonical reduced decimals";
    // The returned edit owns its key and value, because it is stored in a table of cases and runs
    // long after this call has returned.
    auto member = [](std::string_view key, json::Value value) {
        return [key = std::string(key), value](json::Object& row) { row.insert_or_assign(key, value); };
    };
    // Edits a member one level down. When the outer member is an array, its first element is
    // changed, so the array must not be empty; the outer member must exist in either case.
    auto nested = [](std::string_view outer, std::string_view key, json::Value value) {
        return [outer = std::string(outer), key = std::string(key), value](json::Object& row) {
            json::Value& inner = *row.find(outer);
            json::Object& o = inner.is_array() ? *inner.as_array()->at(0).as_object() : *inner.as_object();
            o.insert_or_assign(key, value);
        };
    };
    // Unlike ConversionRefusal, the edit receives the single row of the named table, so a case
    // cannot touch other tables.
    struct Case {
        std::string_view table;
        std::function<void(json::Object&)> edit;
        std::string message;
    };
    const Case cases[] = {
        {"parameters", member("parameter_kind", json::Value("External")), "unsupported parameter kind \"External\""},
        {"parameters", member("value_type", json::Value("rational")), "unsupported parameter value type \"rational\""},
        {"parameters", member("default_value", half), not_reduced},
        {"current_states", member("orientation", json::Value("Particle")),
         "unsupported current orientation \"Particle\""},
        {"current_states", member("statistics", json::Value("Fermion")), "unsupported particle statistics \"Fermion\""},
        {"sources", nested("lc_color_seed", "operation", json::Value("pair")),
         "unsupported LC source-seed operation \"pair\""},
        {"sources", nested("lc_color_seed", "component_kind", json::Value("")),
         "unsupported LC source-seed component kind \"\""},
        {"sources", nested("lc_color_seed", "component_role", json::Value("Active")),
         "unsupported LC source-seed component role \"Active\""},
        {"quantum_flows", member("exact_coupling", half), not_reduced},
        {"contact_orbit_certificates", member("reconstruction_factor", half), not_reduced},
        {"contact_orbit_steps", member("stage", json::Value("Final")), "unsupported contact-orbit stage \"Final\""},
        {"contact_orbit_steps", member("reconstruction_factor", half), not_reduced},
        {"transitions", member("output_factor_source", json::Value("coupling")),
         "unsupported transition output-factor source \"coupling\""},
        {"transitions", member("input_exchange_factor", half), not_reduced},
        {"closures", member("output_factor_source", json::Value("Coupling-real")),
         "unsupported closure output-factor source \"Coupling-real\""},
        {"closures", member("component_coefficients", json::Value(json::Array{half})), not_reduced},
        {"color_contractions", nested("transition_witnesses", "component_operation", json::Value("join")),
         "unsupported LC witness component operation \"join\""},
        {"color_contractions", nested("transition_witnesses", "result_component_kind", json::Value("Trace")),
         "unsupported LC witness component kind \"Trace\""},
        {"color_contractions", nested("transition_witnesses", "result_component_role", json::Value("")),
         "unsupported LC witness component role \"\""},
        {"color_contractions",
         member("nc_polynomial", json::Value(json::Array{json::Value(json::Array{json::Value(1), half})})),
         not_reduced},
        {"symmetry_proofs", member("exact_phase", half), not_reduced},
        {"runtime_helicity_contracts",
         [&](json::Object& row) {
             // Entry 1 is the factor that goes with the null component of the embedding. Spoiling
             // it shows that the check goes past the first factor and does not skip the entries
             // without a source.
             json::Object& v = *row.find("variants")->as_array()->at(0).as_object();
             v.find("embedding_factors")->as_array()->at(1) = half;
         },
         not_reduced},
        {"evaluator_bindings", member("contract_kind", json::Value("kernel")),
         "unsupported evaluator contract kind \"kernel\""},
        {"evaluator_bindings", member("callable_kind", json::Value("Prepared-kernel")),
         "unsupported evaluator callable kind \"Prepared-kernel\""},
    };
    // Collects the distinct tables the cases reach, so that dropping the last case of a record
    // kind fails the count after the loop.
    std::set<std::string_view> kinds;
    for (const Case& c : cases) {
        // Many cases share the text about unreduced factors, so the trace adds the table to tell
        // them apart.
        SCOPED_TRACE(c.message + " in " + std::string(c.table));
        kinds.insert(c.table);
        json::Value v = test::catalog_value(true);
        // Points the keys at the fixture's one binding, so that the edited member is the only
        // thing left to refuse. It runs before the edit, which therefore has the last word.
        for (const char* t : {"sources", "propagators", "closures"})
            row(v, t).insert_or_assign("evaluator_resolver_key", std::string("eval.vertex"));
        c.edit(row(v, c.table));
        test::seal(v);
        ASSERT_TRUE(authenticate_semantic_catalog_json(v));
        const auto r = parse_semantic_catalog_json(std::move(v));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message, c.message);
    }
    // Propagators carry neither a coded word nor an exact factor.
    EXPECT_EQ(kinds.size(), 12u);
}

// Returns a reference into the table, so the table must outlive it. T must be the exact element
// type of the column, or std::get throws.
template <class T>
const std::vector<T>& values(const RecurrenceTable& t, std::string_view column) {
    return std::get<std::vector<T>>(t.column(column).value()->values);
}

// The fixture's one row of every kind, its evaluator keys on its one
// binding: every reference resolves, so the passes can be run on it.
struct PassFixture {
    // Members are initialised in the order they are declared, and each stage reads the earlier
    // ones: the indexes need the catalogue, and the assembled catalogues need both. Reordering
    // them would read members that do not exist yet.
    SemanticCatalogJson catalog = [] {
        json::Value v = test::catalog_value(true);
        for (const char* t : {"sources", "propagators", "closures"})
            row(v, t).insert_or_assign("evaluator_resolver_key", std::string("eval.vertex"));
        test::seal(v);
        return read_semantic_catalog_json(std::move(v)).value();
    }();
    TemplateIdentityIndexes ids = build_template_identity_indexes(catalog).value();
    TemplateInputCatalogues k = assemble_template_input_catalogs(catalog, ids).value();
};

// Calls two passes directly on typed rows. The rows are changed after the catalogue was read, so
// nothing has to be sealed again and the conversion's other steps cannot refuse first.
TEST(TemplateConversion, ColourAndHelicityPassesLayOutChildRows) {
    const PassFixture f;
    // A second contraction without witnesses or Nc terms starts where the
    // first one's children end.
    std::vector<ColorContractionJson> contractions = {f.catalog.color_contractions[0], f.catalog.color_contractions[0]};
    // The first contraction keeps one witness and one Nc term, so the second starts at 1 with a
    // count of 0. A start of 0 would point it back at the first one's children.
    contractions[1].transition_witnesses.clear();
    contractions[1].nc_polynomial.clear();
    const auto colour = convert_color_contractions(f.k, contractions).value();
    ASSERT_EQ(colour.size(), 3u);
    EXPECT_EQ(values<std::uint64_t>(colour[0], "witness_start"), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(values<std::uint64_t>(colour[0], "witness_count"), (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(values<std::uint64_t>(colour[0], "nc_term_start"), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(colour[1].row_count, 1u);
    // Both port fields absent: the empty sequence for both port columns.
    const std::uint32_t empty = f.k.u32_sequences.at({});
    EXPECT_EQ(values<std::uint32_t>(colour[1], "input_port_pairing_sequence_id"), (std::vector<std::uint32_t>{empty}));
    EXPECT_EQ(values<std::uint32_t>(colour[1], "result_port_binding_sequence_id"), (std::vector<std::uint32_t>{empty}));
    // The two-entry permutation is stored as a single byte code per witness, not as a sequence id
    // like the port columns.
    EXPECT_EQ(values<std::uint8_t>(colour[1], "input_permutation"), (std::vector<std::uint8_t>{0}));

    const auto helicity = convert_runtime_helicity_contracts(f.k, f.ids, f.catalog.runtime_helicity_contracts).value();
    ASSERT_EQ(helicity.size(), 4u);
    // [0, null]: the null entry is the missing id, with its own factor.
    EXPECT_EQ(values<std::uint32_t>(helicity[2], "source_component"),
              (std::vector<std::uint32_t>{0, kMissingCatalogId}));
    EXPECT_EQ(values<std::uint32_t>(helicity[2], "full_component"), (std::vector<std::uint32_t>{0, 1}));
    // The count of 2 covers the null entry too and matches the two embedding rows checked above.
    EXPECT_EQ(values<std::uint32_t>(helicity[1], "embedding_count"), (std::vector<std::uint32_t>{2}));

    std::vector<ColorContractionJson> swapped = {f.catalog.color_contractions[0]};
    // Index 0 appears twice and 1 not at all, so this is no permutation of two inputs.
    swapped[0].transition_witnesses[0].input_permutation = {0, 0};
    const auto refused = convert_color_contractions(f.k, swapped);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "unsupported LC witness input permutation [0, 0]");
    // A valid swap replaces the bad permutation first, so that the capitalised word is all the
    // next call can refuse.
    swapped[0].transition_witnesses[0].input_permutation = {1, 0};
    swapped[0].transition_witnesses[0].component_operation = "Close";
    EXPECT_EQ(convert_color_contractions(f.k, swapped).error().message,
              "unsupported LC witness component operation \"Close\"");

    std::vector<RuntimeHelicityContractJson> unknown = f.catalog.runtime_helicity_contracts;
    // The id names a current state where a source is expected, so it must not resolve even though
    // another kind of record uses it.
    unknown[0].variants[0].source_template_id = "state.g";
    EXPECT_EQ(convert_runtime_helicity_contracts(f.k, f.ids, unknown).error().message,
              "unknown runtime-helicity source \"state.g\"");
}

}  // namespace
}  // namespace corvesta::recurrence
