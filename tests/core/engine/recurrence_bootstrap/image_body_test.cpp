// The nested records of a bootstrap image body as bytes, and whole images
// written and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/recurrence_bootstrap/image_body.hpp"
#include "core/engine/recurrence_bootstrap/image_records.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::recurrence_bootstrap {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes a record and checks that encoded_size predicted exactly as many bytes as were written.
// The image tests below add up encoded_size values to find a field's offset, so a wrong prediction
// would send their edits to the wrong byte. The check is an EXPECT because a fatal assertion
// cannot be used in a function that returns a value.
template <class T>
Bytes encoded(const T& record) {
    Bytes out;
    encode_record(record, out);
    EXPECT_EQ(encoded_size(record), out.size());
    return out;
}

// Decodes one T from the front of the bytes and does not require the input to be used up. When
// left is given it receives the number of unread bytes, whether or not the decoding succeeded.
template <class T>
CompactDecodeResult<T> decoded(const Bytes& bytes, std::size_t* left = nullptr) {
    CompactRecordReader reader(bytes);
    auto r = decode_record<T>(reader);
    if (left != nullptr) *left = reader.remaining();
    return r;
}

// The base record of these tests, with values picked so that signed encoding shows: the two spin
// states of -1 become 01, helicity 1 becomes 02 and chirality 0 stays 00. With the key kind first
// and the absent mass slot last it takes eight bytes, and ReaderFaults addresses them by position.
RecurrenceReadySourceV1 vector_source() {
    RecurrenceReadySourceV1 s;
    s.key_kind = ReadySourceKeyKind::Fixed;
    s.fixed_spin_state = -1;
    s.spin_state = -1;
    s.family = ReadySourceFamily::Vector;
    s.orientation = ReadySourceOrientation::SelfConjugate;
    s.helicity = 1;
    s.chirality = 0;
    return s;
}

// Pins the byte layout of the ready records against literal bytes, so a change of field order,
// index value or integer form fails here even if writer and reader change together and still agree
// with each other.
TEST(BootstrapReadyRecords, PublishedByteForms) {
    RecurrenceReadySourceV1 massive = vector_source();
    massive.mass_parameter_slot = 300;
    RecurrenceReadySourceV1 union_key = vector_source();
    union_key.key_kind = ReadySourceKeyKind::Union;
    union_key.union_values = {2, 7};
    RecurrenceSparseBijection identity;
    identity.count = 3;
    RecurrenceProcessRemap signs;
    signs.source_momentum_signs = {1, -1};
    RecurrenceReadyMetadataV1 roles;
    roles.external_is_initial = {true, true, false, false};
    roles.particle_mass_values = {{6, 173.0}, {-6, 173.0}};

    EXPECT_EQ(encoded(vector_source()), (Bytes{0x00, 0x01, 0x01, 0x03, 0x02, 0x02, 0x00, 0x00}));
    // The present slot costs a tag byte 01 and then its value. 300 is above 250, the largest
    // one-byte value, so it is written as marker FB followed by 2C 01, the low byte of 0x012C
    // first.
    EXPECT_EQ(encoded(massive), (Bytes{0x00, 0x01, 0x01, 0x03, 0x02, 0x02, 0x00, 0x01, 0xFB, 0x2C, 0x01}));
    const Bytes union_bytes = encoded(union_key);
    // The two union values follow the key kind directly with no count before them, and they are
    // plain unsigned numbers: in the signed form 2 would have been 04.
    EXPECT_EQ(Bytes(union_bytes.begin(), union_bytes.begin() + 3), (Bytes{0x01, 0x02, 0x07}));
    // The outer count 2 comes first, then one zero count for each of the two empty inner lists.
    EXPECT_EQ(encoded(ReadySourceDomains(2)), (Bytes{0x02, 0x00, 0x00}));
    EXPECT_EQ(encoded(identity), (Bytes{0x03, 0x00}));
    const Bytes remap = encoded(signs);
    // Momentum signs are a counted list of signed values: count 02, then +1 as 02 and -1 as 01.
    EXPECT_EQ(Bytes(remap.begin() + 2, remap.begin() + 5), (Bytes{0x02, 0x02, 0x01}));  // after the digest and slots
    EXPECT_EQ(encoded(RecurrenceReadyPlanV1{}).back(), 0x00);
    const Bytes plan = encoded(RecurrenceReadyPlanV1{});
    EXPECT_EQ(Bytes(plan.end() - 2, plan.end()), (Bytes{0x00, 0x00}));  // neither certificate nor dispatch
    EXPECT_EQ(encoded(RecurrenceProcessReadyRecipeV1{}).back(), 0x00);  // no companion

    // The metadata begins with four empty members of one zero byte each, then the four role flags
    // behind their count 04, then the mass list: count 02 and PDG 6 in signed form, 0C. That makes
    // eleven bytes before the first mass.
    const Bytes metadata = encoded(roles);
    // runtime parameters, defaults, projection and source domains are empty.
    const Bytes expected_roles = {0x00, 0x00, 0x00, 0x00, 0x04, 0x01, 0x01, 0x00, 0x00, 0x02, 0x0C};
    // Eleven leading bytes and an eight-byte double end at index 18, so the size must exceed 19
    // for index 19 to exist. The check is fatal because the lines below index without looking.
    ASSERT_GT(metadata.size(), expected_roles.size() + 8);
    EXPECT_EQ(Bytes(metadata.begin(), metadata.begin() + 11), expected_roles);
    const auto bits = std::bit_cast<std::uint64_t>(173.0);
    // The mass is the raw 64-bit pattern of the double, lowest byte first, with no marker in
    // front, so it takes eight bytes whatever its value.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(metadata[11 + i], static_cast<std::uint8_t>(bits >> (8 * i))) << i;
    EXPECT_EQ(metadata[19], 0x0B);  // PDG -6
    EXPECT_EQ(metadata.back(), 0x00);  // no colour contraction
}

// Takes encodings known to be good, spoils one byte of each and compares the full fault text. The
// text carries the type name, the allowed range and the value found, so renaming a type in a
// reader shows up here.
TEST(BootstrapReadyRecords, ReaderFaults) {
    struct Case {
        const char* label;
        Bytes bytes;
        std::string fault;
    };
    // Returns the eight bytes of vector_source with the byte at the given index replaced. Index 0
    // is the key kind, 3 the family, 4 the orientation and 7 the tag of the mass slot.
    const auto source = [](std::size_t at, std::uint8_t value) {
        Bytes b = {0x00, 0x01, 0x01, 0x03, 0x02, 0x02, 0x00, 0x00};
        b[at] = value;
        return b;
    };
    // For each index or tag, the value one past the allowed range is the one tried. The wide index
    // case differs: FD, 253, announces an eight-byte integer, so it is refused for a u32 before
    // any value is read. The truncated case stops after the fixed spin state, which leaves the
    // next field one byte short.
    const std::vector<Case> source_cases = {
        {"key index", source(0, 0x02), "unexpected variant of RecurrenceReadySourceKeyV1: allowed 0 to 1, found 2"},
        {"family", source(3, 0x05), "unexpected variant of RecurrenceReadySourceFamilyV1: allowed 0 to 4, found 5"},
        {"orientation", source(4, 0x03),
         "unexpected variant of RecurrenceReadySourceOrientationV1: allowed 0 to 2, found 3"},
        {"slot tag", source(7, 0x02), "unexpected variant of Option<u32>: allowed 0 to 1, found 2"},
        {"wide index", source(3, 0xFD), "invalid integer: expected u32, found marker byte 253"},
        {"truncated", Bytes{0x00, 0x01}, "truncated input: 1 more bytes needed"},
    };
    for (const Case& c : source_cases) {
        SCOPED_TRACE(c.label);
        const auto r = decoded<RecurrenceReadySourceV1>(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.fault);
    }
    // A longer form of the family index is read as the index.
    const auto long_form =
        decoded<RecurrenceReadySourceV1>(Bytes{0x00, 0x01, 0x01, 0xFB, 0x03, 0x00, 0x02, 0x02, 0x00, 0x00});
    // FB 03 00 is the number 3 in two-byte form. The writer emits a single 03 for it, so bytes
    // that decode to equal records need not be equal themselves.
    ASSERT_TRUE(long_form) << long_form.error();
    EXPECT_EQ(*long_form, vector_source());

    RecurrenceReadyMetadataV1 roles;
    roles.external_is_initial = {true, true, false, false};
    Bytes bad_role = encoded(roles);
    // Index 4 holds the count of the role flags, which puts the second flag at 6. The assertion
    // stops the test if the layout moves, since the edit below would then hit some other field.
    ASSERT_EQ(bad_role[6], 0x01);
    bad_role[6] = 0x02;
    EXPECT_EQ(decoded<RecurrenceReadyMetadataV1>(bad_role).error(), "invalid boolean byte 2");

    RecurrenceReadyPlanV1 plan;
    plan.color_projection_certificate.emplace();
    Bytes certificate = encoded(plan);
    // The certificate's publishable flag: path (00), schema (00), proof kind (00), then the flag.
    const std::size_t flag = certificate.size() - 1 /* dispatch tag */ - 1 /* sha */ - 1 /* size */ - 1;
    // Counting back from the end works only while the size, the digest and the dispatch tag take
    // one byte each, which they do for size 0, an empty digest and an absent dispatch. Filling one
    // of them in above would move the flag.
    ASSERT_EQ(certificate[flag], 0x00);
    certificate[flag] = 0x02;
    EXPECT_EQ(decoded<RecurrenceReadyPlanV1>(certificate).error(), "invalid boolean byte 2");
    Bytes dispatch_tag = encoded(RecurrenceReadyPlanV1{});
    dispatch_tag.back() = 0x07;
    EXPECT_EQ(decoded<RecurrenceReadyPlanV1>(dispatch_tag).error(),
              "unexpected variant of Option<RecurrenceHelicityDispatchReference>: allowed 0 to 1, found 7");

    Bytes container = encoded(RecurrenceRuntimeContainer{});
    // The next edit puts FC, 252, in place of the version. That marker announces a four-byte
    // integer, too wide for a u16, so the reader refuses it on the marker alone.
    ASSERT_EQ(container[1], 0x00);  // schema_version, a u16
    container[1] = 0xFC;
    EXPECT_EQ(decoded<RecurrenceRuntimeContainer>(container).error(),
              "invalid integer: expected u16, found marker byte 252");
}

// Stands in for a hexadecimal SHA-256 digest, which has 64 characters. The parentheses matter:
// with braces, 64 and c would be taken as a list of two characters.
std::string hex(char c) { return std::string(64, c); }

// A body that exercises the record encodings but is not consistent as an image: the recipe's PDG
// order differs from the process's, three of its digests stay unset and the physics section is
// only a header. The body decoder accepts it and the whole-image decoder refuses it; whole_body
// repairs those points. Process and payload are filled before the fields that copy from them.
RecurrenceBootstrapImageBody sample_image_body() {
    RecurrenceBootstrapImageBody b;
    b.producer.distribution = "pyvorantel";
    b.producer.version = "1.0.0";
    b.producer.versions.compiled_model = 9;
    b.producer.versions.symbolica_serialization = "0.3";
    b.producer.target.triple = "portable-64le";
    b.producer.native_build_inputs_sha256 = hex('c');
    b.runtime.engine = "corvesta";
    b.runtime.required_runtime_capabilities = {"corvesta.recurrence-color.lc.v1"};
    b.process.id = "gg_gg";
    b.process.expression = "g g > g g";
    b.process.color_accuracy = "lc";
    b.process.external_pdgs = {21, 21, 21, 21};
    b.process.physics_path = "processes/gg_gg/physics.json";
    b.process.aliases.push_back({"swapped", "g g > g g", {21, 21, 21, 21}, {1, 0, 2, 3}});
    artifact::Payload physics;
    physics.path = "processes/gg_gg/physics.json";
    physics.role = artifact::PayloadRole::RuntimePhysics;
    physics.media_type = "application/json";
    physics.size_bytes = 70000;
    physics.sha256 = hex('d');
    physics.process_id = "gg_gg";
    physics.target = artifact::Target{"portable-64le", {"avx2"}};
    // Two tests overwrite the count of this list and assert first that it is the single byte 01,
    // so adding a payload here makes them stop.
    b.payloads = {physics};
    b.evaluator_payload_container.path = "model/payloads.qelbin";
    b.evaluator_payload_container.unpacked_size_bytes = 1ull << 40;
    b.execution_source_path = "processes/gg_gg/execution.json";
    b.execution_source_sha256 = hex('e');
    b.physics_source_path = physics.path;
    b.physics_source_sha256 = hex('d');
    RecurrenceProcessReadyRecipeV1& r = b.recipe;
    r.required_runtime_capabilities = b.process.required_runtime_capabilities;
    r.process = b.process.expression;
    r.key = b.process.id;
    r.color_accuracy = "lc";
    // The last entry is the smallest int32, written as a subtraction because 2147483648 does not
    // fit an int. Its signed encoding is the largest u32, so the widest value of that form goes
    // through the round trip.
    r.external_pdg_order = {21, 21, 21, -2147483647 - 1};
    r.compiled_model_digest = hex('1');
    r.kernel_pack = {"model/eager-kernel-pack.json", "model/eager-kernels"};
    r.plan.runtime_schedule.schema_version = 1;
    // The largest u64 needs the eight-byte integer form. The support words below add 251, the
    // first value that no longer fits one byte, and 2^33, which is past the four-byte form.
    r.plan.runtime_schedule.size_bytes = std::numeric_limits<std::uint64_t>::max();
    r.plan.process_binding.process_support_words = {0, 251, 1ull << 33};
    r.plan.process_binding.remap.source_momentum_signs = {1, -1, 1, -1};
    r.plan.process_binding.remap.parameter_slots = {4, {{0, 1}, {1, 0}}};
    r.plan.color_projection_certificate = RecurrenceColorProjectionCertificate{"c.bin", 1, "lc", true, 12, hex('f')};
    r.plan.helicity_dispatch = RecurrenceHelicityDispatchReference{"abi", "h.bin", 5, hex('a'), hex('b'), 6};
    RecurrenceReadyMetadataV1& m = r.metadata;
    // The NaN default makes a plain comparison of two bodies fail even when they were read back
    // perfectly, so a test that compares whole bodies must first replace it on both sides.
    m.runtime_parameters.push_back({"gs", "coupling", 2, std::numeric_limits<double>::quiet_NaN(), "p0", "re"});
    // Negative zero compares equal to zero, so a lost sign would go unnoticed by equality; the
    // round-trip test looks at the sign bit itself.
    m.prepared_parameter_defaults = {{1.5, -0.0}};
    m.parameter_projection.push_back({0, "p0", 3, std::nullopt, 1});
    m.source_domains = {{vector_source()}, {}};
    m.external_is_initial = {true, true, false, false};
    m.particle_mass_values = {{6, 173.0}};
    m.particle_masses = {{6, "MT"}};
    m.normalization.color_factor = 24.0;
    m.normalization.qcd_coupling_power = 4;
    m.normalization.coupling_policy = "stage";
    m.public_color_flow_sectors = {0, 1};
    m.public_color_flow_ids = {"f0", "f1"};
    m.helicity_map = {0, 5, 10};
    RecurrenceColorContractionReference contraction;
    contraction.materialized_destination_count = 3;
    contraction.fft_provenance = RecurrenceColorFftProvenance{"fft", 4, 1, 2, 3, 4, 5, 6, "cap"};
    m.color_contraction = contraction;
    // The companion is given r.plan as it stands here, so this line has to come after the plan's
    // certificate, dispatch and binding have been filled in.
    r.companion = RecurrenceReadyCompanionV1{hex('9'), r.plan, {{vector_source()}}, {1, 2}};
    // Just the sixteen-byte section header: eight bytes of magic, a 1, and zero in the last four
    // bytes, which hold the length of the section's body.
    b.physics = {'Q', 'E', 'L', 'R', 'P', 'H', 'M', '1', 1, 0, 0, 0, 0, 0, 0, 0};
    return b;
}

// Makes the header agree with an edited body: the body length goes to bytes 16 to 23, lowest byte
// first, and the body's SHA-256 to bytes 24 to 55. Without this an edit would be stopped by the
// length or digest check and never reach the record readers. The image needs at least the 64
// header bytes, or the subtraction wraps around. The parameter is a copy, so the caller's image
// keeps its old header.
Bytes reseal(Bytes image) {
    const std::uint64_t n = image.size() - 64;
    for (int i = 0; i < 8; ++i) image[16 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    const Sha256Digest digest = sha256(std::span<const std::uint8_t>(image).subspan(64));
    std::copy(digest.begin(), digest.end(), image.begin() + 24);
    return image;
}

// Checks the header field by field against independently computed values before decoding, so that
// an error made alike by writer and reader is still caught. It then compares the decoded body with
// the one written.
TEST(BootstrapImage, WrittenAndReadBack) {
    const RecurrenceBootstrapImageBody body = sample_image_body();
    const auto image = encode_recurrence_bootstrap_image(body);
    ASSERT_TRUE(image) << image.error().message;
    const std::size_t n = encoded_size(body);
    ASSERT_EQ(image->size(), n + 64);
    const Bytes head = {'Q', 'E', 'L', 'R', 'B', 'I', 'N', '1', 1, 0, 0, 0, 64, 0, 0, 0};
    EXPECT_EQ(Bytes(image->begin(), image->begin() + 16), head);
    // Puts the length together from single bytes, lowest first, which gives the same result
    // whatever the byte order of the machine running the test.
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length |= std::uint64_t((*image)[16 + i]) << (8 * i);
    EXPECT_EQ(length, n);
    const Sha256Digest digest = sha256(std::span<const std::uint8_t>(*image).subspan(64));
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), image->begin() + 24));
    EXPECT_EQ(Bytes(image->begin() + 56, image->begin() + 64), Bytes(8, 0));
    EXPECT_EQ((*image)[64], 0x01);  // body schema

    const auto back = decode_recurrence_bootstrap_image_body(*image);
    ASSERT_TRUE(back) << back.error().message;
    // NaN != NaN: compare the default's bits, then the rest with it aligned.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->recipe.metadata.runtime_parameters[0].default_value),
              std::bit_cast<std::uint64_t>(body.recipe.metadata.runtime_parameters[0].default_value));
    EXPECT_TRUE(std::signbit(back->recipe.metadata.prepared_parameter_defaults[0][1]));
    // Both bodies are const, so copies are changed. The same field is set to 0.0 on each side,
    // which takes out the single NaN after its bits have been compared above.
    RecurrenceBootstrapImageBody aligned = *back;
    aligned.recipe.metadata.runtime_parameters[0].default_value = 0.0;
    RecurrenceBootstrapImageBody expected = body;
    expected.recipe.metadata.runtime_parameters[0].default_value = 0.0;
    EXPECT_EQ(aligned, expected);
    // The artifact-side prefix reads the same records from the same bytes.
    const auto prefix = decode_recurrence_bootstrap_artifact_records(*image);
    ASSERT_TRUE(prefix) << prefix.error().message;
    EXPECT_EQ(prefix->process, body.process);
    EXPECT_EQ(prefix->payloads, body.payloads);
}

// Covers input that is too long, a count that is far too large and a body cut short. Each image is
// resealed where the body reader is meant to see the damage.
TEST(BootstrapImage, TrailingBytesAndCraftedCounts) {
    const auto image = encode_recurrence_bootstrap_image(sample_image_body());
    ASSERT_TRUE(image);
    Bytes trailing = *image;
    trailing.push_back(0);
    // Not resealed, so the header still states the old length and the extra byte is caught there.
    // After resealing, the length and digest match, and the same byte is found only when the
    // records end before the body does.
    EXPECT_EQ(
        decode_recurrence_bootstrap_image_body(trailing).error(),
        CorvestaError::serialization("pyvorantel-recurrence-bootstrap-image-v1 length is " +
                                     std::to_string(trailing.size()) + ", expected " + std::to_string(image->size())));
    EXPECT_EQ(decode_recurrence_bootstrap_image_body(reseal(trailing)).error(),
              CorvestaError::serialization("pyvorantel-recurrence-bootstrap-image-v1 contains 1 trailing body bytes"));

    // The payload count (one byte, 01, just after the process's last alias)
    // replaced by 2^40: refused as truncation before anything is reserved.
    const RecurrenceBootstrapImageBody body = sample_image_body();
    // The payload list follows the header, the one-byte schema and three records, so their encoded
    // sizes add up to the position of its count.
    const std::size_t at =
        64 + 1 /* schema */ + encoded_size(body.producer) + encoded_size(body.runtime) + encoded_size(body.process);
    Bytes crafted = *image;
    ASSERT_EQ(crafted[at], 0x01);
    // Marker FD and eight bytes, lowest first. The sixth of them is 1, which is 256 to the power
    // 5, or 2^40.
    const Bytes huge = {0xFD, 0, 0, 0, 0, 0, 1, 0, 0};
    crafted.erase(crafted.begin() + static_cast<std::ptrdiff_t>(at));
    crafted.insert(crafted.begin() + static_cast<std::ptrdiff_t>(at), huge.begin(), huge.end());
    const auto refused = decode_recurrence_bootstrap_image_body(reseal(crafted));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Serialization);
    EXPECT_TRUE(refused.error().message.starts_with(
        "could not decode pyvorantel-recurrence-bootstrap-image-v1: truncated input: "))
        << refused.error().message;
    // The artifact-side reader of the open road refuses it the same way.
    EXPECT_FALSE(decode_recurrence_bootstrap_artifact_records(reseal(crafted)));

    // Every truncation of the body is a decoding fault, never a read past the end.
    for (std::size_t n = 64; n < image->size(); n += 7) {
        // Starts with an empty body, because 64 bytes is the bare header, and cuts at one length
        // in seven. Resealing makes the header match the shortened body, so the failure comes from
        // the records.
        const auto r = decode_recurrence_bootstrap_image_body(reseal(Bytes(image->begin(), image->begin() + n)));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Serialization) << n;
    }
}

}  // namespace
}  // namespace corvesta::recurrence_bootstrap

namespace corvesta::recurrence_bootstrap {
namespace {

// Starts from a recipe that passes check_process_ready_recipe, spoils one property per case and
// compares the whole error, including its kind: a mismatch or a bad digest is an integrity error,
// a bad pack path a security error.
TEST(BootstrapImage, RecipeMustBelongToTheProcess) {
    const RecurrenceBootstrapImageBody body = sample_image_body();
    // The sample recipe would fail by itself, so the PDG order is taken from the process and all
    // four digests are set to 64 lower-case hex digits.
    RecurrenceProcessReadyRecipeV1 good = body.recipe;
    good.external_pdg_order = body.process.external_pdgs;
    for (std::string* d : {&good.compiled_model_digest, &good.recurrence_template_catalog_digest,
                           &good.prepared_kernel_pack_digest, &good.direct_template_catalog_digest})
        *d = std::string(64, 'a');
    // Without this baseline a case could pass because of a defect that was already in the recipe
    // and not because of its own edit.
    ASSERT_TRUE(check_process_ready_recipe(good, body.process));
    struct Case {
        const char* label;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*edit)(RecurrenceProcessReadyRecipeV1&);
        CorvestaError error;
    };
    const CorvestaError other =
        CorvestaError::integrity("recurrence process-ready recipe does not match outer process gg_gg");
    const std::vector<Case> cases = {
        {"schema", [](RecurrenceProcessReadyRecipeV1& r) { r.schema_version = 2; }, other},
        {"key", [](RecurrenceProcessReadyRecipeV1& r) { r.key = "gg_ggg"; }, other},
        {"pdg order", [](RecurrenceProcessReadyRecipeV1& r) { r.external_pdg_order.pop_back(); }, other},
        {"pack path", [](RecurrenceProcessReadyRecipeV1& r) { r.kernel_pack.payload_root = "model/eager-kernels/"; },
         CorvestaError::security("recurrence process-ready recipe has non-canonical prepared-pack paths")},
        {"upper-case digest", [](RecurrenceProcessReadyRecipeV1& r) { r.compiled_model_digest = std::string(64, 'A'); },
         CorvestaError::integrity("recurrence process-ready compiled model digest is not canonical SHA-256")},
        {"short digest", [](RecurrenceProcessReadyRecipeV1& r) { r.direct_template_catalog_digest.pop_back(); },
         CorvestaError::integrity("recurrence process-ready direct-template catalog digest is not canonical SHA-256")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh copy for each case keeps one edit from leaking into the next.
        RecurrenceProcessReadyRecipeV1 r = good;
        c.edit(r);
        EXPECT_EQ(check_process_ready_recipe(r, body.process).error(), c.error);
    }
    // The whole-image decoder runs the physics section's checks on the body's
    // physics bytes (here a bare header that claims no body).
    const auto image = encode_recurrence_bootstrap_image(body);
    ASSERT_TRUE(image);
    const auto decoded = decode_recurrence_bootstrap_image(*image);
    ASSERT_FALSE(decoded);
    // The body still has the sample's mismatched PDG order, yet the expected error is the physics
    // one, so the physics section has to be examined before the recipe is compared with the
    // process.
    EXPECT_EQ(decoded.error().kind, CorvestaErrorKind::Serialization);
    EXPECT_TRUE(decoded.error().message.starts_with("could not decode pyvorantel-recurrence-bootstrap-physics-v1: "))
        << decoded.error().message;
}

}  // namespace
}  // namespace corvesta::recurrence_bootstrap

#include "core/engine/recurrence_bootstrap/physics_section.hpp"
#include "core/json/json.hpp"
#include "tests/core/physics/physics_fixtures.hpp"

namespace corvesta::recurrence_bootstrap {
namespace {

// A whole image the decoder accepts: the sample body with a real physics
// section (a fixture with nested extensions) and a process and recipe that
// name that physics.
RecurrenceBootstrapImageBody whole_body() {
    RecurrenceBootstrapImageBody b = sample_image_body();
    physics::ProcessPhysics p = physics::testing::fixture_physics("gg_gg.json");
    // The added extension holds positive, negative and fractional numbers, a string, null, a
    // boolean, nested arrays and empty containers, so the byte flips below also land in the
    // encodings of these JSON kinds.
    p.extensions["nest"] = *json::parse_value(R"({"a": [1, -2, 0.5, "s", null, true, {"k": []}], "b": {}})");
    b.process.id = p.process_id;
    b.process.expression = p.process;
    b.process.color_accuracy = "lc";
    b.process.external_pdgs.clear();
    for (const physics::ExternalParticle& e : p.external_particles) b.process.external_pdgs.push_back(e.pdg);
    b.recipe.key = b.process.id;
    b.recipe.process = b.process.expression;
    // Must follow the loop that refills the process's list, since the recipe has to carry the same
    // PDG codes in the same order.
    b.recipe.external_pdg_order = b.process.external_pdgs;
    for (std::string* d : {&b.recipe.compiled_model_digest, &b.recipe.recurrence_template_catalog_digest,
                           &b.recipe.prepared_kernel_pack_digest, &b.recipe.direct_template_catalog_digest})
        *d = hex('a');
    b.physics = *encode_bootstrap_physics_section(p);
    return b;
}

// What counts as an orderly refusal: the error says something and is not of the Internal kind.
bool is_refusal(const CorvestaError& e) { return !e.message.empty() && e.kind != CorvestaErrorKind::Internal; }

// Changes each body byte in three ways, then cuts the body at each length. Flips may leave a valid
// image, so only the quality of a refusal is checked; cuts must fail.
TEST(HostileImage, EveryByteFlippedAndResealedIsDecodedOrRefused) {
    const Bytes good = *encode_recurrence_bootstrap_image(whole_body());
    const auto accepted = decode_recurrence_bootstrap_image(good);
    ASSERT_TRUE(accepted) << accepted.error().message;
    // Resealed, so every byte reaches the record readers: any result is an
    // image or a refusal, never a read past the input or an abort.
    for (std::size_t i = 64; i < good.size(); ++i) {
        // 01 flips a flag or moves an index to its neighbour, 80 makes a small number large, and
        // FF turns small values into integer markers, for example 04 into FB and 02 into FD.
        for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
            SCOPED_TRACE(::testing::Message() << "byte " << i << " ^ " << int(mask));
            Bytes mutated = good;
            mutated[i] ^= mask;
            const auto r = decode_recurrence_bootstrap_image(reseal(mutated));
            if (!r) {
                EXPECT_TRUE(is_refusal(r.error())) << kind_name(r.error().kind) << ": " << r.error().message;
            }
        }
    }
    for (std::size_t n = 64; n < good.size(); ++n) {
        // The body ends with the length-prefixed physics section, so wherever the cut falls some
        // member is left short and the result is a decoding fault.
        const auto r = decode_recurrence_bootstrap_image(reseal(Bytes(good.begin(), good.begin() + n)));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Serialization) << n << ": " << r.error().message;
    }
}

// The varint at `at` (one byte in the good image) replaced by `wide` and the
// body resealed.
Bytes with_varint(const Bytes& image, std::size_t at, const Bytes& wide) {
    Bytes out = image;
    // Erasing one byte and inserting the wide form shifts the rest of the body. Overwriting in
    // place would destroy the fields behind the varint and blur which one caused the refusal.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), wide.begin(), wide.end());
    return reseal(out);
}

TEST(HostileImage, HugeCountsAndLengthsAreRefusedBeforeAnythingIsReserved) {
    const RecurrenceBootstrapImageBody body = whole_body();
    const Bytes good = *encode_recurrence_bootstrap_image(body);
    const std::size_t payloads =
        64 + 1 + encoded_size(body.producer) + encoded_size(body.runtime) + encoded_size(body.process);
    const std::size_t distribution = 64 + 1;  // the producer's first string
    const Bytes two_32 = {0xFD, 0, 0, 0, 0, 1, 0, 0, 0};
    const Bytes two_40 = {0xFD, 0, 0, 0, 0, 0, 1, 0, 0};
    const Bytes max_u32 = {0xFC, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes max_u64 = {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The value is only 1, but marker FE announces sixteen bytes, so it is refused for its width
    // and expects another message than the large counts.
    const Bytes u128 = {0xFE, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::string truncated = "could not decode pyvorantel-recurrence-bootstrap-image-v1: truncated input: ";
    struct Case {
        const char* label;
        std::size_t at;
        Bytes wide;
        std::string prefix;
    };
    // Both targets must be one-byte varints, because with_varint removes exactly one byte. The
    // second check also confirms the offset, as the byte has to equal the length of the producer's
    // first string.
    ASSERT_EQ(good[payloads], 0x01);
    ASSERT_EQ(good[distribution], body.producer.distribution.size());
    const std::vector<Case> cases = {
        {"payload count 2^32", payloads, two_32, truncated},
        {"payload count 2^40", payloads, two_40, truncated},
        {"payload count u32 max", payloads, max_u32, truncated},
        {"payload count u64 max", payloads, max_u64, truncated},
        {"payload count u128", payloads, u128,
         "could not decode pyvorantel-recurrence-bootstrap-image-v1: invalid integer: expected u64, found marker byte 254"},
        {"string length 2^40", distribution, two_40, truncated},
        {"string length u64 max", distribution, max_u64, truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = decode_recurrence_bootstrap_image(with_varint(good, c.at, c.wide));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Serialization);
        EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    }

    // Inside the physics section: the particle count, then the length of the
    // section itself as the body's last member.
    const std::size_t section = good.size() - body.physics.size();
    const physics::ProcessPhysics& p = physics::testing::fixture_physics("gg_gg.json");
    // Adds up what precedes the particle count in the section: the 16 header bytes and the fields
    // written before it. The fixture is loaded without the nested extension, which does no harm
    // because only these leading fields are measured; the assertion below confirms the position.
    const std::size_t particles =
        section + 16 + varint_size(p.schema_version) + string_size(p.kind) + string_size(p.process_id) +
        string_size(p.process) + 1 + string_size(p.coverage.helicities) + string_size(p.coverage.color) +
        string_size(p.coverage.color_kind) + varint_size(p.coverage.structural_zero_helicity_count);
    ASSERT_EQ(good[particles], p.external_particles.size());
    for (const Bytes& wide : {two_32, two_40, max_u64}) {
        Bytes edited = good;
        edited.erase(edited.begin() + static_cast<std::ptrdiff_t>(particles));
        edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(particles), wide.begin(), wide.end());
        // The section header's body length follows the edit.
        const std::uint32_t length = static_cast<std::uint32_t>(body.physics.size() - 16 + wide.size() - 1);
        for (int k = 0; k < 4; ++k) edited[section + 12 + k] = static_cast<std::uint8_t>(length >> (8 * k));
        // The body's length prefix of the section grows with it.
        const std::size_t prefix = section - varint_size(body.physics.size());
        const std::size_t grown = body.physics.size() + wide.size() - 1;
        // The prefix is overwritten in place below, which works only if the grown size needs as
        // many bytes as the old one. Crossing a varint boundary would overwrite the start of the
        // section.
        ASSERT_EQ(varint_size(grown), varint_size(body.physics.size()));
        Bytes encoded_length;
        CompactRecordWriter(encoded_length).varint(grown);
        std::copy(encoded_length.begin(), encoded_length.end(), edited.begin() + static_cast<std::ptrdiff_t>(prefix));
        // Resealing comes last because it covers the edited count, the section header and the
        // length prefix. The expected message names the physics section, which shows that the
        // outer lengths were accepted.
        const auto r = decode_recurrence_bootstrap_image(reseal(edited));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(
            "could not decode pyvorantel-recurrence-bootstrap-physics-v1: truncated input: "))
            << r.error().message;
    }
    const std::size_t prefix = section - varint_size(body.physics.size());
    for (const Bytes& wide : {two_40, max_u64}) {
        Bytes edited = good;
        // The section's own length may take several bytes, so the whole varint between prefix and
        // section is removed; with_varint would take out just one. This length belongs to the
        // body, hence the fault names the image and not the physics section.
        edited.erase(edited.begin() + static_cast<std::ptrdiff_t>(prefix),
                     edited.begin() + static_cast<std::ptrdiff_t>(section));
        edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(prefix), wide.begin(), wide.end());
        const auto r = decode_recurrence_bootstrap_image(reseal(edited));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(truncated)) << r.error().message;
    }
}

}  // namespace
}  // namespace corvesta::recurrence_bootstrap
