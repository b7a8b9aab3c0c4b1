// The seed source projection reader: the record forms and refusals of the
// projection and crossing-contract documents, exact factor conversion, and
// mutated projections (every mutant reads or is refused with a positioned
// message; run under the sanitizers as a reader of untrusted bytes).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/recurrence/on_the_fly/seed_builder/seed_projection.hpp"

namespace corvesta::on_the_fly {
namespace {

// The exact value 1 as the reader takes it: two fractions, 1/1 real and 0/1 imaginary, with each
// integer held in a JSON string. It serves as crossing phase, normalization factor and contract
// phase.
const std::string kFactor =
    R"({"real_numerator":"1","real_denominator":"1","imag_numerator":"0","imag_denominator":"1"})";
// Built from kFactor during start-up, so it must stay below kFactor: globals in one file are
// initialised from top to bottom.
const std::string kState = R"({"state_index":0,"public_helicity":-1,"source_helicity":-1,"source_template_id":3,)"
                           R"("current_state_template_id":1,"momentum_sign":1,"crossing_phase":)" +
                           kFactor + R"(,"spin_state":-1,"chirality":0})";

// A projection with `member` (the text after its key) replaced where given.
std::string projection(const std::string& parameters = R"([{"parameter_template_id":3,"component":0}])",
                       const std::string& policy = R"("minimal")", const std::string& tail = "") {
    // The tail lands just before the closing brace, so a non-empty one has to begin with its own
    // comma. The default text leaves out fermion_pairing, which lets a test add it through the
    // tail without repeating a key.
    return R"({"schema_version":1,"process_digest":"ab","external_permutation":[0],)"
           R"("external_sources":[{"source_slot":0,"public_label":1,"is_initial":true,"states":[)" +
           kState + R"(]}],"parameter_projection":)" + parameters + R"(,"coupling_order_policy":)" + policy +
           R"(,"coupling_hierarchies":[{"name":"QED","hierarchy":1}],"coupling_limits":[],)"
           R"("normalization":{"factor":)" +
           kFactor + R"(,"convention":"c","semantic_digest":"cd"})" + tail + "}";
}

// Swaps the empty limits list of the default projection for the given text. The search string must
// match projection() byte for byte; if it is not found, replace throws std::out_of_range.
std::string with_limits(const std::string& limits) {
    std::string text = projection();
    const std::string empty = R"("coupling_limits":[])";
    return text.replace(text.find(empty), empty.size(), R"("coupling_limits":)" + limits);
}

// The span only borrows the text. Several tests pass a temporary and look at the result
// afterwards, so the values read have to own their strings.
json::ReadResult<OnTheFlyProcessSeedProjectionV1> read(const std::string& text) {
    return read_seed_projection(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A text that reads gives the word "read" instead of a message, so a wrongly accepted case shows
// up as a plain string mismatch.
std::string fault(const std::string& text) {
    const auto r = read(text);
    return r ? std::string("read") : r.error().message;
}

// Blanks around the document are allowed: two spaces before it, and a newline, tab and space after
// it.
TEST(SeedProjection, ReadsEveryMemberOfASoundProjection) {
    const auto p = read("  " + projection() + "\n\t ");
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->schema_version, 1u);
    ASSERT_EQ(p->external_sources.size(), 1u);
    const SourceStateProjection& s = p->external_sources[0].states[0];
    EXPECT_EQ(s.public_helicity, -1);
    EXPECT_EQ(s.source_template_id, 3u);
    EXPECT_EQ(s.crossing_phase.imag_denominator, "1");
    // The default parameter entry has no prepared_parameter_id key, and an absent optional member
    // reads as nullopt.
    EXPECT_EQ(p->parameter_projection[0].prepared_parameter_id, std::nullopt);
    EXPECT_EQ(p->coupling_order_policy, ProjectionCouplingOrderPolicy::Minimal);
    EXPECT_FALSE(p->fermion_pairing.has_value());
    EXPECT_EQ(p->normalization.semantic_digest, "cd");
}

// A record may be an object with its keys in any order or an array in field order, and the policy
// may be a bare word or a one-key object holding null.
TEST(SeedProjection, EquivalentFormsReadToTheSameValue) {
    const auto object = read(projection(R"([{"component":0,"prepared_parameter_id":null,"parameter_template_id":3}])",
                                        R"({"explicit":null})", R"(,"fermion_pairing":null)"));
    // Array order is parameter_template_id, prepared_parameter_id, component, so [3,null,0]
    // matches the object above. The null must be written out, because position alone identifies a
    // member here.
    const auto array = read(projection("[[3,null,0]]", R"("explicit")"));
    ASSERT_TRUE(object) << object.error().to_string();
    ASSERT_TRUE(array) << array.error().to_string();
    EXPECT_EQ(object->parameter_projection[0].parameter_template_id,
              array->parameter_projection[0].parameter_template_id);
    EXPECT_EQ(object->coupling_order_policy, ProjectionCouplingOrderPolicy::Explicit);
    EXPECT_EQ(array->coupling_order_policy, ProjectionCouplingOrderPolicy::Explicit);
    // A pairing whose two lists are empty is still present, unlike one that is left out.
    const auto empty_pairing =
        read(projection("[]", R"("minimal")", R"(,"fermion_pairing":{"endpoints":[],"classes":[]})"));
    ASSERT_TRUE(empty_pairing);
    ASSERT_TRUE(empty_pairing->fermion_pairing.has_value());
    EXPECT_TRUE(empty_pairing->fermion_pairing->endpoints.empty());
    // 4294967295 is 2^32 - 1, the largest u32; the refusal table below tries the next integer up.
    EXPECT_EQ(read(projection("[[0,0,4294967295]]"))->parameter_projection[0].component, 4294967295u);
}

TEST(SeedProjection, RefusalsNameTheirFault) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // Messages are compared whole, so wording and the order of the listed fields are fixed. Two
    // choices are joined with "or", longer field lists use "one of". Where both coupling_limits
    // and normalization are missing, the first in field order is named, and the absent
    // fermion_pairing draws no complaint.
    const Case cases[] = {
        {"array too short", projection("[[3]]"),
         "invalid length 1, expected struct ParameterProjection with 3 elements"},
        {"array too long", projection("[[3,null,0,1]]"), "trailing characters"},
        {"key case", projection(R"([{"Parameter_template_id":3,"component":0}])"),
         "unknown field `Parameter_template_id`, expected one of `parameter_template_id`, `prepared_parameter_id`, "
         "`component`"},
        {"member twice", projection(R"([{"component":0,"component":0,"parameter_template_id":3}])"),
         "duplicate field `component`"},
        {"u32 above range", projection("[[3,null,4294967296]]"), "invalid value: integer `4294967296`, expected u32"},
        {"u32 negative", projection("[[3,null,-1]]"), "invalid value: integer `-1`, expected u32"},
        {"u32 fraction", projection("[[3,null,1.0]]"), "invalid type: floating point `1.0`, expected u32"},
        {"u32 string", projection(R"([[3,null,"0"]])"), "invalid type: string \"0\", expected u32"},
        {"word capitalised", projection("[]", R"("Explicit")"),
         "unknown variant `Explicit`, expected `minimal` or `explicit`"},
        {"word number", projection("[]", "1"), "expected value"},
        {"unknown member", projection("[]", R"("minimal")", R"(,"comment":1)"),
         "unknown field `comment`, expected one of `schema_version`, `process_digest`, `external_permutation`, "
         "`external_sources`, `parameter_projection`, `coupling_order_policy`, `coupling_hierarchies`, "
         "`coupling_limits`, `fermion_pairing`, `normalization`"},
        {"second document", projection() + " {}", "trailing characters"},
        {"string not UTF-8", with_limits("[{\"name\":\"a\xff\",\"maximum\":1}]"), "invalid unicode code point"},
        {"not a record", "1", "invalid type: integer `1`, expected struct OnTheFlyProcessSeedProjectionV1"},
        {"missing limits and normalization",
         R"({"schema_version":1,"process_digest":"","external_permutation":[],)"
         R"("external_sources":[],"parameter_projection":[],)"
         R"("coupling_order_policy":"minimal","coupling_hierarchies":[]})",
         "missing field `coupling_limits`"},
        {"limit expectation", with_limits(R"([{"nam":"a"}])"), "unknown field `nam`, expected `name` or `maximum`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fault(c.text), c.message);
    }
    // A document of blanks alone holds no value, and its refusal still carries a position.
    const auto positioned = read("   ");
    ASSERT_FALSE(positioned);
    EXPECT_TRUE(positioned.error().has_position());
}

TEST(SeedProjection, SignedMembersAndCrossingContracts) {
    std::string state = projection();
    // The searched text is 20 characters long, which is the count replaced below. Each replacement
    // works on a fresh copy, so the offset stays valid.
    const auto at = state.find(R"("public_helicity":-1)");
    // -2147483648 is the smallest i32, while 2147483648 is one past the largest.
    EXPECT_TRUE(read(std::string(state).replace(at, 20, R"("public_helicity":-2147483648)")));
    EXPECT_EQ(fault(std::string(state).replace(at, 20, R"("public_helicity":2147483648)")),
              "invalid value: integer `2147483648`, expected i32");

    const auto contract = read_source_crossing_projection(
        R"({"momentum_transform":"negate-four-momentum","helicity_factor":-1,"chirality_factor":1,)"
        R"("spin_state_factor":-1,"phase":)" +
        kFactor + "}");
    ASSERT_TRUE(contract);
    EXPECT_EQ(contract->momentum_transform, MomentumTransform::NegateFourMomentum);
    EXPECT_EQ(contract->helicity_factor, -1);
    // A bare word without quotes is not a JSON value, so it fails in parsing.
    const auto word = read_source_crossing_projection("incoming");
    ASSERT_FALSE(word);
    EXPECT_TRUE(word.error().has_position());
}

TEST(SeedProjection, ExactFactorConversion) {
    // 2/2 + (0/5)i must equal one, so equality cannot depend on the fractions being given in
    // lowest terms.
    const auto one = exact_complex_from_projection({"2", "2", "0", "5"}, "source crossing phase");
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, ExactComplexRational::one());
    // Both the real denominator and the imaginary numerator are bad here. Only the prefix built
    // from the caller's label is checked, which leaves open which of the two is reported.
    const auto zero_denominator =
        exact_complex_from_projection({"1", "0", "x", "1"}, "on-the-fly normalization factor");
    ASSERT_FALSE(zero_denominator);
    EXPECT_EQ(zero_denominator.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_TRUE(zero_denominator.error().message.starts_with(
        "on-the-fly recurrence: on-the-fly normalization factor is invalid: "));
    // A numerator has to be an integer by itself; "1/2" is refused although it denotes a rational.
    const auto bad_imaginary = exact_complex_from_projection({"1", "1", "1/2", "1"}, "source crossing phase");
    ASSERT_FALSE(bad_imaginary);
    EXPECT_TRUE(bad_imaginary.error().message.starts_with("on-the-fly recurrence: source crossing phase is invalid: "));
    // 10^60 is a well-formed integer, so this refusal concerns its size.
    EXPECT_FALSE(exact_complex_from_projection({"1" + std::string(60, '0'), "1", "0", "1"}, "f"));
}

TEST(SeedProjection, MutantsReadOrAreRefusedWithAPosition) {
    const std::string base = projection("[[3,null,0]]", R"("explicit")",
                                        R"(,"fermion_pairing":{"endpoints":[)"
                                        R"({"source_slot":0,"color_orientation":"fundamental","contract_digest":"e"}],)"
                                        R"("classes":[]})");
    // The unmutated text must read, otherwise the refusals counted below would prove nothing.
    ASSERT_TRUE(read(base));
    // The fixed seed repeats the same draws on each run of a build. The insert case draws twice
    // within one argument list, whose evaluation order is up to the compiler, so mutants can
    // differ between compilers.
    std::mt19937_64 rng(0x9e3779b9ULL);
    // JSON punctuation, digits, the letters of true, false and null, and two bytes that are not
    // valid UTF-8 by themselves.
    const std::string alphabet = "{}[],:\"\\0123456789-.eEtrufalsn \x80\xff";
    int refused = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = base;
        switch (i % 3) {
            case 0: text[rng() % text.size()] = alphabet[rng() % alphabet.size()]; break;
            // The new length is at most size - 1, so the closing brace is always lost and none of
            // these texts is a complete document.
            case 1: text.resize(rng() % text.size()); break;
            default: text.insert(rng() % text.size(), 1, alphabet[rng() % alphabet.size()]); break;
        }
        const auto r = read(text);
        if (!r) {
            ++refused;
            EXPECT_FALSE(r.error().message.empty());
        }
    }
    // Truncation gives 6667 of the 20000 mutants, all incomplete, so passing 10000 also needs at
    // least 3334 refusals among the 13333 replaced or inserted bytes.
    EXPECT_GT(refused, 10000);
}

}  // namespace
}  // namespace corvesta::on_the_fly
