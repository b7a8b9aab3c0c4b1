// The manifest loader on the generator's skeletons from inside the C++ test
// (so that the sanitizer build reads them too): every variant loads, every
// truncation of the text is refused as a parse failure, and the small checks
// shared by the loader behave at their edges.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/recurrence_manifest/recurrence_manifest.hpp"
#include "core/json/json.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_checks.hpp"

namespace corvesta {
namespace {

// Output of the test-side generator (tests/support/recurrence).
std::string generator(const std::string& arguments) {
    // Without the variable there is no directory to run the generator in, so the result is an
    // empty string. The skeleton test asks for the variable first and skips itself, so it does not
    // reach this return.
    const char* source = std::getenv("CORVESTA_SOURCE_DIR");
    if (source == nullptr) return {};
    // The module is found relative to the current directory, hence the cd into the source tree
    // before python3 -m. The && keeps Python from starting in some other directory when the cd
    // fails; the text then comes back empty.
    const std::string command =
        "cd '" + std::string(source) + "' && python3 -m tests.support.recurrence.execution_manifest " + arguments;
    std::string out;
    // The pipe carries the child's standard output alone. A shell that cannot be started and a
    // generator that prints nothing both end as an empty string, so the caller has to judge the
    // run by its text; the skeleton test does so with ASSERT_FALSE(text.empty()).
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Runs the generator a second time with "outer" after the variant name, and copies the JSON it
// prints into the process record that the manifest is parsed against. Manifest and outer process
// must come from the same variant.
artifact::ArtifactProcess outer_process(const std::string& variant) {
    const std::string text = generator(variant + " outer");
    artifact::ArtifactProcess p;
    const auto value = json::parse_value(text);
    // Text that does not parse gives a default process with empty members. Beyond this point the
    // members are dereferenced directly, so the generator has to print an object holding these
    // five members with the types read here.
    if (!value) return p;
    const json::Object& o = *value->as_object();
    p.id = *o.find("id")->as_string();
    p.expression = *o.find("expression")->as_string();
    p.color_accuracy = *o.find("color_accuracy")->as_string();
    for (const auto& v : *o.find("external_pdgs")->as_array())
        p.external_pdgs.push_back(static_cast<std::int32_t>(*v.as_u64()));
    for (const auto& v : *o.find("required_runtime_capabilities")->as_array())
        p.required_runtime_capabilities.push_back(*v.as_string());
    return p;
}

// The span borrows the string's bytes, so the string must outlive its use. In the truncation loop
// it views a temporary substr, which lives until the end of the full expression and so through the
// whole parse call.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each variant is first parsed whole and then as a series of prefixes against the same outer
// process, so a refused prefix can be blamed on the cut and not on a mismatch between the two
// documents.
TEST(RecurrenceManifest, GeneratorSkeletonsLoadAndTruncationsAreRefused) {
    if (std::getenv("CORVESTA_SOURCE_DIR") == nullptr) GTEST_SKIP() << "CORVESTA_SOURCE_DIR is not set";
    for (const char* variant_name : {"golden", "relation-discovery", "nlc", "fft", "companion"}) {
        const std::string variant = variant_name;
        const std::string text = generator(variant);
        // Checked before parsing because an empty text would also let the truncation loop below
        // end without a single cut: its condition 0 + 1 < 0 is false at once.
        ASSERT_FALSE(text.empty()) << variant;
        const artifact::ArtifactProcess outer = outer_process(variant);
        const auto manifest =
            parse_recurrence_execution_manifest(bytes_of(text), "processes/gg_gg/execution.json", outer);
        // This has to be an ASSERT, since the next line dereferences the manifest.
        ASSERT_TRUE(manifest) << variant << ": " << manifest.error().message;
        EXPECT_EQ(manifest->key, "gg_gg");
        // Cutting the text anywhere before its closing brace leaves no value.
        const std::size_t step = variant == "golden" ? 1 : 97;
        // For a text of 100 bytes the longest prefix tried is 98 bytes; the 99-byte one is left
        // out because it would still be a complete document if the text ends in a newline. The
        // golden text is cut at each length from 0, the others at 0, 97, 194 and so on, as each
        // cut parses its prefix from the start and the work grows with the square of the text
        // length.
        for (std::size_t n = 0; n + 1 < text.size(); n += step) {
            const auto cut = parse_recurrence_execution_manifest(bytes_of(text.substr(0, n)), "m", outer);
            ASSERT_FALSE(cut) << n;
            // The kind matters as much as the refusal: it shows that the text reader stopped the
            // prefix, not a later check on the contents.
            ASSERT_EQ(cut.error().kind, CorvestaErrorKind::Serialization) << n;
        }
    }
}

TEST(RecurrenceManifestChecks, DigestAndIdentifierHelpers) {
    // The limit is on the count itself. 4294967295 is the largest u32 and passes; one more is
    // refused, although identifiers numbered from zero would then still end at 4294967295.
    EXPECT_TRUE(check_u32_identifier_count("x", 4294967295ull));
    EXPECT_EQ(check_u32_identifier_count("x", 4294967296ull).error().message,
              "x count exceeds the u32 identifier domain");
    const std::string hex(64, 'a');
    EXPECT_TRUE(decode_validated_sha256_hex(hex, "d"));
    // One bad text for each way to fail: upper case, one character short, one too long, and the
    // right length with a character that is no hexadecimal digit. All four give the same message,
    // with the caller's label in front.
    for (const std::string& bad :
         {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "+"}) {
        const auto e = decode_validated_sha256_hex(bad, "prepared-kernel pack").error();
        EXPECT_EQ(e.kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(e.message, "prepared-kernel pack SHA-256 must be 64 lowercase hexadecimal characters");
    }
    // This parser has separate messages for a wrong alphabet and a wrong length, where the helper
    // above has one for both.
    EXPECT_EQ(parse_recurrence_sha256_hex(std::string(64, 'A')).error().message,
              "recurrence SHA-256 is not lowercase hexadecimal");
    EXPECT_EQ(parse_recurrence_sha256_hex(std::string(63, 'a')).error().message,
              "recurrence SHA-256 has an invalid encoded length");
    // A dense permutation of n entries holds each of 0 to n-1 once, in whatever order. {0, 0, 1}
    // has three entries but no 2, and {0, 2} has two entries, so its 2 is already out of range.
    // The empty list passes as the permutation of nothing.
    const std::vector<std::uint32_t> good = {2, 0, 1};
    const std::vector<std::uint32_t> repeated = {0, 0, 1};
    const std::vector<std::uint32_t> gap = {0, 2};
    EXPECT_TRUE(check_dense_zero_based_permutation(good, "p"));
    EXPECT_TRUE(check_dense_zero_based_permutation({}, "p"));
    EXPECT_EQ(check_dense_zero_based_permutation(repeated, "p").error().message,
              "p is not a dense zero-based permutation");
    EXPECT_EQ(check_dense_zero_based_permutation(gap, "p").error().kind, CorvestaErrorKind::Integrity);
}

TEST(RecurrenceManifestChecks, NonzeroLabelledDigest) {
    Sha256Digest digest{};
    EXPECT_EQ(require_nonzero_labelled_digest(digest, "prepared-kernel pack").error().message,
              "prepared-kernel pack digest must not be all zero");
    // Setting just the last of the 32 bytes shows that the check looks through the whole digest
    // before it refuses one; an accepted digest is handed back unchanged.
    digest[31] = 1;
    EXPECT_EQ(*require_nonzero_labelled_digest(digest, "prepared-kernel pack"), digest);
}

// The presence rules of the records: which members may be null, left out of
// the object, or left off the end of the array form.
template <class T>
std::string read_error(std::string_view text) {
    // The value read is dropped and only the verdict kept, as "ok" or as the full error text with
    // its line and column, so one string comparison can cover both outcomes.
    const auto read = json::read_json<T>(text);
    return read ? std::string("ok") : read.error().to_string();
}

// The length reported for a short array is the index of the first required member that is missing,
// not the number of elements given. Twelve elements of the 18-member color contraction reference
// report length 13, because the thirteenth may be left off and the fourteenth may not; sixteen
// elements pass, because the last two may be left off as well. Five elements of the direct arena
// summary report 6 in the same way.
TEST(RecurrenceManifestRecords, PresenceRulesAndMessages) {
    // Columns count from 1 inside the raw string, and tell where the reader stopped. In the first
    // case the inner array closes at column 28. In the second the map opens at column 26 but
    // column 25 is reported, the last character before the unexpected value. A missing field is
    // reported at the closing brace, once the whole object has been read, and a duplicate at the
    // end of its second key, before the value.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {read_error<RecurrenceSparseBijection>(R"({"count": 3, "changes": [[0]]})"),
         "invalid length 1, expected an array of length 2 at line 1 column 28"},
        {read_error<RecurrenceSparseBijection>(R"({"count": 3, "changes": [{"a": 1}]})"),
         "invalid type: map, expected an array of length 2 at line 1 column 25"},
        {read_error<RecurrenceSparseBijection>(R"({"count": 3, "extra": 1})"),
         "unknown field `extra`, expected `count` or `changes` at line 1 column 20"},
        {read_error<RecurrenceSummary>(R"(["all-flow-union", "a", "b", 10, 20])"),
         "invalid length 5, expected struct RecurrenceSummary with 6 elements at line 1 column 36"},
        {read_error<RecurrenceSummary>(R"({"lc_flow_layout": {"all-flow-union": 0}})"),
         "invalid type: integer `0`, expected unit at line 1 column 39"},
        {read_error<RecurrenceScheduleSummary>(R"({"current_count": -1})"),
         "invalid value: integer `-1`, expected u64 at line 1 column 20"},
        {read_error<RecurrenceColorContractionReference>(
             R"(["a", "p", 1, "s", "nlc", "expanded", true, 1, 1, 1, 1, 1])"),
         "invalid length 13, expected struct RecurrenceColorContractionReference with 18 elements at line 1 column 58"},
        {read_error<RecurrenceColorContractionReference>(
             R"(["a", "p", 1, "s", "nlc", "expanded", true, 1, 1, 1, 1, 1, 1, 1, 1, "d"])"),
         "ok"},
        {read_error<RecurrenceNormalization>(R"(["lc", 1, 1, 1, 1, 2, 0])"),
         "invalid length 7, expected struct RecurrenceNormalization with 9 elements at line 1 column 24"},
        {read_error<RecurrenceNormalization>(R"({"qcd_coupling_power": null})"),
         "invalid type: null, expected u64 at line 1 column 27"},
        {read_error<RecurrenceRuntimeParameter>(R"(["m", "real", 0, 1.5])"), "ok"},
        {read_error<RecurrenceRuntimeParameter>(R"(["m", "real", 0])"),
         "invalid length 3, expected struct RecurrenceRuntimeParameter with 6 elements at line 1 column 16"},
        {read_error<RecurrenceParameterProjection>(
             R"({"runtime_slot": 0, "runtime_name": "g", "parameter_template_id": 0, "component": 0})"),
         "missing field `prepared_parameter_id` at line 1 column 84"},
        {read_error<RecurrenceGenericSourceStateIr>(R"({"helicity": 0, "chirality": 0, "spin_state": 2147483648})"),
         "data did not match any variant of untagged enum RecurrenceSourceSpinState at line 1 column 57"},
        {read_error<RecurrenceGenericCrossingIr>(
             R"({"momentum_transform": "identity", "helicity_factor": 1, "chirality_factor": 1, "spin_state_factor": 1,)"
             R"( "phase": {"real_numerator": "1", "real_denominator": "0", "imag_numerator": "0", "imag_denominator": "1"}})"),
         "exact recurrence phase is not finite at line 1 column 210"},
        {read_error<RecurrenceGenericCrossingIr>(R"(["negate-four-momentum", -1, 1, 1, [0, 1]])"), "ok"},
        {read_error<RecurrenceColorProjectionCertificate>(R"({"schema_version": 65536})"),
         "invalid value: integer `65536`, expected u16 at line 1 column 24"},
        {read_error<RecurrencePlanSummary>(R"({"helicity_dispatch": null, "helicity_dispatch": null})"),
         "duplicate field `helicity_dispatch` at line 1 column 47"},
        {read_error<RecurrenceRelationDiscoveryRequestedMode>(R"("off")"),
         "unknown variant `off`, expected `diagnostic` or `certified-reuse` at line 1 column 5"},
        {read_error<RecurrenceDirectArenaSummary>(R"([1, 2, 3, 4, 5])"),
         "invalid length 6, expected struct RecurrenceDirectArenaSummary with 10 elements at line 1 column 15"},
        {read_error<RecurrenceRelationRejectedCandidate>(R"([])"),
         "invalid length 0, expected struct RecurrenceRelationRejectedCandidate with 1 element at line 1 column 2"},
        {read_error<RecurrenceSelectorWorkCertificate>(
             R"({"schema_version": 1, "binding": "b", "persisted_union": [1, 2, 3, 4, 5, 6, 7], "representatives": null})"),
         "invalid type: null, expected a sequence at line 1 column 103"},
        {read_error<RecurrenceGenericSourceIr>(R"({"mass_parameter": false})"),
         "expected a string or null at line 1 column 25"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

// The relation-discovery summary and its records: the length texts of the
// array form name each record with its member count, and the member types
// are named as the readers expect them.
TEST(RecurrenceManifestRecords, RelationDiscoveryReaderTexts) {
    // An empty array fails on its first member, so the message shows length 0 beside the full
    // member count of the record. A wrong member is reported as soon as it is read, ahead of the
    // fields still missing: {"seed": -1} complains about the number and not about the other absent
    // members.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {read_error<RecurrenceRelationDiscoverySummary>("[]"),
         "invalid length 0, expected struct RecurrenceRelationDiscoverySummary with 25 elements at line 1 column 2"},
        {read_error<RecurrenceRelationDiscoveryProbe>("[]"),
         "invalid length 0, expected struct RecurrenceRelationDiscoveryProbe with 15 elements at line 1 column 2"},
        {read_error<RecurrenceRelationDiscoveryScope>("[]"),
         "invalid length 0, expected struct RecurrenceRelationDiscoveryScope with 4 elements at line 1 column 2"},
        {read_error<RecurrenceRelationCertificateReplay>("[]"),
         "invalid length 0, expected struct RecurrenceRelationCertificateReplay with 3 elements at line 1 column 2"},
        {read_error<RecurrenceRelationExactFactor>("[]"),
         "invalid length 0, expected struct RecurrenceRelationExactFactor with 4 elements at line 1 column 2"},
        {read_error<RecurrenceRelationDiscoverySummary>("{}"), "missing field `schema_version` at line 1 column 2"},
        {read_error<RecurrenceRelationDiscoverySummary>(R"({"schema_version": 65536})"),
         "invalid value: integer `65536`, expected u16 at line 1 column 24"},
        {read_error<RecurrenceRelationDiscoverySummary>(R"({"certificates": null})"),
         "invalid type: null, expected a sequence at line 1 column 21"},
        {read_error<RecurrenceRelationDiscoveryProbe>(R"({"precision_digits": 4294967296})"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
        {read_error<RecurrenceRelationDiscoveryProbe>(R"({"seed": -1})"),
         "invalid value: integer `-1`, expected u64 at line 1 column 11"},
        {read_error<RecurrenceRelationExactFactor>(R"({"real_numerator": 1})"),
         "invalid type: integer `1`, expected a string at line 1 column 20"},
        {read_error<RecurrenceRelationCertificateReplay>(R"({"status": "s", "certificate_set_sha256": "d"})"),
         "missing field `algorithm` at line 1 column 46"},
        {read_error<RecurrenceRelationDiscoveryRequestedMode>(R"("off")"),
         "unknown variant `off`, expected `diagnostic` or `certified-reuse` at line 1 column 5"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

TEST(RecurrenceManifestChecks, SparseBijections) {
    // Each pair is a source and its target; identifiers that are not listed map to themselves. An
    // empty list is therefore the identity, and {0, 2}, {2, 0} swaps two identifiers while 1 stays
    // put.
    const auto check = [](std::uint32_t count, std::vector<std::array<std::uint32_t, 2>> changes) {
        return check_sparse_bijection_record({count, std::move(changes)}, "b");
    };
    EXPECT_TRUE(check(3, {}));
    EXPECT_TRUE(check(3, {{0, 2}, {2, 0}}));
    EXPECT_TRUE(check(3, {{0, 1}, {1, 2}, {2, 0}}));
    // Canonical form means sources in ascending order, no pair that maps an identifier to itself,
    // and both numbers below the count. The same swap is refused here merely because source 2
    // comes before source 0.
    EXPECT_EQ(check(3, {{2, 0}, {0, 2}}).error().message, "b contains a noncanonical change");
    EXPECT_EQ(check(3, {{1, 1}}).error().message, "b contains a noncanonical change");
    EXPECT_EQ(check(3, {{0, 3}, {3, 0}}).error().message, "b contains a noncanonical change");
    // The pair is canonical, but 0 now goes to 1 while the unlisted 1 also stays at 1, so nothing
    // maps to 0. The next case collides likewise, with 0 and 2 both sent to 1.
    EXPECT_EQ(check(3, {{0, 1}}).error().message, "b is not a dense zero-based permutation");
    EXPECT_EQ(check(3, {{0, 1}, {2, 1}}).error().message, "b is not a dense zero-based permutation");
    // A huge domain with few changes costs nothing.
    EXPECT_TRUE(check(4294967295u, {{0, 4294967294u}, {4294967294u, 0}}));
}

TEST(RecurrenceManifestChecks, SymmetricGroupFftWorkedExample) {
    RecurrenceColorContractionReference r;
    // 80 groups over 4 components leave 20 groups in each, and 150 entries times 4 components give
    // the 600 logical entries. The arguments 2 and 3 cover 2 * 3! = 12 groups, which fits within
    // those 20.
    r.group_count = 80;
    r.component_count = 4;
    r.entry_count = 150;
    r.logical_entry_count = 600;
    RecurrenceColorFftProvenance f{
        "symmetric-group-fourier", 3, 2, 12, 8, 132, 288, 144, "corvesta.color-contraction.symmetric-group-fft.v1"};
    EXPECT_TRUE(check_symmetric_group_fft_provenance(r, 2, 3, f));
    f.raw_kernel_bytes = 144;
    EXPECT_EQ(check_symmetric_group_fft_provenance(r, 2, 3, f).error().message,
              "recurrence symmetric-group FFT provenance is inconsistent");
    // The kernel size is put back so that the failures below come from the changed group count and
    // not from the provenance.
    f.raw_kernel_bytes = 288;
    // 81 groups cannot be divided evenly among 4 components.
    r.group_count = 81;
    EXPECT_EQ(check_symmetric_group_fft_provenance(r, 2, 3, f).error().message,
              "recurrence symmetric-group component map is not rectangular");
    // 40 groups do divide by 4, but leave 10 for each component, fewer than the 12 covered.
    r.group_count = 40;
    EXPECT_EQ(check_symmetric_group_fft_provenance(r, 2, 3, f).error().message,
              "recurrence FFT-covered groups exceed the local color domain");
    // 20! still fits in 64 bits and 21! does not. The group count is still the bad 40 here, so the
    // overflow is reported ahead of the domain comparison.
    EXPECT_EQ(check_symmetric_group_fft_provenance(r, 1, 21, f).error().message,
              "recurrence symmetric-group order overflows u64");
}

TEST(RecurrenceManifestChecks, HelicitySelectorScheduleIdentity) {
    const std::string base(64, '1');
    const std::string dispatch(64, '2');
    // The identity is the hash of exactly these bytes: compact JSON without spaces, its keys in
    // alphabetical order at both levels. A changed space or a swapped key gives another digest, so
    // this text is spelled out by hand instead of being built with a JSON writer.
    const std::string text =
        "{\"base_schedule_digest\":\"" + base +
        "\",\"contract\":\"pyvorantel-recurrence-helicity-selector-schedule-v1\","
        "\"helicity_dispatch\":{\"abi\":\"pyvorantel-recurrence-helicity-dispatch-v1\",\"sha256\":\"" +
        dispatch + "\"}}";
    EXPECT_EQ(*helicity_selector_schedule_identity(base, dispatch), sha256_hex(text));
    // The digests going into the text are validated before hashing, and the message names which of
    // the two was malformed.
    EXPECT_EQ(helicity_selector_schedule_identity("x", dispatch).error().message,
              "recurrence helicity-selector base schedule SHA-256 must be 64 lowercase hexadecimal characters");
}

}  // namespace
}  // namespace corvesta
