// The conversion's shared steps: narrowing, exact decimals, the order and
// deduplication of the digest and exact-factor collectors, identity indexes
// and the lookups with their refusal texts.
#include <gtest/gtest.h>

#include "core/recurrence/template_json/conversion_helpers.hpp"
#include "tests/core/recurrence/template_json/catalog_fixture.hpp"

namespace corvesta::recurrence {
namespace {

// The two defaults fill the last two components, so factor("1", "2") passes the four texts 1, 2,
// 0, 1 and a test names only the real part.
ExactFactorJson factor(std::string rn, std::string rd, std::string in = "0", std::string id = "1") {
    return {std::move(rn), std::move(rd), std::move(in), std::move(id)};
}

// Gives "" on success, so a call that succeeds where a refusal is expected fails the caller's text
// comparison. Each refusal passing through here is also checked to be of kind InvalidArgument.
template <class T>
std::string message_of(const Result<T>& r) {
    if (r) return "";
    EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
    return r.error().message;
}

TEST(TemplateConversionHelpers, NarrowingAndExactDecimals) {
    // 4294967295 is the largest u32 and still passes; one more is the first value refused, and the
    // caller's label opens the message.
    EXPECT_EQ(checked_u32_index(4294967295u, "x").value(), 4294967295u);
    EXPECT_EQ(message_of(checked_u32_index(4294967296u, "source count")), "source count exceeds u32");
    EXPECT_EQ(parse_exact_i128_decimal("+007", "n").value(), 7);
    // The lowest i128, -2^127, has no positive counterpart in the type, so the expected value is
    // built as an unsigned 1 << 127 and then cast.
    EXPECT_EQ(parse_exact_i128_decimal("-170141183460469231731687303715884105728", "n").value(),
              static_cast<Int128>(static_cast<UInt128>(1) << 127));
    // No digits, a sign alone, a decimal point, 2^127 (one past the largest i128) and a leading
    // space: syntax and range errors share one message.
    for (const char* bad : {"", "-", "1.0", "170141183460469231731687303715884105728", " 1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(message_of(parse_exact_i128_decimal(bad, "real numerator")),
                  "real numerator is outside the exact i128 domain");
    }
}

TEST(TemplateConversionHelpers, CollectorsOrderAndDeduplicate) {
    ExactFactorSet factors;
    // Six factors go in, unsorted and with 1/2 given twice, so five entries must come out.
    for (const ExactFactorJson& f :
         {factor("2", "1"), factor("1", "3"), factor("1", "2"), factor("1", "2"), factor("-1", "1"), factor("0", "1")})
        ASSERT_TRUE(collect_exact_factor(factors, f));
    std::vector<std::string> order;
    for (const CanonicalExactFactor& e : factors) order.push_back(e.real_numerator + "/" + e.real_denominator);
    // By the integers, not the values: 1/2 before 1/3.
    EXPECT_EQ(order, (std::vector<std::string>{"-1/1", "0/1", "1/2", "1/3", "2/1"}));
    // message_of deduces T from a Result<T> argument, so the returned status is first put into a
    // Result<void>. 2/4 is refused, not reduced to the 1/2 already held.
    EXPECT_EQ(message_of(Result<void>(collect_exact_factor(factors, factor("2", "4")))),
              "exact complex rational components are not canonical reduced decimals");
    // The refused factor has left the set as it was.
    EXPECT_EQ(factors.size(), 5u);

    DigestSet digests;
    const std::string d(64, 'a');
    ASSERT_TRUE(collect_catalog_digest(digests, d, "catalog digest"));
    // The same digest under a second label adds no entry: the label serves the messages, not the
    // key.
    ASSERT_TRUE(collect_catalog_digest(digests, d, "record semantic digest"));
    // An absent optional digest succeeds and adds nothing, so the size below stays 1.
    ASSERT_TRUE(collect_optional_catalog_digest(digests, std::nullopt, "parameter expression digest"));
    EXPECT_EQ(digests.size(), 1u);
    // Optional covers absence only: a digest that is present is still checked, and 64 zeros are
    // refused.
    const Status zero = collect_optional_catalog_digest(digests, std::string(64, '0'), "propagator numerator digest");
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "propagator numerator digest must not be all zero");

    // The fixture's factors are all one, collected once.
    auto parsed = read_semantic_catalog_json([] {
        json::Value c = test::catalog_value(true);
        test::seal(c);
        return c;
    }());
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto all = collect_catalog_exact_factors(*parsed);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);
}

TEST(TemplateConversionHelpers, IdentityIndexesAndLookups) {
    auto parsed = read_semantic_catalog_json([] {
        json::Value c = test::catalog_value(true);
        test::seal(c);
        return c;
    }());
    ASSERT_TRUE(parsed);
    // The rows repeated below go into this copy. The indexes are built before those edits and
    // still serve the lookups further down.
    SemanticCatalogJson catalog = *parsed;
    auto indexes = build_template_identity_indexes(catalog);
    ASSERT_TRUE(indexes);
    // An identity maps to the position of its row, so the first binding has index 0.
    EXPECT_EQ(indexes->evaluator_bindings.at("eval.vertex"), 0u);
    // The readers do not order rows; the index refuses a repeated identity.
    catalog.contact_orbit_steps.push_back(catalog.contact_orbit_steps[0]);
    EXPECT_EQ(message_of(build_template_identity_indexes(catalog)), "duplicate contact-orbit step identity \"step.0\"");
    // The repeated contact-orbit step is still in the catalogue, yet the message now names the
    // parameter: parameters are checked before the steps.
    catalog.parameters.push_back(catalog.parameters[0]);
    EXPECT_EQ(message_of(build_template_identity_indexes(catalog)), "duplicate parameter identity \"param.g\"");

    const IdentityIndex& states = indexes->current_states;
    // Quotes inside an identity are escaped in the message, so state."q" stays readable between
    // the message's own quotes.
    EXPECT_EQ(message_of(lookup_template_identity(states, "state.\"q\"", "transition input state")),
              "unknown transition input state \"state.\\\"q\\\"\"");
    // The first identity resolves and the second does not; one miss refuses the whole list, and
    // the message names the missing element.
    const std::vector<std::string> two = {"state.g", "state.h"};
    EXPECT_EQ(message_of(resolve_template_id_list(two, states, "closure input state")),
              "unknown closure input state \"state.h\"");
    // Lists are resolved element by element: a repeated identity gives its index twice instead of
    // being merged or refused.
    const std::vector<std::string> repeated = {"state.g", "state.g"};
    EXPECT_EQ(resolve_template_id_list(repeated, states, "x").value(), (std::vector<std::uint32_t>{0, 0}));

    const NameCatalog strings = {{"", 0}, {"a", 1}, {"b", 2}};
    EXPECT_EQ(lookup_canonical_string_id(strings, "").value(), 0u);
    // Absence gives the marker kMissingCatalogId, while a text that is present but not listed,
    // such as "c" below, is refused.
    EXPECT_EQ(lookup_optional_string_id(strings, std::nullopt).value(), kMissingCatalogId);
    EXPECT_EQ(message_of(lookup_optional_string_id(strings, std::string("c"))),
              "string \"c\" is absent from the canonical catalog");
    const std::vector<std::string> texts = {"b", "z"};
    EXPECT_EQ(message_of(resolve_string_id_list(texts, strings)), "string \"z\" is absent from the canonical catalog");
    // The key is the whole sequence, with the empty one an entry of its own. Ids come back in the
    // order of the input, hence 1 before 0.
    const I32SequenceCatalog flows = {{{}, 0}, {{-2}, 1}};
    const std::vector<std::vector<std::int32_t>> in = {{-2}, {}};
    EXPECT_EQ(resolve_flavour_flow_id_list(in, flows).value(), (std::vector<std::uint32_t>{1, 0}));
    // The sign counts: {2} does not match the catalogue's {-2}.
    const std::vector<std::vector<std::int32_t>> missing = {{2}};
    EXPECT_EQ(message_of(resolve_flavour_flow_id_list(missing, flows)),
              "input flavour flow is absent from its canonical catalog");

    // No word at all is a valid shape kind, but a word must match exactly, case included: "trace"
    // gives 2 and "Trace" is refused.
    EXPECT_EQ(parse_lc_shape_kind(std::nullopt, "x").value(), kLcComponentKindNone);
    EXPECT_EQ(parse_lc_shape_kind(std::string("trace"), "x").value(), 2u);
    EXPECT_EQ(message_of(parse_lc_shape_kind(std::string("Trace"), "LC witness result kind")),
              "unsupported LC witness result kind \"Trace\"");
    EXPECT_EQ(lookup_named_word("passive", kLcComponentRoles, "role").value(), 1u);
}

TEST(TemplateConversionHelpers, DigestAndFactorLookupsAndRows) {
    const std::string present(64, 'b');
    // The catalogue is keyed by the parsed digest, while a lookup takes the hex text and parses it
    // first.
    const DigestCatalog digests = {{*parse_lower_hex_sha256(present), 0}};
    EXPECT_EQ(lookup_digest_catalog_id(digests, present).value(), 0u);
    // The uppercase letter is refused for its form, with another message than the well-formed but
    // absent digest below.
    EXPECT_EQ(message_of(lookup_digest_catalog_id(digests, "B" + std::string(63, 'b'))),
              "digest catalog lookup must be a lowercase SHA-256 digest");
    EXPECT_EQ(message_of(lookup_digest_catalog_id(digests, std::string(64, 'c'))),
              "digest is absent from its canonical catalog");

    ExactFactorSet set;
    ASSERT_TRUE(collect_exact_factor(set, factor("1", "1")));
    ASSERT_TRUE(collect_exact_factor(set, factor("-1", "1")));
    ExactFactorCatalog catalog;
    std::vector<CanonicalExactFactor> entries(set.begin(), set.end());
    // Ids are positions in the set's order, not the order of collection: -1/1 went in second but
    // gets id 0, and 1/1 gets id 1.
    for (std::size_t i = 0; i < entries.size(); ++i) catalog.emplace(entries[i], static_cast<std::uint32_t>(i));
    EXPECT_EQ(read_json_exact_factor(catalog, factor("-1", "1")).value(), 0u);
    EXPECT_EQ(read_json_exact_factor(catalog, factor("1", "1")).value(), 1u);
    EXPECT_EQ(message_of(read_json_exact_factor(catalog, factor("1", "2"))),
              "exact factor is absent from its canonical catalog");
    // Factor components must already be canonical, so the leading zero is refused here, although
    // parse_exact_i128_decimal accepts "+007".
    EXPECT_EQ(message_of(read_json_exact_factor(catalog, factor("01", "1"))),
              "exact complex rational components are not canonical reduced decimals");

    // A row is the factor's position followed by the string ids of its four components: -1, 1, 0,
    // 1 become 0, 2, 1, 2, which makes the first row {0, 0, 2, 1, 2}.
    const NameCatalog strings = {{"-1", 0}, {"0", 1}, {"1", 2}};
    EXPECT_EQ(convert_exact_factor_rows(entries, strings).value(),
              (std::vector<ExactFactorRow>{{0, 0, 2, 1, 2}, {1, 2, 2, 1, 2}}));
    // Each component needs its string in the catalogue, so without "0" the imaginary numerator has
    // no id and the conversion is refused.
    const NameCatalog lacking = {{"-1", 0}, {"1", 1}};
    EXPECT_EQ(message_of(convert_exact_factor_rows(entries, lacking)),
              "string \"0\" is absent from the canonical catalog");
}

}  // namespace
}  // namespace corvesta::recurrence
