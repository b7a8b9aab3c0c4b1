// Authentication and reading of the semantic catalogue: every refusal of the
// authentication and of the header and cross-field checks with its exact
// text, and per record kind the reader's refusals (missing, undefined and
// wrongly typed members) as they surface through the shape prefix.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "core/foundations/digest.hpp"
#include "tests/core/recurrence/template_json/catalog_fixture.hpp"
#include "tests/core/recurrence/template_json/model_fixtures.hpp"

namespace corvesta::recurrence {
namespace {

using test::catalog_value;
using test::parse_json;
using test::row_samples;
using test::seal;
using test::table_rows;

// Stands before refusals of a record's form: an unknown or missing member, a wrong type, a wrong
// length. The ABI, digest and paired-field refusals below come without it, so a case's expected
// text shows which of the two kinds of check spoke.
constexpr std::string_view kShape = "invalid recurrence-template semantic JSON shape: ";

// Dereferences the as_object() pointer unchecked, so the value must hold an object. The reference
// points into the document, and edits made through it change that document.
json::Object& object_of(json::Value& v) { return *v.as_object(); }
// Needs a catalogue that still has its header, and as an object. An edit that removes or replaces
// the header therefore goes through object_of instead.
json::Object& header_of(json::Value& catalog) { return *object_of(catalog).find("header")->as_object(); }
// Reaches row i of a table, by default the first. The row must exist and be an object; the
// reference allows a case to spoil one member in place and leave the rest of the document as it
// was.
json::Object& row_of(json::Value& catalog, std::string_view table, std::size_t i = 0) {
    return *table_rows(catalog, table)[i].as_object();
}

// ASSERT_FALSE leaves just this helper, not the calling test. A status that unexpectedly passed is
// recorded as a failure, its error() is not touched, and the caller's loop goes on to the next
// case.
void expect_error(const Status& st, CorvestaErrorKind kind, std::string_view message) {
    ASSERT_FALSE(st.has_value()) << "expected: " << message;
    EXPECT_EQ(st.error().kind, kind);
    EXPECT_EQ(st.error().message, message);
}

// Drops the catalogue that was read and hands on the error, so that expect_error can check the
// reader with the same code as the authentication. Takes its argument by value because the reader
// is given the document by move.
Status read_status(json::Value catalog) {
    auto r = read_semantic_catalog_json(std::move(catalog));
    if (!r) return fail(r.error());
    return {};
}

// The baseline for the refusal tests: they start from the same sealed sample, so their expected
// messages mean something only while the unedited sample passes both the authentication and the
// reading.
TEST(SemanticCatalogAuthentication, SampleCatalogsPassAndRead) {
    for (const bool with_rows : {false, true}) {
        SCOPED_TRACE(with_rows ? "one row per table" : "thirteen empty tables");
        json::Value catalog = catalog_value(with_rows);
        seal(catalog);
        // The second call runs only when the assertion has failed, to fetch the message, since the
        // status of the first call is not kept.
        ASSERT_TRUE(authenticate_semantic_catalog_json(catalog))
            << authenticate_semantic_catalog_json(catalog).error().message;
        auto read = read_semantic_catalog_json(catalog);
        ASSERT_TRUE(read) << read.error().message;
        // The two counts belong to the first and the last table in the record's order. With rows
        // each table holds one, so 1 and 1 are expected, otherwise 0 and 0.
        EXPECT_EQ(read->parameters.size(), with_rows ? 1u : 0u);
        EXPECT_EQ(read->evaluator_bindings.size(), with_rows ? 1u : 0u);
    }
}

// The digests are taken over a canonical form and not over the text as received, so a document
// that was laid out anew must still authenticate with the digests it carries.
TEST(SemanticCatalogAuthentication, DigestsIgnoreMemberOrderAndLayout) {
    json::Value catalog = catalog_value(true);
    seal(catalog);
    // The same document re-read with its members in text order and spaced out.
    std::string text = json::to_json(catalog);
    // A line feed and two blanks go in after each comma and colon, without regard to quotes. This
    // works as long as no string in the sample contains either character: a break inside a string
    // would make the text invalid or alter the value, and the failure would have nothing to do
    // with layout.
    std::string spaced;
    for (char c : text) {
        spaced += c;
        if (c == ',' || c == ':') spaced += "\n  ";
    }
    // Document order keeps the members as the text has them, so the digest cannot lean on the
    // parser having sorted them.
    auto reparsed = json::parse_value(spaced, {json::ObjectOrder::Document, json::DuplicateKeys::Refuse});
    ASSERT_TRUE(reparsed);
    EXPECT_TRUE(authenticate_semantic_catalog_json(*reparsed));
    // The empty object's digest is SHA-256 of "{}".
    EXPECT_EQ(json::canonical_json_sha256_hex(json::Value(json::Object())), sha256_hex(std::string_view("{}")));
}

// The digests leave their member out while writing; the bytes must be those
// of the canonical form of a copy with the member erased, also for objects
// in document order with repeated keys (the last one counts).
TEST(SemanticCatalogAuthentication, DigestsEqualTheCanonicalFormWithoutTheirMember) {
    // push_back appends without looking for an equal key, so "z" and "semantic_digest" are really
    // held twice. The uppercase "B" and the two-byte "\xc3\xa9" are there because their place
    // depends on the ordering rule: by bytes the keys run B, a, z, \xc3\xa9, while an order that
    // ignores case would put a before B.
    json::Object row;
    for (const char* key : {"z", "semantic_digest", "a", "z", "semantic_digest", "\xc3\xa9", "B"})
        row.push_back(key, json::Value(std::string(key) + "!"));
    // Guards the premise. If the object had sorted its keys on the way in, the comparison below
    // would pass without having tried document order at all.
    ASSERT_FALSE(row.is_sorted());
    // The expected side is built the plain way, by copying and erasing. Both copies of the digest
    // member have to be gone from it, since the digest under test leaves the member out
    // altogether.
    json::Object erased = row;
    erased.erase("semantic_digest");
    EXPECT_EQ(semantic_row_digest(row), json::canonical_json_sha256_hex(json::Value(erased)));

    // The same question one level down: the member to be left out sits inside the header, again
    // twice, with another member between the two.
    json::Object header;
    header.push_back("catalog_digest", json::Value("x"));
    header.push_back("abi", json::Value("y"));
    header.push_back("catalog_digest", json::Value("z"));
    json::Object catalog;
    catalog.push_back("header", json::Value(3));  // an earlier header gives way to the last
    catalog.push_back("parameters", json::Value(json::Array{json::Value(row)}));
    catalog.push_back("header", json::Value(header));
    json::Object expected_header = header;
    expected_header.erase("catalog_digest");
    json::Object expected;
    // The row goes into the expected document whole, its semantic_digest included. The catalogue
    // digest leaves out just the header's catalog_digest, so it covers the row digests too;
    // whoever recomputes both must do the rows first and the header last.
    expected.insert_or_assign("parameters", json::Value(json::Array{json::Value(row)}));
    expected.insert_or_assign("header", json::Value(expected_header));
    EXPECT_EQ(semantic_catalog_digest(catalog), json::canonical_json_sha256_hex(json::Value(expected)));
    // A row that has no digest member at all is digested like any other object, here as "{}".
    EXPECT_EQ(semantic_row_digest(json::Object()), sha256_hex(std::string_view("{}")));
}

// One case of a table-driven test: the edit spoils a catalogue in place and message is the exact
// text expected. The authentication test applies the edit to a sealed catalogue and consults
// reseal; the reading tests edit first and then seal in each case.
struct Edit {
    std::string label;
    std::function<void(json::Value&)> edit;
    bool reseal;  // recompute the digests after the edit
    std::string message;
};

// The sequence of the cases follows the checks: the top level, the header, the form of the
// catalogue digest, then the tables with their rows, and at the end the comparison of the digests.
// Cases with two faults pin down which one is reported, so reordering the checks changes messages
// even where the same documents are refused.
TEST(SemanticCatalogAuthentication, RefusalsInOrderOfTheChecks) {
    // Both digests have the full 64 characters, so length cannot be what refuses them. The zeros
    // are well formed and fail the all-zero rule alone; the other differs from an accepted digest
    // just by its uppercase 'A'.
    const std::string zeros(64, '0');
    const std::string upper = "A" + std::string(63, '1');
    // A case that tampers with a digest, or means to leave one stale, keeps reseal false, because
    // sealing would write correct digests over it. Cases that spoil a table or a row in another
    // way set it, so that a stale digest cannot be the reason for the refusal. Some edits capture
    // zeros and upper by reference, so those strings have to be declared before the table.
    const Edit edits[] = {
        {"top-level array", [](json::Value& c) { c = json::Value(json::Array{c}); }, false,
         "recurrence-template catalog must be a JSON object"},
        {"header missing", [](json::Value& c) { object_of(c).erase("header"); }, false,
         "recurrence-template catalog header must be an object"},
        {"header an array", [](json::Value& c) { object_of(c).insert_or_assign("header", json::Array{}); }, false,
         "recurrence-template catalog header must be an object"},
        {"catalog digest a number", [](json::Value& c) { header_of(c).insert_or_assign("catalog_digest", 7); }, false,
         "recurrence-template catalog digest must be a string"},
        {"catalog digest of 63 characters, before any table",
         [](json::Value& c) {
             // Two faults at once: the digest is one character short and the first table is gone.
             // The message must name the digest, which shows that its form is checked before any
             // table is looked at.
             header_of(c).insert_or_assign("catalog_digest", std::string(63, 'a'));
             object_of(c).erase("parameters");
         },
         false, "catalog digest must be a lowercase SHA-256 digest"},
        {"catalog digest all zero", [&](json::Value& c) { header_of(c).insert_or_assign("catalog_digest", zeros); },
         false, "catalog digest must not be all zero"},
        {"table missing", [](json::Value& c) { object_of(c).erase("closures"); }, true,
         "recurrence-template closures must be an array"},
        {"table an object", [](json::Value& c) { object_of(c).insert_or_assign("sources", json::Object()); }, true,
         "recurrence-template sources must be an array"},
        {"an earlier table's row wins over a later table's absence",
         [](json::Value& c) {
             // The fault in the first table is reported although the last table is missing. The
             // tables are thus checked one after another, row contents included, and not first all
             // for presence and then all for content.
             table_rows(c, "parameters")[0] = json::Value(3);
             object_of(c).erase("evaluator_bindings");
         },
         true, "recurrence-template parameters row 0 must be an object"},
        {"row without record kind", [](json::Value& c) { row_of(c, "current_states").erase("record_kind"); }, true,
         "recurrence-template current_states row 0 lacks record_kind"},
        {"record kind not a string", [](json::Value& c) { row_of(c, "sources").insert_or_assign("record_kind", 1); },
         true, "recurrence-template sources row 0 lacks record_kind"},
        {"third parameter carrying the source kind",
         [](json::Value& c) {
             // Two copies with rising identities make three rows, so that the wrong record kind in
             // the third is the single fault. The expected "row 2" shows that rows are counted
             // from zero and that the two good ones were passed over.
             auto& rows = table_rows(c, "parameters");
             for (const char* id : {"param.h", "param.i"}) {
                 json::Value r = rows[0];
                 r.as_object()->insert_or_assign("template_id", id);
                 rows.push_back(std::move(r));
             }
             rows[2].as_object()->insert_or_assign("record_kind", "source");
         },
         true, "recurrence-template parameters row 2 has record kind \"source\", expected \"parameter\""},
        {"record kind with a quote",
         [](json::Value& c) { row_of(c, "closures").insert_or_assign("record_kind", "a\"b"); }, true,
         "recurrence-template closures row 0 has record kind \"a\\\"b\", expected \"closure\""},
        {"identity missing", [](json::Value& c) { row_of(c, "transitions").erase("template_id"); }, true,
         "recurrence-template transitions row 0 lacks string template_id"},
        {"binding identity is its resolver key",
         [](json::Value& c) { row_of(c, "evaluator_bindings").erase("resolver_key"); }, true,
         "recurrence-template evaluator_bindings row 0 lacks string resolver_key"},
        {"empty identity", [](json::Value& c) { row_of(c, "propagators").insert_or_assign("template_id", ""); }, true,
         "recurrence-template propagators identities are not in strict canonical order at row 0"},
        {"repeated identity",
         [](json::Value& c) {
             // Strict order means that equal neighbours are refused as well, which makes the
             // identities of a table unique. The later of the two is the one named, hence row 1.
             auto& rows = table_rows(c, "symmetry_proofs");
             rows.push_back(rows[0]);
         },
         true, "recurrence-template symmetry_proofs identities are not in strict canonical order at row 1"},
        {"descending identities",
         [](json::Value& c) {
             auto& rows = table_rows(c, "closures");
             json::Value r = rows[0];
             r.as_object()->insert_or_assign("template_id", "closure.ga");  // 'a' < 'g'
             rows.push_back(std::move(r));
         },
         true, "recurrence-template closures identities are not in strict canonical order at row 1"},
        {"row without semantic digest", [](json::Value& c) { row_of(c, "quantum_flows").erase("semantic_digest"); },
         false, "recurrence-template quantum_flows row 0 lacks semantic_digest"},
        {"uppercase row digest",
         [&](json::Value& c) { row_of(c, "parameters").insert_or_assign("semantic_digest", upper); }, false,
         "record semantic digest must be a lowercase SHA-256 digest"},
        {"all-zero row digest",
         [&](json::Value& c) { row_of(c, "parameters").insert_or_assign("semantic_digest", zeros); }, false,
         "record semantic digest must not be all zero"},
        {"two rows' digests exchanged, each a true digest of the other row",
         [](json::Value& c) {
             // The second row takes the first one's identity with a "z" appended, which sorts
             // after it, as a string sorts after its own prefix. The order check is then satisfied
             // and the digests decide.
             auto& rows = table_rows(c, "parameters");
             json::Value second = rows[0];
             json::Object& o = *second.as_object();
             o.insert_or_assign("template_id", *o.find("template_id")->as_string() + "z");
             rows.push_back(std::move(second));
             // Sealing happens inside the edit because the exchange needs true digests of both
             // rows to start from. The case keeps reseal false, or the exchange would be undone
             // again.
             seal(c);
             // Taken as a copy, since the next statement overwrites the member it comes from.
             // After the exchange both rows are stale and the first one is reported.
             json::Value first_digest = *rows[0].as_object()->find("semantic_digest");
             rows[0].as_object()->insert_or_assign("semantic_digest", *rows[1].as_object()->find("semantic_digest"));
             rows[1].as_object()->insert_or_assign("semantic_digest", std::move(first_digest));
         },
         false, "stale recurrence-template semantic digest in parameters row 0"},
        {"member added, row digest kept",
         [](json::Value& c) { row_of(c, "color_contractions").insert_or_assign("note", "x"); }, false,
         "stale recurrence-template semantic digest in color_contractions row 0"},
        {"row edited, row digest recomputed, catalogue digest kept",
         [](json::Value& c) {
             // The row is consistent with itself again, so its own check passes and the catalogue
             // digest has to catch the change. Recomputing in place works because
             // semantic_row_digest leaves out the old digest still standing in the row.
             json::Object& row = row_of(c, "parameters");
             row.insert_or_assign("name", "g_s");
             row.insert_or_assign("semantic_digest", semantic_row_digest(row));
         },
         false, "stale recurrence-template catalog digest"},
        {"header member added, catalogue digest kept",
         [](json::Value& c) { header_of(c).insert_or_assign("comment", "x"); }, false,
         "stale recurrence-template catalog digest"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.label);
        // A fresh catalogue for each case, so that no edit carries over into the next one.
        json::Value catalog = catalog_value(true);
        seal(catalog);
        e.edit(catalog);
        // seal is handed documents with a missing table or a row that is a number, so it has to
        // cope with both. A top-level value that is no object is kept away from it here.
        if (e.reseal && catalog.is_object()) seal(catalog);
        const json::Value before = catalog;
        expect_error(authenticate_semantic_catalog_json(catalog), CorvestaErrorKind::InvalidArgument, e.message);
        EXPECT_EQ(catalog, before);  // borrowed, never changed
    }
}

// The generator's QCD catalogue holds enough rows for their digests to be
// taken side by side: a row edited with its digest kept, or given its
// neighbour's digest, is named by its own table and position, at the first
// and the last row of every table.
TEST(SemanticCatalogAuthentication, StaleRowsOfALargeCatalogueAreNamed) {
    // Parsed once and then kept const; the edits below work on copies. The assertion on the
    // unedited catalogue makes sure that a later refusal stems from the edit.
    auto parsed = json::parse_value(test::fixture_text("qcd.semantic.json"));
    ASSERT_TRUE(parsed) << parsed.error().message;
    const json::Value base = std::move(*parsed);
    ASSERT_TRUE(authenticate_semantic_catalog_json(base));
    std::size_t tables = 0;
    for (const SemanticCatalogTable& t : kSemanticCatalogTables) {
        const std::size_t rows = base.as_object()->find(t.member)->as_array()->size();
        // Tables with fewer than two rows are left out: the exchange needs a neighbour, and for an
        // empty table rows - 1 would wrap around to a huge index.
        if (rows < 2) continue;
        ++tables;
        for (const std::size_t i : {std::size_t{0}, rows - 1}) {
            const std::string message =
                fmt::format("stale recurrence-template semantic digest in {} row {}", t.member, i);
            SCOPED_TRACE(message);
            json::Value edited = base;
            // The added member makes the catalogue digest stale as well. The expected message
            // still names the row, so the row digests must be compared before that of the
            // catalogue.
            row_of(edited, t.member, i).insert_or_assign("zz_note", "x");
            expect_error(authenticate_semantic_catalog_json(edited), CorvestaErrorKind::InvalidArgument, message);
            json::Value swapped = base;
            // Row 0 borrows from row 1 and the last row from the one before it; with two rows that
            // is 0 from 1 and 1 from 0. The neighbour keeps its own digest, so the edited row is
            // the one stale row, and naming any other position would be wrong.
            const std::size_t neighbour = i == 0 ? 1 : i - 1;
            row_of(swapped, t.member, i)
                .insert_or_assign("semantic_digest", *row_of(swapped, t.member, neighbour).find("semantic_digest"));
            expect_error(authenticate_semantic_catalog_json(swapped), CorvestaErrorKind::InvalidArgument, message);
        }
    }
    // A floor for the number of tables really tried. Without it a fixture that shrank to single
    // rows would skip the whole loop and still pass.
    EXPECT_GE(tables, 5u);
}

// The resolver keys are made to rise while the template ids fall from "z" to "a". An order check
// that looked at template_id in this table would refuse row 1, so passing shows that resolver_key
// alone decides.
TEST(SemanticCatalogAuthentication, BindingOrderIgnoresTemplateId) {
    json::Value catalog = catalog_value(true);
    auto& rows = table_rows(catalog, "evaluator_bindings");
    json::Value second = rows[0];
    second.as_object()->insert_or_assign("resolver_key", "eval.w");
    rows[0].as_object()->insert_or_assign("template_id", "z");
    second.as_object()->insert_or_assign("template_id", "a");
    rows.push_back(std::move(second));
    seal(catalog);
    EXPECT_TRUE(authenticate_semantic_catalog_json(catalog));
    // ... and the reader then refuses the member it does not define.
    auto read = read_semantic_catalog_json(catalog);
    ASSERT_FALSE(read);
    // Compares just the beginning, because the message goes on with the list of the members that
    // are defined.
    EXPECT_TRUE(read.error().message.starts_with(std::string(kShape) + "unknown field `template_id`"))
        << read.error().message;
}

TEST(SemanticCatalogReading, HeaderAndCrossFieldRefusals) {
    // The return type is written out because a lambda with a deduced type would return a copy of
    // the object, and the edit would then be lost.
    auto witness = [](json::Value& c) -> json::Object& {
        return *row_of(c, "color_contractions").find("transition_witnesses")->as_array()->at(0).as_object();
    };
    auto variants = [](json::Value& c) -> json::Array& {
        return *row_of(c, "runtime_helicity_contracts").find("variants")->as_array();
    };
    const std::string upper = "A" + std::string(63, '1');
    // These documents all authenticate, so each refusal comes from the reader. Note the two
    // port-field cases: one empty field without its partner breaks the pairing rule, while two
    // empty fields keep that rule and break the one that empty fields must be omitted.
    const Edit edits[] = {
        {"ABI -v2", [](json::Value& c) { header_of(c).insert_or_assign("abi", "pyvorantel-recurrence-template-v2"); },
         true, "unsupported recurrence-template ABI \"pyvorantel-recurrence-template-v2\""},
        {"ABI with a trailing space",
         [](json::Value& c) { header_of(c).insert_or_assign("abi", "pyvorantel-recurrence-template-v1 "); }, true,
         "unsupported recurrence-template ABI \"pyvorantel-recurrence-template-v1 \""},
        {"canonicalization ABI",
         [](json::Value& c) { header_of(c).insert_or_assign("canonicalization_abi", "pyvorantel-canonical-json-v2"); },
         true, "unsupported recurrence-template canonicalization ABI \"pyvorantel-canonical-json-v2\""},
        {"exact-scalar ABI", [](json::Value& c) { header_of(c).insert_or_assign("exact_scalar_abi", "f64"); }, true,
         "unsupported recurrence-template exact-scalar ABI \"f64\""},
        {"compiled-model digest uppercase, before the pack digest",
         [&](json::Value& c) {
             // Both digests are malformed; the compiled-model digest has to be the one reported.
             header_of(c).insert_or_assign("compiled_model_digest", upper);
             header_of(c).insert_or_assign("prepared_kernel_pack_digest", "x");
         },
         true, "compiled-model digest must be a lowercase SHA-256 digest"},
        {"prepared-kernel-pack digest all zero",
         [](json::Value& c) { header_of(c).insert_or_assign("prepared_kernel_pack_digest", std::string(64, '0')); },
         true, "prepared-kernel-pack digest must not be all zero"},
        {"witness with pairings and no bindings",
         [&](json::Value& c) { witness(c).insert_or_assign("input_port_pairings", json::Array{}); }, true,
         "LC color witness port-pairing and result-binding fields must be paired"},
        {"witness with both port fields empty",
         [&](json::Value& c) {
             witness(c).insert_or_assign("input_port_pairings", json::Array{});
             witness(c).insert_or_assign("result_port_bindings", json::Array{});
         },
         true, "LC color witness must omit empty canonical port fields"},
        {"two variants of one source", [&](json::Value& c) { variants(c).push_back(variants(c)[0]); }, true,
         "runtime-helicity variants must be in strict source-template order"},
        {"two embedding components and one factor",
         [&](json::Value& c) { variants(c)[0].as_object()->find("embedding_factors")->as_array()->pop_back(); }, true,
         "runtime-helicity embedding components and factors must have equal length"},
        {"header member the record does not define",
         [](json::Value& c) { header_of(c).insert_or_assign("comment", "x"); }, true,
         std::string(kShape) +
             "unknown field `comment`, expected one of `abi`, `canonicalization_abi`, `compiled_model_digest`, "
             "`exact_scalar_abi`, `prepared_kernel_pack_digest`, `catalog_digest`"},
        {"header abi null", [](json::Value& c) { header_of(c).insert_or_assign("abi", nullptr); }, true,
         std::string(kShape) + "invalid type: null, expected a string"},
        {"top-level member the record does not define",
         [](json::Value& c) { object_of(c).insert_or_assign("notes", json::Array{}); }, true,
         std::string(kShape) +
             "unknown field `notes`, expected one of `header`, `parameters`, `current_states`, `sources`, "
             "`quantum_flows`, `contact_orbit_certificates`, `contact_orbit_steps`, `transitions`, `propagators`, "
             "`closures`, `color_contractions`, `symmetry_proofs`, `runtime_helicity_contracts`, "
             "`evaluator_bindings`"},
        {"faulty closure reported before a faulty source (key order)",
         [](json::Value& c) {
             // Both members are of the wrong type. The record lists sources before closures, but
             // "closures" sorts before "sources", and the sorted order decides which fault is met
             // first.
             row_of(c, "sources").insert_or_assign("helicity", 1.5);
             row_of(c, "closures").insert_or_assign("projection", 3);
         },
         true, std::string(kShape) + "invalid type: integer `3`, expected a string"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.label);
        json::Value catalog = catalog_value(true);
        e.edit(catalog);
        // Sealing comes after the edit, or the stale digests would be refused in place of the
        // fault under test. The assertion that follows proves that the authentication has no
        // objection left.
        seal(catalog);
        ASSERT_TRUE(authenticate_semantic_catalog_json(catalog));
        expect_error(read_status(std::move(catalog)), CorvestaErrorKind::InvalidArgument, e.message);
    }
}

// The counterparts of the cross-field refusals: documents close to a refused one that must still
// be read. They keep the rules from being tightened unnoticed.
TEST(SemanticCatalogReading, CrossFieldRulesThatPass) {
    const Edit edits[] = {
        {"empty pairings with a binding",
         [](json::Value& c) {
             // The pairings are empty but one binding [0,1] is present. Both fields exist, so they
             // are paired, and they are not both empty, so the rule about omitting them does not
             // apply.
             json::Object& w =
                 *row_of(c, "color_contractions").find("transition_witnesses")->as_array()->at(0).as_object();
             w.insert_or_assign("input_port_pairings", json::Array{});
             w.insert_or_assign("result_port_bindings", parse_json("[[0,1]]"));
         },
         true, ""},
        {"the same source in two contracts",
         [](json::Value& c) {
             // The strict source order holds within the variants of one contract and not across
             // contracts. The copy needs an identity of its own, otherwise the authentication's
             // order rule would refuse the repeated row.
             auto& rows = table_rows(c, "runtime_helicity_contracts");
             json::Value r = rows[0];
             r.as_object()->insert_or_assign("template_id", "helicity.h");
             rows.push_back(std::move(r));
         },
         true, ""},
        {"a variant with no embeddings",
         [](json::Value& c) {
             // Components and factors must be equal in number, and zero equals zero. Both lists
             // are emptied together for that reason.
             json::Object& v = *row_of(c, "runtime_helicity_contracts").find("variants")->as_array()->at(0).as_object();
             v.insert_or_assign("embedding_source_components", json::Array{});
             v.insert_or_assign("embedding_factors", json::Array{});
         },
         true, ""},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.label);
        json::Value catalog = catalog_value(true);
        e.edit(catalog);
        seal(catalog);
        auto r = read_semantic_catalog_json(std::move(catalog));
        EXPECT_TRUE(r) << r.error().message;
    }
}

// Per record kind: a missing required member, a member the record does not
// define (after authentication passed with both digests recomputed) and a
// member of the wrong type.
TEST(SemanticCatalogReading, RecordRefusalsOfEveryKind) {
    // The table, a required member to drop, and a member set to a value of
    // the wrong form with the reader's message. A table may have several
    // rows; the first one's member is the one dropped. A found binary64 value
    // is written with its exponent sign and unpadded digits, whether an
    // integer or a text member refuses it.
    struct Wrong {
        // value is JSON text that is parsed when the case runs, so a string value brings its own
        // escaped quotes. The views refer to string literals and stay valid for the whole program.
        std::string_view table, missing, key, value, message;
    };
    // The integers lie one past their range: 2147483648 is 2^31 where i32 ends at 2147483647, and
    // 4294967296 is 2^32 where u32 ends one lower. A whole number written as 1.0 is refused too,
    // as the form counts and not the value. The floating-point cases fix where the message changes
    // notation: 1e15 is written out in full and 1e16 with an exponent, 0.00001 stays decimal and
    // 1e-7 does not.
    const Wrong wrong[] = {
        {"parameters", "mutable", "mutable", "1", "invalid type: integer `1`, expected a boolean"},
        {"parameters", "mutable", "name", "1e16", "invalid type: floating point `1e+16`, expected a string"},
        {"parameters", "mutable", "name", "1e15",
         "invalid type: floating point `1000000000000000.0`, expected a string"},
        {"current_states", "anti_particle_id", "particle_id", "2147483648",
         "invalid value: integer `2147483648`, expected i32"},
        {"sources", "lc_color_seed", "helicity", "1.0", "invalid type: floating point `1.0`, expected i32"},
        {"sources", "lc_color_seed", "helicity", "1e20", "invalid type: floating point `1e+20`, expected i32"},
        {"sources", "lc_color_seed", "helicity", "-2.5e-300", "invalid type: floating point `-2.5e-300`, expected i32"},
        {"quantum_flows", "predicate_digest", "coupling_orders", "[[\"QCD\"]]",
         "invalid length 1, expected a tuple of size 2"},
        {"contact_orbit_certificates", "reconstruction_factor", "algorithm_version", "-1",
         "invalid value: integer `-1`, expected u32"},
        {"contact_orbit_steps", "stage", "source_particle_legs", "[0,1]",
         "invalid length 2, expected an array of length 3"},
        {"transitions", "contact_orbit_step_semantic_digests", "binding_coupling", "null",
         "invalid type: null, expected struct ExactFactorJson"},
        {"propagators", "state_template_id", "applies_propagator", "\"true\"",
         "invalid type: string \"true\", expected a boolean"},
        {"closures", "component_coefficients", "metric_signature", "1", "invalid type: integer `1`, expected a string"},
        {"color_contractions", "transition_witnesses", "nc_polynomial", "[[2]]",
         "invalid length 1, expected a tuple of size 2"},
        {"symmetry_proofs", "witness_digest", "input_permutation", "[0.5]",
         "invalid type: floating point `0.5`, expected u32"},
        {"symmetry_proofs", "witness_digest", "input_permutation", "[1e-7]",
         "invalid type: floating point `1e-7`, expected u32"},
        {"symmetry_proofs", "witness_digest", "input_permutation", "[0.00001]",
         "invalid type: floating point `0.00001`, expected u32"},
        {"runtime_helicity_contracts", "variants", "variants", "{}", "invalid type: map, expected a sequence"},
        {"evaluator_bindings", "callable_kind", "prepared_kernel_id", "4294967296",
         "invalid value: integer `4294967296`, expected u32"},
    };
    // The samples drive the loop, not the table above. A record kind without an entry in that
    // table fails at the assertion below instead of going untested.
    for (const test::RowSample& sample : row_samples()) {
        SCOPED_TRACE(std::string(sample.table));
        std::vector<const Wrong*> rows;
        for (const Wrong& candidate : wrong)
            if (candidate.table == sample.table) rows.push_back(&candidate);
        ASSERT_FALSE(rows.empty());
        struct Case {
            std::string label;
            std::function<void(json::Object&)> edit;
            std::string message;
        };
        // The first edit captures rows by reference, which is fine because the cases are used up
        // before this iteration ends.
        std::vector<Case> cases = {
            {"missing", [&](json::Object& row) { row.erase(rows[0]->missing); },
             fmt::format("missing field `{}`", rows[0]->missing)},
            {"undefined", [](json::Object& row) { row.insert_or_assign("zz_extra", 0); },
             fmt::format("unknown field `zz_extra`, expected {}", test::field_list(sample))},
        };
        // w is captured by value: the loop variable is gone by the time the stored edit runs,
        // while the entry it points to outlives the loop.
        for (const Wrong* w : rows)
            cases.push_back(
                {fmt::format("wrong type {} = {}", w->key, w->value),
                 [w](json::Object& row) { row.insert_or_assign(std::string(w->key), parse_json(w->value)); },
                 std::string(w->message)});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            json::Value catalog = catalog_value(true);
            c.edit(row_of(catalog, sample.table));
            seal(catalog);
            // The dropped and altered members must not be ones the authentication itself looks at,
            // such as record_kind or the identity. A new entry that picks one of those would stop
            // here and not reach the reader.
            ASSERT_TRUE(authenticate_semantic_catalog_json(catalog));
            expect_error(read_status(std::move(catalog)), CorvestaErrorKind::InvalidArgument,
                         std::string(kShape) + c.message);
        }
    }
}

// Nested records and tuples read straight from a value.
TEST(SemanticCatalogReading, NestedForms) {
    // JSON text of one valid factor, spliced into the longer texts below so that the factor in
    // them is not what gets refused.
    const std::string f = test::factor();
    struct Case {
        std::string label;
        std::function<std::string()> read;  // "" when it passes
        std::string message;
    };
    // The record type arrives as an empty tag value, from which T is taken, so one helper serves
    // all the records. It returns a closure that owns its text and parses it when the case runs.
    // No catalogue is involved, hence no authentication and no shape prefix in the messages.
    auto reads = [](auto tag, std::string text) {
        using T = typename decltype(tag)::type;
        return [text]() -> std::string {
            auto r = json::read_value_as<T>(parse_json(text));
            return r ? std::string() : r.error().to_string();
        };
    };
    using EF = std::type_identity<ExactFactorJson>;
    using W = std::type_identity<LCColorTransitionWitnessJson>;
    using EB = std::type_identity<EvaluatorBindingJson>;
    using V = std::type_identity<RuntimeHelicityVariantJson>;
    // The first ten elements of a witness with the closing bracket left off. A case adds "]" for
    // the form without port fields, or two more elements for the full form of twelve.
    const std::string w10 = R"(["concatenate-join",)" + f + R"(,[0,1],["a","b"],"d",[],null,"active",null,0)";
    // The cases also settle which fault wins. Wrong types are met in sorted key order, so
    // callable_kind comes before contract_kind, and they come before missing members. Among
    // missing members contract_kind is named before callable_kind, so that order is not
    // alphabetical. For the port fields of a witness, leaving them out is accepted but null is
    // not.
    const Case cases[] = {
        {"factor positional", reads(EF{}, R"(["1","2","0","1"])"), ""},
        {"factor of three texts", reads(EF{}, R"(["1","2","0"])"),
         "invalid length 3, expected struct ExactFactorJson with 4 elements"},
        {"factor of five texts", reads(EF{}, R"(["1","2","0","1","1"])"),
         "invalid length 5, expected fewer elements in array"},
        {"factor numerator a number",
         reads(EF{}, R"({"real_numerator":1,"real_denominator":"1","imag_numerator":"0","imag_denominator":"1"})"),
         "invalid type: integer `1`, expected a string"},
        {"factor with scale",
         reads(
             EF{},
             R"({"real_numerator":"1","real_denominator":"1","imag_numerator":"0","imag_denominator":"1","scale":"1"})"),
         "unknown field `scale`, expected one of `real_numerator`, `real_denominator`, `imag_numerator`, "
         "`imag_denominator`"},
        {"factor lacking the imaginary part", reads(EF{}, R"({"real_numerator":"1","real_denominator":"1"})"),
         "missing field `imag_numerator`"},
        {"factor a string", reads(EF{}, R"("1")"), "invalid type: string \"1\", expected struct ExactFactorJson"},
        {"witness of ten elements", reads(W{}, w10 + "]"), ""},
        {"witness of twelve elements", reads(W{}, w10 + ",[[[0,1],[2,3]]],[[0,1]]]"), ""},
        {"witness of nine elements",
         reads(W{}, R"(["concatenate-join",)" + f + R"(,[0,1],["a","b"],"d",[],null,"active",null])"),
         "invalid length 9, expected struct LCColorTransitionWitnessJson with 12 elements"},
        {"witness pairings null", reads(W{}, w10 + ",null,[]]"), "invalid type: null, expected a sequence"},
        {"witness permutation of three",
         reads(W{}, R"(["x",)" + f + R"(,[0,1,2],["a","b"],"d",[],null,"active",null,0])"),
         "invalid length 3, expected fewer elements in array"},
        {"witness permutation 256", reads(W{}, R"(["x",)" + f + R"(,[0,256],["a","b"],"d",[],null,"active",null,0])"),
         "invalid value: integer `256`, expected u8"},
        {"variant embedding null refused in projections",
         reads(V{}, R"(["s","t",[0,null],[)" + f + "," + f + R"(],[0,null],"d"])"), "invalid type: null, expected u32"},
        // Every record refuses a member it does not define, the nested ones too.
        {"seed with a member it does not define",
         reads(
             std::type_identity<LCColorSourceSeedJson>{},
             R"({"operation":"empty","output_shape_kind":"s","component_role":"none","proof_digest":"d","provenance":[],"zz":1})"),
         "unknown field `zz`, expected one of `operation`, `output_shape_kind`, `component_kind`, `component_role`, "
         "`proof_digest`, `provenance`"},
        {"witness with a member it does not define", reads(W{}, R"({"component_operation":"close","zz":1})"),
         "unknown field `zz`, expected one of `component_operation`, `exact_factor`, `input_permutation`, "
         "`input_shape_kinds`, `proof_digest`, `provenance`, `result_component_kind`, `result_component_role`, "
         "`result_shape_kind`, `reverse_parent_mask`, `input_port_pairings`, `result_port_bindings`"},
        {"variant with a member it does not define", reads(V{}, R"({"source_template_id":"s","zz":1})"),
         "unknown field `zz`, expected one of `source_template_id`, `source_state_template_id`, "
         "`embedding_source_components`, `embedding_factors`, `projection_full_components`, `proof_digest`"},
        {"binding of thirteen elements",
         reads(EB{}, R"(["evaluator-binding","d","k",null,"vertex","s",[],null,[],[],[],[],"prepared-kernel"])"),
         "invalid length 13, expected struct EvaluatorBindingJson with 14 elements"},
        {"binding numbers in callable and contract kind: callable_kind sorts first",
         reads(EB{}, R"({"callable_kind":1,"contract_kind":2})"), "invalid type: integer `1`, expected a string"},
        {"binding lacking contract and callable kind",
         reads(
             EB{},
             R"({"record_kind":"evaluator-binding","semantic_digest":"d","resolver_key":"k","callable_signature":"s","input_state_template_ids":[],"input_layout":[],"output_layout":[],"exact_expression_digests":[],"semantic_template_ids":[]})"),
         "missing field `contract_kind`"},
        {"binding value fault before a missing member",
         reads(EB{}, R"({"record_kind":"evaluator-binding","runtime_template":5})"),
         "invalid type: integer `5`, expected a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.read(), c.message);
    }
}

}  // namespace
}  // namespace corvesta::recurrence
