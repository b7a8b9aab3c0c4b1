// The row converters of parameters, current states and propagators: the
// fixture's records become rows of catalogue ids, absent optionals the
// missing id, and every word, reference and text that does not resolve is
// refused with its own label, in the converter's order of steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/recurrence/template_json/template_rows.hpp"
#include "tests/core/recurrence/template_json/catalog_fixture.hpp"

namespace corvesta::recurrence {
namespace {

// The id a row holds where its record has no value. The tests use it both as an expected cell and,
// for the prepared parameter id, as an input that must act like an absent one.
constexpr std::uint32_t kMissing = kMissingCatalogId;

SemanticCatalogJson fixture_catalog() {
    json::Value value = test::catalog_value(true);
    test::seal(value);
    auto parsed = read_semantic_catalog_json(std::move(value));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
    return std::move(*parsed);
}

// Catalogues holding what the fixture's three records name, each id its rank.
struct Fixture {
    // Members initialise in declaration order: ids is built from catalog, so catalog has to stay
    // above it. The constructor body runs after both and can read the records' digests.
    SemanticCatalogJson catalog = fixture_catalog();
    TemplateIdentityIndexes ids = build_template_identity_indexes(catalog).value();
    TemplateInputCatalogues c;
    Fixture() {
        std::vector<std::string> texts = {"param.g", "g", "state.g",         "lorentz", "0",      "1",
                                          "2",       "3", "adjoint-segment", "prop.g",  "feynman"};
        // Ids are handed out in insertion order, so sorting first makes each id the text's rank:
        // "0" to "3" get 0 to 3, "adjoint-segment" 4, "feynman" 5, "g" 6, "lorentz" 7, "param.g"
        // 8, "prop.g" 9 and "state.g" 10.
        std::sort(texts.begin(), texts.end());
        for (const std::string& t : texts) c.strings.emplace(t, static_cast<std::uint32_t>(c.strings.size()));
        DigestSet digests;
        for (const std::string& t : {std::string(64, '1'), catalog.parameters[0].semantic_digest,
                                     catalog.current_states[0].semantic_digest, catalog.propagators[0].semantic_digest})
            EXPECT_TRUE(collect_catalog_digest(digests, t, "d"));
        // Ids follow the set's iteration order rather than the order of the list above, so the
        // expected rows look them up through d() instead of writing numbers.
        for (const Sha256Digest& d : digests) c.digests.emplace(d, static_cast<std::uint32_t>(c.digests.size()));
        // The one catalogued factor is 1/1 + (0/1)i. A canonical factor such as 1/2 therefore
        // parses but finds no id, which one of the refusal cases relies on.
        c.exact_factors.emplace(ExactComplexRational::parse_canonical(ExactFactorJson{"1", "1", "0", "1"}).value(), 0);
        // Id 0 is the empty sequence, needed by a record whose list has no members. Id 1 is the
        // four tensor labels in order, already translated to string ids, so it stores {0, 1, 2,
        // 3}.
        c.u32_sequences.emplace(std::vector<std::uint32_t>{}, 0);
        c.u32_sequences.emplace(std::vector<std::uint32_t>{s("0"), s("1"), s("2"), s("3")}, 1);
    }
    // at() throws for a text that was not catalogued, so a misspelt expectation stops the test
    // instead of comparing against a made-up id.
    std::uint32_t s(const std::string& text) const { return c.strings.at(text); }
    std::uint32_t d(const std::string& text) const { return lookup_digest_catalog_id(c.digests, text).value(); }
};

TEST(TemplateRowConverters, FixtureRecordsBecomeRowsOfIds) {
    const Fixture f;
    const ParameterRow p = convert_parameter_row(f.c, f.ids, 0, f.catalog.parameters[0]).value();
    // The expected row is filled by position. Its eleven cells match the eleven table columns
    // checked below, so adding or moving a member of ParameterRow means editing this list too.
    EXPECT_EQ(p, (ParameterRow{0, f.s("param.g"), f.s("g"), 0, 0, 0, 0, kMissing, 0, 0,
                               f.d(f.catalog.parameters[0].semantic_digest)}));

    const CurrentStateRow cs = convert_current_state_row(f.c, f.ids, 0, f.catalog.current_states[0]).value();
    // The 1 after "lorentz" is the id of the catalogued four-label sequence. The three missing ids
    // stand for optionals the fixture's state leaves out.
    EXPECT_EQ(cs, (CurrentStateRow{0, f.s("state.g"), 21, 21, f.s("g"), 2, 0, 8, f.s("lorentz"), 1, 4, 0,
                                   f.s("adjoint-segment"), kMissing, kMissing, kMissing,
                                   f.d(f.catalog.current_states[0].semantic_digest)}));

    // A propagator stripped of its optional members: each absent one must become the missing id,
    // not 0, because 0 is a valid id. The edited copy keeps its old semantic digest, and the
    // converter looks that up without objecting to the edits.
    PropagatorJson identity = f.catalog.propagators[0];
    identity.applies_propagator = false;
    identity.evaluator_resolver_key.reset();
    identity.numerator_expression_digest.reset();
    identity.denominator_expression_digest.reset();
    identity.gauge.reset();
    const PropagatorRow pr = convert_propagator_row(f.c, f.ids, 0, identity).value();
    EXPECT_EQ(pr, (PropagatorRow{0, f.s("prop.g"), 0, 0, kMissing, kMissing, kMissing, kMissing, kMissing, kMissing,
                                 kMissing, f.d(identity.semantic_digest)}));

    // Absent and u32::MAX prepared ids give the same row; the table keeps the
    // rows' values column by column.
    ParameterJson prepared = f.catalog.parameters[0];
    // Here the optional is present but holds the missing id itself; the copy below has no value at
    // all. Both must convert to equal rows.
    prepared.prepared_parameter_id = kMissing;
    prepared.parameter_kind = "constant";
    ParameterJson bare = prepared;
    bare.prepared_parameter_id.reset();
    const ParameterRow a = convert_parameter_row(f.c, f.ids, 1, prepared).value();
    EXPECT_EQ(a, convert_parameter_row(f.c, f.ids, 1, bare).value());
    EXPECT_EQ(a.kind, 2);
    // Two rows with different kinds and prepared ids show that the table keeps row order inside
    // each column: p contributes the first value and a the second.
    const std::vector<ParameterRow> rows = {p, a};
    const RecurrenceTable table = template_table_of_rows(rows);
    EXPECT_EQ(table.row_count, 2u);
    EXPECT_EQ(table.columns.size(), 11u);
    EXPECT_EQ(std::get<std::vector<std::uint32_t>>(table.column("prepared_parameter_id").value()->values),
              (std::vector<std::uint32_t>{0, kMissing}));
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(table.column("kind").value()->values),
              (std::vector<std::uint8_t>{0, 2}));
}

// Drops the row and keeps the error unchanged, so that the three converters, which return
// different row types, fit the one signature in Refusal.
template <class T>
Status status_of(const Result<T>& r) {
    if (!r) return fail(r.error());
    return {};
}

struct Refusal {
    const char* name;
    // A std::function, because the stored closures capture their edit. The fixture arrives at call
    // time, so the table can be built before the fixture exists.
    std::function<Status(const Fixture&)> convert;
    const char* message;
};

TEST(TemplateRowConverters, UnresolvedMembersAreRefused) {
    // The edit is a plain function pointer, to which a lambda without captures converts. The
    // returned closure copies it and remains valid after this factory returns. Each call edits a
    // fresh copy of the record, so no case affects the next.
    const auto parameter = [](void (*edit)(ParameterJson&)) {
        return [edit](const Fixture& f) -> Status {
            ParameterJson r = f.catalog.parameters[0];
            edit(r);
            return status_of(convert_parameter_row(f.c, f.ids, 0, r));
        };
    };
    const auto state = [](void (*edit)(CurrentStateJson&)) {
        return [edit](const Fixture& f) -> Status {
            CurrentStateJson r = f.catalog.current_states[0];
            edit(r);
            return status_of(convert_current_state_row(f.c, f.ids, 0, r));
        };
    };
    const auto propagator = [](void (*edit)(PropagatorJson&)) {
        return [edit](const Fixture& f) -> Status {
            PropagatorJson r = f.catalog.propagators[0];
            // The baseline gets an evaluator key that resolves and loses its other cleared
            // optionals, so a refusal comes from the member the case breaks. The edit runs last
            // and can override this key, as the evaluator case does.
            r.evaluator_resolver_key = "eval.vertex";  // the fixture's one binding
            r.numerator_expression_digest.reset();
            r.denominator_expression_digest.reset();
            r.gauge.reset();
            edit(r);
            return status_of(convert_propagator_row(f.c, f.ids, 0, r));
        };
    };
    // Three kinds of failure are covered: a word outside its fixed vocabulary, a reference that
    // names no record of the required kind, and a value that is well formed but has no catalogue
    // id. Quotes inside a refused text appear escaped in the message.
    const Refusal cases[] = {
        {"word case matters", parameter([](ParameterJson& r) { r.parameter_kind = "External"; }),
         "unsupported parameter kind \"External\""},
        {"value type", parameter([](ParameterJson& r) { r.value_type = "imaginary"; }),
         "unsupported parameter value type \"imaginary\""},
        {"dependency names a state", parameter([](ParameterJson& r) { r.dependency_parameter_ids = {"state.g"}; }),
         "unknown parameter dependency \"state.g\""},
        {"dependency list not catalogued",
         parameter([](ParameterJson& r) { r.dependency_parameter_ids = {"param.g"}; }),
         "parameter dependency sequence is absent from its canonical catalog"},
        {"non-canonical default",
         parameter([](ParameterJson& r) { r.default_value = ExactFactorJson{"2", "2", "0", "1"}; }),
         "exact complex rational components are not canonical reduced decimals"},
        {"uncatalogued default",
         parameter([](ParameterJson& r) { r.default_value = ExactFactorJson{"1", "2", "0", "1"}; }),
         "exact factor is absent from its canonical catalog"},
        {"uncatalogued name", parameter([](ParameterJson& r) { r.name = "g\"s"; }),
         "string \"g\\\"s\" is absent from the canonical catalog"},
        {"uncatalogued digest", parameter([](ParameterJson& r) { r.exact_expression_digest = std::string(64, 'f'); }),
         "digest is absent from its canonical catalog"},
        {"statistics", state([](CurrentStateJson& r) { r.statistics = "Fermion"; }),
         "unsupported particle statistics \"Fermion\""},
        {"orientation", state([](CurrentStateJson& r) { r.orientation = "self conjugate"; }),
         "unsupported current orientation \"self conjugate\""},
        {"tensor label before anything else", state([](CurrentStateJson& r) {
             // Three members are broken at once, and the message names "mu". The labels are
             // therefore looked up before orientation and template id; "0" resolves and the second
             // label fails.
             r.tensor_ordering = {"0", "mu"};
             r.orientation = "bad";
             r.template_id = "bad";
         }),
         "string \"mu\" is absent from the canonical catalog"},
        {"tensor ordering not catalogued", state([](CurrentStateJson& r) { r.tensor_ordering = {"1", "0"}; }),
         "tensor-ordering sequence is absent from its canonical catalog"},
        {"mass names no parameter", state([](CurrentStateJson& r) { r.mass_parameter_id = "state.g"; }),
         "unknown current mass parameter"},
        {"width names no parameter", state([](CurrentStateJson& r) { r.width_parameter_id = "w"; }),
         "unknown current width parameter"},
        {"auxiliary kind", state([](CurrentStateJson& r) { r.auxiliary_kind = "ghost"; }),
         "string \"ghost\" is absent from the canonical catalog"},
        {"state before evaluator", propagator([](PropagatorJson& r) {
             // "param.g" exists, but as a parameter, so it does not count as a state. The
             // evaluator key is wrong as well, and the expected message fixes that the state is
             // resolved first.
             r.state_template_id = "param.g";
             r.evaluator_resolver_key = "nope";
         }),
         "unknown propagator state \"param.g\""},
        {"evaluator", propagator([](PropagatorJson& r) { r.evaluator_resolver_key = "eval.nope"; }),
         "unknown propagator evaluator"},
        {"mass", propagator([](PropagatorJson& r) { r.mass_parameter_id = "state.g"; }),
         "unknown propagator mass parameter"},
        {"width", propagator([](PropagatorJson& r) { r.width_parameter_id = "state.g"; }),
         "unknown propagator width parameter"},
        {"linearity proof names a closure",
         propagator([](PropagatorJson& r) { r.linearity_proof_template_id = "closure.gg"; }),
         "unknown propagator linearity proof"},
    };
    const Fixture f;
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const Status s = c.convert(f);
        // Fatal on purpose: the two checks after it read s.error(), which exists only when the
        // conversion failed.
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(s.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta::recurrence
