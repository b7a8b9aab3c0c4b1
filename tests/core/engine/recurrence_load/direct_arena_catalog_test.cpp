// The Direct-Arena template catalogue of a prepared kernel pack: the test
// generator's QCD catalogue bound to built-in intrinsics (its digests taken
// with hashlib), read against a pack that authenticates it, changed one
// member at a time; and a native prepared-call template whose library
// constructor writes a marker file that must stay absent until the library
// bytes have the declared digest and the exported name is proven.
#include <unistd.h>

#include <complex>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "core/artifact/artifact_directory.hpp"
#include "core/engine/recurrence_load/direct_arena_catalog.hpp"
#include "core/evaluator/tarnex_plane_application.hpp"
#include "tests/core/engine/recurrence_load/native_contribution.hpp"
#include "tests/support/whole_file.hpp"

namespace corvesta {
namespace {

namespace fs = std::filesystem;
using K = CorvestaErrorKind;

// Read again for each world, so that a change made by one case cannot reach the next. The
// directory comes from the build through a macro.
std::string fixture_text() {
    return test_support::read_whole_text(fs::path(CORVESTA_RECURRENCE_FIXTURES) / "runtime.direct_catalog.json");
}

// These accessors return references into the JSON tree, so assigning through them edits the
// catalogue in place. They dereference what the lookup returns without a check: the value must
// have the expected type and the member must exist. Use set to add a member that may be absent.
json::Object& object(json::Value& v) { return *v.as_object(); }
json::Value& member(json::Value& v, std::string_view key) { return *object(v).find(key); }
json::Value& template_at(json::Value& catalog, std::size_t i) { return (*member(catalog, "templates").as_array())[i]; }
// The payload binding says how a template is carried out, as a built-in intrinsic or as a prepared
// call. Most of the changes below are made inside it.
json::Value& binding_at(json::Value& catalog, std::size_t i) {
    return member(template_at(catalog, i), "payload_binding");
}
// Replaces the member or adds it. Passing a default json::Value leaves the member present but
// null, which is different from erasing it.
void set(json::Value& v, std::string_view key, json::Value value) {
    object(v).insert_or_assign(std::string(key), std::move(value));
}

// Holds a catalogue, a matching pack and a temporary directory that agree with each other until a
// test changes something. The order of use is to build the world, edit catalogue, pack or
// inventory, and then call parse or bind. Both seal the catalogue through text first, so an edit
// is judged on its own merits and not as a digest mismatch.
struct CatalogWorld {
    json::Value catalog;
    kernel_pack::PreparedKernelPackManifest pack;
    std::string pack_digest;
    bool reseal = true;  // recompute the catalogue digest after a change
    fs::path root;
    fs::path marker;
    // Keyed by payload path and copied into a new payload map whenever context is called, so a
    // change made to an entry before bind still counts.
    std::map<std::string, artifact::Payload, std::less<>> inventory;

    // The pack is given the backend, target and portability that the catalogue declares. Its
    // digest is read from the catalogue itself, so the identity check passes until a case replaces
    // pack_digest.
    CatalogWorld() {
        catalog = *json::parse_value(fixture_text());
        pack_digest = member(catalog, "prepared_kernel_pack_digest").as_string()->c_str();
        pack.backend = "cpp";
        pack.target.target_triple = "x86_64-unknown-linux-gnu";
        pack.target.portable = false;
        // mkdtemp writes the final name into this buffer, so it has to be a modifiable array. The
        // path is then made canonical, which removes symbolic links from it before other paths are
        // built on it.
        char pattern[] = "/tmp/recurrence_catalog_XXXXXX";
        root = fs::canonical(::mkdtemp(pattern));
        marker = root / "constructor-ran";
    }
    // Removes the library and the marker along with the directory. A world must not be copied,
    // because the first of the two destroyed would delete the directory under the other.
    ~CatalogWorld() { fs::remove_all(root); }

    // Returns whatever the catalogue holds at the moment. After an edit this is the old digest
    // until text has been called.
    std::string digest() { return *member(catalog, "catalog_digest").as_string(); }

    // Seals the catalogue and returns its JSON. It also changes the world: it may rewrite the
    // digest member and fill in the provenance of the pack, so it has to run before digest() is
    // read or the pack is used.
    std::string text() {
        if (reseal) {
            // The digest cannot cover itself, so it is computed over a copy without that member
            // and then stored in the original.
            json::Value stripped = catalog;
            object(stripped).erase("catalog_digest");
            set(catalog, "catalog_digest", json::Value(json::canonical_json_sha256_hex(stripped)));
        }
        // Built after the sealing because it quotes the new digest, which is how the pack vouches
        // for this catalogue.
        json::Object provenance;
        provenance.insert_or_assign("prepared_kernel_pack_digest", json::Value(pack_digest));
        provenance.insert_or_assign("direct_template_catalog_digest", json::Value(digest()));
        // Filled in only while null, so a test that supplies its own provenance keeps it. The
        // first sealing also sticks: changing the catalogue after one call and sealing it again
        // would leave the pack vouching for the earlier digest.
        if (pack.provenance.is_null()) pack.provenance = json::Value(std::move(provenance));
        return json::to_json(catalog);
    }

    Result<RecurrenceDirectTemplateCatalogManifest> parse() {
        // Needs its own statement. C++ does not fix the order in which arguments are evaluated, so
        // calling text() and digest() in one argument list could pass the digest from before the
        // sealing.
        const std::string t = text();
        return parse_prepared_direct_arena_template_catalog(pack, t, pack_digest, digest());
    }

    // Wraps the temporary directory as a loaded artifact whose payloads are the current inventory.
    // The results are dereferenced unchecked, so the directory has to exist and resolve.
    evaluator::EvaluatorPayloadContext context() const {
        artifact::LoadedArtifact loaded;
        loaded.root = root;
        loaded.payloads = std::make_shared<const artifact::PayloadMap>(inventory.begin(), inventory.end());
        loaded.directory = *artifact::ArtifactDirectory::open(root);
        return *artifact::resolve_evaluator_payload_root(loaded, root);
    }

    // Unlike parse, this goes through the pack: the sealed text is placed in it and the bind takes
    // it out again. The text is renewed on each call, so bind can be used after parse on the same
    // world. The assignment comes first for the same reason as in parse, since digest() must see
    // the sealed value.
    Result<PreparedExecutorPool> bind() {
        pack.recurrence_direct_template = text();
        return bind_prepared_direct_arena_catalog(pack, context(), pack_digest, digest());
    }

    // Template `i` (a contribution) becomes a native prepared call of
    // kernel 17 in a library of the pack's payloads.
    bool use_native_call(std::size_t i) {
        // The library is built in the temporary directory and writes the marker when it is loaded.
        // Empty bytes mean that it could not be built; the function then returns false before it
        // has touched the pack or the catalogue, and the caller can skip.
        const auto native = test_support::native_contribution_library(root, marker, "k17.so");
        if (native.bytes.empty()) return false;
        const std::vector<std::uint8_t>& library = native.bytes;
        const std::string path = native.payload.path;
        // Registers the file with its digest as a payload of the artifact. This is a second
        // declaration of the digest, separate from the one in the binding, and the tests falsify
        // them one at a time.
        inventory[path] = native.payload;

        // The kernel has two complex inputs, the left current and a real coupling. Each takes a
        // real and an imaginary binding, which is why four parameter bindings are expected below.
        kernel_pack::PreparedKernelManifest kernel;
        kernel.kernel_id = 17;
        kernel.input_contracts.resize(2);
        kernel.input_contracts[0].role = "left-current";
        kernel.input_contracts[1].role = "coupling-real";
        json::Object metadata;
        // The library path is stated here and again in the template's binding. The two have to
        // agree, or the bind refuses the call as not matching its kernel.
        metadata.insert_or_assign("kind", json::Value("compiled-complex-evaluator"));
        metadata.insert_or_assign("library_path", json::Value(path));
        kernel.f64_evaluator_manifest = json::Value(std::move(metadata));
        pack.kernels.push_back(std::move(kernel));

        // From here the binding turns from an intrinsic into a prepared call. The two intrinsic
        // members become null and the kernel id, which an intrinsic may not carry, is set. Leaving
        // either half undone would make it a mixture that is refused.
        json::Value& b = binding_at(catalog, i);
        const auto text = [](std::string_view s) { return json::Value(std::string(s)); };
        set(b, "kind", text("prepared-direct-call"));
        set(b, "runtime_template", json::Value());
        set(b, "intrinsic_contract_digest", json::Value());
        set(b, "prepared_kernel_id", json::Value(std::uint64_t{17}));
        // The list has to name the source application and nothing else.
        json::Array paths;
        paths.push_back(text(path));
        set(b, "payload_paths", json::Value(std::move(paths)));
        set(b, "source_application_path", text(path));
        set(b, "source_application_sha256", text(sha256_hex(library)));
        set(b, "source_application_abi", text("symbolica.compiled-cpp.complex-f64.v1"));
        set(b, "direct_application_abi", text("pyvorantel-recurrence-native-direct-library-v1"));
        set(b, "native_entry_point", text(native.symbol));
        set(b, "prepared_template_semantic_digest", text(std::string(64, 'b')));
        // The slots that receive the real and the imaginary part of the row's exact factor. They
        // refer to the first two scalars built below, and both are required.
        json::Array slots;
        slots.push_back(json::Value(std::uint64_t{0}));
        slots.push_back(json::Value(std::uint64_t{1}));
        set(b, "exact_factor_scalar_slots", json::Value(std::move(slots)));
        // Scalars: the exact factor's two parts, then the coupling 0.5 and
        // its imaginary lane -0.0; kernel inputs bind plane 0 / scalar 2 / 3.
        const auto tagged = [](std::string_view kind, std::vector<std::pair<std::string, json::Value>> members) {
            // Builds one tagged projection: an object with its kind and the given members. The
            // members arrive by value so that they can be moved into the object.
            json::Object o;
            o.insert_or_assign("kind", json::Value(std::string(kind)));
            for (auto& [k, v] : members) o.insert_or_assign(k, std::move(v));
            return json::Value(std::move(o));
        };
        // Four scalars in a fixed order, matching scalar_input_count. Later cases address them by
        // position, for example scalar 3 for the imaginary lane of the coupling.
        json::Array scalars;
        scalars.push_back(tagged("exact-factor", {{"imaginary", json::Value(false)}}));
        scalars.push_back(tagged("exact-factor", {{"imaginary", json::Value(true)}}));
        scalars.push_back(tagged("literal", {{"value", json::Value(0.5)}}));
        scalars.push_back(tagged("literal", {{"value", json::Value(-0.0)}}));
        set(b, "scalar_projections", json::Value(std::move(scalars)));
        set(b, "scalar_input_count", json::Value(std::uint64_t{4}));
        // One plane is enough: the real part of component 1 of parent 0. That makes 0 the only
        // valid plane index, which the out-of-bounds case relies on.
        json::Array planes;
        planes.push_back(tagged("parent-current", {{"parent", json::Value(std::uint64_t{0})},
                                                   {"component", json::Value(std::uint64_t{1})},
                                                   {"imaginary", json::Value(false)}}));
        set(b, "input_plane_projections", json::Value(std::move(planes)));
        set(b, "input_plane_count", json::Value(std::uint64_t{1}));
        // The order is real then imaginary, input by input. Input 0, the left current, reads plane
        // 0 for both halves; input 1, the coupling, reads scalar 2 = 0.5 and scalar 3 = -0.0. The
        // negative zero counts as no imaginary part, so the coupling passes as real.
        json::Array bindings;
        bindings.push_back(tagged("plane", {{"index", json::Value(std::uint64_t{0})}}));
        bindings.push_back(tagged("plane", {{"index", json::Value(std::uint64_t{0})}}));
        bindings.push_back(tagged("scalar", {{"index", json::Value(std::uint64_t{2})}}));
        bindings.push_back(tagged("scalar", {{"index", json::Value(std::uint64_t{3})}}));
        set(b, "parameter_bindings", json::Value(std::move(bindings)));
        return true;
    }
};

// Positions in the generator's list of 24 templates, so they must follow if the generator reorders
// it. That the first equals the kernel id 17 used by the prepared calls is a coincidence: one is a
// template index, the other a name for a kernel in the pack.
constexpr std::size_t kFirstContribution = 17;
constexpr std::size_t kIdentityFinalizerTemplate = 23;

// The unedited catalogue has to pass both the parse and the bind. Sealing it a second time changes
// nothing, as the content is the same, so the digest recorded in the pool still equals the one
// read from the world afterwards.
TEST(DirectArenaCatalog, TheGeneratorsCatalogueBindsEveryTemplateToItsIntrinsic) {
    CatalogWorld w;
    const auto parsed = w.parse();
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->templates.size(), 24u);
    const auto pool = w.bind();
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    EXPECT_FALSE(w.pack.recurrence_direct_template.has_value());  // taken out of the pack
    ASSERT_EQ(pool->entries.size(), 24u);
    EXPECT_EQ(pool->identity_finalizer, std::optional<std::uint32_t>(kIdentityFinalizerTemplate));
    // An entry exists for all 24 templates, but not all are bound to an executor: the source at 5
    // is left unbound, while the first contribution is bound.
    EXPECT_FALSE(pool->bound[5]);  // a source
    EXPECT_TRUE(pool->bound[kFirstContribution]);
    EXPECT_EQ(pool->fused[kFirstContribution].kind_class, 1);
    // The second member is false for an intrinsic. The native test below expects true for the same
    // template, with the size of 4 unchanged.
    EXPECT_EQ(pool->shapes[kFirstContribution], (std::optional<ContributionShape>(ContributionShape{4, false})));
    EXPECT_EQ(pool->semantic_bindings.size(), 24u);
    EXPECT_EQ(pool->catalog_digest, w.digest());
    EXPECT_EQ(pool->backend, "cpp");
}

// One table row. The change receives the base world, so the JIT test can use this type with its
// derived world. That test also passes a null message for an error it matches in part.
struct CatalogCase {
    const char* name;
    std::function<void(CatalogWorld&)> mutate;
    K kind;
    const char* message;  // a Serialization message is matched as a prefix
};

// Each row makes one refusal stand out, and several have to change two places to get there. The
// parse stops at its first error, so the expected messages also depend on the order of the checks;
// moving a check in the parser can change which message a row sees.
TEST(DirectArenaCatalog, EveryStepNamesWhatItRefuses) {
    const auto text = [](std::string_view s) { return json::Value(std::string(s)); };
    const std::vector<CatalogCase> table = {
        {"missing member", [](CatalogWorld& w) { object(w.catalog).erase("backend_abi"); }, K::Serialization,
         "could not parse prepared Direct-Arena recurrence template catalog: missing field `backend_abi`"},
        {"optimization level negative",
         [](CatalogWorld& w) { set(w.catalog, "optimization_level", json::Value(std::int64_t{-1})); }, K::Serialization,
         "could not parse prepared Direct-Arena recurrence template catalog: invalid value"},
        {"ABI", [text](CatalogWorld& w) { set(w.catalog, "canonicalization_abi", text("other")); }, K::Compatibility,
         "prepared Direct-Arena recurrence catalog has an unsupported ABI"},
        {"upper-case compiled-model digest",
         [text](CatalogWorld& w) { set(w.catalog, "compiled_model_digest", text(std::string(64, 'A'))); }, K::Artifact,
         "Direct-Arena compiled-model digest must be a lowercase SHA-256 digest"},
        {"expected pack differs", [](CatalogWorld& w) { w.pack_digest = std::string(64, 'c'); }, K::Integrity,
         "prepared Direct-Arena catalog identity does not match the recurrence artifact"},
        {"provenance silent", [](CatalogWorld& w) { w.pack.provenance = json::Value(json::Object()); }, K::Integrity,
         "prepared kernel-pack provenance does not authenticate the Direct-Arena catalog"},
        {"pack backend", [](CatalogWorld& w) { w.pack.backend = "asm"; }, K::Integrity,
         "Direct-Arena catalog backend or target does not match its prepared kernel pack"},
        {"portable native",
         [](CatalogWorld& w) {
             set(w.catalog, "portable", json::Value(true));
             // The pack has to become portable too. With the catalogue alone changed, the
             // comparison of the two targets would fail first and the rule that C++ and assembly
             // templates are target-native would not be reached.
             w.pack.target.portable = true;
         },
         K::Compatibility, "Direct-Arena C++/ASM templates must be target-native"},
        {"jit at O3",
         [text](CatalogWorld& w) {
             set(w.catalog, "backend", text("jit"));
             set(w.catalog, "target_triple", text("tarnex-storage-v3-portable"));
             set(w.catalog, "portable", json::Value(true));
             // Backend and target are changed on both sides so that they still match each other.
             // The optimization level stays as the generator wrote it, and that is what gets
             // refused. The templates keep the old backend, which does no harm because the
             // catalogue's own policy is checked before theirs.
             w.pack.backend = "jit";
             w.pack.target = {true, 64, "little", "tarnex-storage-v3-portable", {}};
         },
         K::Compatibility, "Direct-Arena JIT templates require portable TarnEx O2 applications"},
        {"stale digest",
         [text](CatalogWorld& w) {
             // Without resealing, the edited settings digest no longer fits the stored catalogue
             // digest. The value is a well-formed digest, so the format check passes and the
             // comparison has to find the change.
             w.reseal = false;
             set(w.catalog, "optimization_settings_digest", text(std::string(64, 'd')));
         },
         K::Integrity, "Direct-Arena catalog digest does not match its canonical metadata"},
        {"no template", [](CatalogWorld& w) { set(w.catalog, "templates", json::Value(json::Array())); }, K::Artifact,
         "Direct-Arena template catalog is empty"},
        {"executor ids not dense",
         [](CatalogWorld& w) { set(template_at(w.catalog, 1), "direct_executor_id", json::Value(std::uint64_t{2})); },
         K::Integrity, "Direct-Arena executor IDs must be dense and zero-based"},
        {"repeated template id",
         [](CatalogWorld& w) {
             set(template_at(w.catalog, 1), "template_id",
                 *member(template_at(w.catalog, 0), "template_id").as_string());
         },
         K::Integrity, "Direct-Arena template IDs and semantic binding keys must be unique"},
        {"template policy",
         [](CatalogWorld& w) { set(template_at(w.catalog, 3), "optimization_level", json::Value(std::uint64_t{2})); },
         K::Integrity, "Direct-Arena template policy does not match its catalog"},
        {"alignment not a power of two",
         [](CatalogWorld& w) { set(template_at(w.catalog, 3), "alignment_bytes", json::Value(std::uint64_t{48})); },
         K::Artifact, "Direct-Arena template has an invalid shape or SIMD contract"},
        {"aliasing of a closure",
         [](CatalogWorld& w) { set(template_at(w.catalog, 0), "destination_aliasing", json::Value(true)); },
         K::Integrity, "Direct-Arena destination operation or aliasing does not match its role"},
        {"binding ABI", [text](CatalogWorld& w) { set(binding_at(w.catalog, 0), "abi", text("v1")); }, K::Compatibility,
         "Direct-Arena payload binding ABI \"v1\" is unsupported; regenerate the prepared model with this pyVoranTel version"},
        {"swapped parents of a finalization",
         [](CatalogWorld& w) {
             // Template 2 is a finalization, for which a swap of two parents is not a valid
             // permutation.
             json::Array p;
             p.push_back(json::Value(std::uint64_t{1}));
             p.push_back(json::Value(std::uint64_t{0}));
             set(binding_at(w.catalog, 2), "contribution_parent_permutation", json::Value(std::move(p)));
         },
         K::Integrity, "Direct-Arena payload binding has an invalid parent permutation"},
        {"intrinsic without a template",
         [](CatalogWorld& w) { set(binding_at(w.catalog, 2), "runtime_template", json::Value()); }, K::Artifact,
         "Direct-Arena intrinsic has no runtime template"},
        {"intrinsic with a kernel id",
         [](CatalogWorld& w) { set(binding_at(w.catalog, 2), "prepared_kernel_id", json::Value(std::uint64_t{3})); },
         K::Integrity, "Corvesta Direct-Arena intrinsics carry prepared-call metadata"},
        {"unknown finalization",
         [text](CatalogWorld& w) { set(binding_at(w.catalog, 2), "runtime_template", text("x")); }, K::Compatibility,
         "unsupported Direct-Arena intrinsic \"x\" for role \"finalization\""},
        {"contribution scale missing",
         [](CatalogWorld& w) {
             set(binding_at(w.catalog, kFirstContribution), "scalar_projections", json::Value(json::Array()));
         },
         K::Integrity, "Direct-Arena contribution intrinsic metadata is inconsistent"},
        {"unknown contribution",
         [text](CatalogWorld& w) { set(binding_at(w.catalog, kFirstContribution), "runtime_template", text("x")); },
         K::Compatibility, "unsupported Direct-Arena recurrence contribution intrinsic \"x\""},
        {"pending call",
         [text](CatalogWorld& w) { set(binding_at(w.catalog, 0), "kind", text("pending-direct-call-abi")); },
         K::Compatibility, "prepared Direct-Arena callable is not executable; recompile with a supported backend"},
    };
    // A new world for each row, since the changes are destructive. Parsing alone is enough here:
    // no library is involved in these refusals.
    for (const CatalogCase& c : table) {
        SCOPED_TRACE(c.name);
        CatalogWorld w;
        c.mutate(w);
        const auto parsed = w.parse();
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind, c.kind) << parsed.error().message;
        // A parse failure may carry further detail after the expected text, so only its beginning
        // is fixed. The other kinds are compared whole.
        if (c.kind == K::Serialization)
            EXPECT_TRUE(parsed.error().message.starts_with(c.message)) << parsed.error().message;
        else EXPECT_EQ(parsed.error().message, c.message);
    }
}

// A record can also be written as an array of its values in field order. That form gets through
// the record parser, so the failure is an Artifact error and not a Serialization one; it is
// refused afterwards because the canonical digest leaves out a member by name, which needs an
// object.
TEST(DirectArenaCatalog, TheArrayFormPassesTheRecordChecksButHasNoCanonicalDigest) {
    CatalogWorld w;
    w.text();  // seals the digest and the provenance
    // The field order of the catalogue record. Values are matched by position in this form, so the
    // list has to follow the record; a wrong order would fail in the record parser and the test
    // would no longer reach the digest step.
    static constexpr std::string_view kOrder[] = {"abi",
                                                  "backend_abi",
                                                  "canonicalization_abi",
                                                  "backend",
                                                  "target_triple",
                                                  "portable",
                                                  "optimization_level",
                                                  "compiled_model_digest",
                                                  "recurrence_template_catalog_digest",
                                                  "prepared_kernel_pack_digest",
                                                  "prepared_kernel_contract_digest",
                                                  "prepared_kernel_payload_digest",
                                                  "optimization_settings_digest",
                                                  "templates",
                                                  "catalog_digest"};
    // The members are copied, so the world's catalogue stays an object and w.digest() below still
    // works.
    json::Array positional;
    for (const std::string_view key : kOrder) positional.push_back(member(w.catalog, key));
    const std::string text = json::to_json(json::Value(std::move(positional)));
    const auto parsed = parse_prepared_direct_arena_template_catalog(w.pack, text, w.pack_digest, w.digest());
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, K::Artifact);
    EXPECT_EQ(parsed.error().message, "Direct-Arena catalog must be an object");
}

// The absence is reported although the world has not been sealed and its pack has no provenance
// yet, so this check comes before the others. The second half stores the sealed text in the same
// pack and the load succeeds.
TEST(DirectArenaCatalog, APackWithoutACatalogueAsksForARecompile) {
    CatalogWorld w;
    const auto loaded = load_prepared_direct_arena_template_catalog(w.pack, w.pack_digest, w.digest());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message,
              "prepared model has no Direct-Arena recurrence template catalog; recompile the model");
    w.pack.recurrence_direct_template = w.text();
    EXPECT_TRUE(load_prepared_direct_arena_template_catalog(w.pack, w.pack_digest, w.digest()).has_value());
}

// Loading runs the library's constructor, which leaves the marker, so the marker tells whether
// foreign code has run. Three blocks falsify one fact each and expect no marker; the last part
// keeps all facts true and expects it.
TEST(DirectArenaCatalog, ANativeCallLoadsOnlyDigestCheckedBytesUnderItsProvenName) {
    {
        CatalogWorld w;
        // Only the first block skips. Once the library has been built here the compiler is known
        // to work, so the later blocks assert it instead.
        if (!w.use_native_call(kFirstContribution)) GTEST_SKIP() << "no C compiler";
        set(binding_at(w.catalog, kFirstContribution), "source_application_sha256", json::Value(std::string(64, 'e')));
        // The binding declares a well-formed digest that is not that of the library, while the
        // inventory entry is right. The error has to show the digest that was expected.
        const auto pool = w.bind();
        ASSERT_FALSE(pool.has_value());
        EXPECT_EQ(pool.error().kind, K::Integrity);
        EXPECT_TRUE(pool.error().message.starts_with("Direct-Arena source application ")) << pool.error().message;
        EXPECT_NE(pool.error().message.find("expected " + std::string(64, 'e')), std::string::npos);
        EXPECT_FALSE(fs::exists(w.marker));
    }
    {
        // The library is declared for another digest: refused while read.
        CatalogWorld w;
        ASSERT_TRUE(w.use_native_call(kFirstContribution));
        // Now the other way round: the binding is right and the inventory is wrong. The inventory
        // holds this one payload, so begin() is the library.
        w.inventory.begin()->second.sha256 = std::string(64, 'f');
        EXPECT_FALSE(w.bind().has_value());
        EXPECT_FALSE(fs::exists(w.marker));
    }
    {
        CatalogWorld w;
        ASSERT_TRUE(w.use_native_call(kFirstContribution));
        set(binding_at(w.catalog, kFirstContribution), "native_entry_point",
            json::Value(std::string("pyvorantel_recurrence_direct_contribution_k17_v1")));
        // Both digests are right this time and the entry point alone is wrong. A name in the
        // catalogue is not looked up as given; it has to match the one that belongs to the kernel,
        // and this is settled before the library is loaded.
        const auto pool = w.bind();
        ASSERT_FALSE(pool.has_value());
        EXPECT_EQ(pool.error().message,
                  "Direct-Arena callable source does not match its target-native prepared kernel");
        EXPECT_FALSE(fs::exists(w.marker));
    }
    // The control for the three blocks above: with nothing falsified the constructor does run,
    // which proves that an absent marker means something.
    CatalogWorld w;
    ASSERT_TRUE(w.use_native_call(kFirstContribution));
    const auto pool = w.bind();
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    EXPECT_TRUE(fs::exists(w.marker));
    const auto& entry = pool->entries[kFirstContribution];
    ASSERT_TRUE(entry.has_value());
    ASSERT_NE(entry->native, nullptr);
    EXPECT_NE(entry->native->entry, nullptr);
    // The coupling was found by following the kernel's coupling-real input through parameter
    // binding 2 to scalar 2, the literal 0.5, and is now stored with the executor.
    ASSERT_TRUE(entry->native->coupling.has_value());
    EXPECT_EQ((*entry->native->coupling)[0], 0.5);
    EXPECT_EQ(pool->shapes[kFirstContribution], (std::optional<ContributionShape>(ContributionShape{4, true})));
}

// Starts from a prepared call that would bind and breaks one relation at a time: between binding
// and template, between binding and kernel, or among the binding's own indices. All of it has to
// be settled from metadata, before the library is loaded.
TEST(DirectArenaCatalog, PreparedCallsAreCheckedAgainstTheirTemplateAndKernel) {
    const auto text = [](std::string_view s) { return json::Value(std::string(s)); };
    const auto u = [](std::uint64_t v) { return json::Value(v); };
    // The helpers look the binding up in the world they are given, because each row works on a new
    // one. A reference kept from an earlier world would dangle.
    const auto b = [](CatalogWorld& w) -> json::Value& { return binding_at(w.catalog, kFirstContribution); };
    const auto scalar = [](CatalogWorld& w, std::size_t i) -> json::Object& {
        return *(*member(binding_at(w.catalog, kFirstContribution), "scalar_projections").as_array())[i].as_object();
    };
    // Indices are refused from the first one past the end: scalar 4 of four, component 4 of a
    // template with four. Removing one parameter binding leaves 3 where two complex inputs need 4.
    // Redirecting the coupling to scalar 0 is in range but lands on the exact factor, which is not
    // a literal. An imaginary lane of 1e-300 is refused, however small, while the -0.0 of the
    // unedited binding passes.
    const std::vector<CatalogCase> table = {
        {"role of another template", [&](CatalogWorld& w) { set(b(w), "role", text("closure")); }, K::Integrity,
         "prepared Direct-Arena callable metadata is inconsistent"},
        {"one exact-factor slot",
         [&](CatalogWorld& w) {
             // One slot would give the callable the real part of the factor without the imaginary
             // one.
             json::Array slots;
             slots.push_back(u(0));
             set(b(w), "exact_factor_scalar_slots", json::Value(std::move(slots)));
         },
         K::Integrity, "prepared Direct-Arena callable metadata is inconsistent"},
        {"no kernel id", [&](CatalogWorld& w) { set(b(w), "prepared_kernel_id", json::Value()); }, K::Artifact,
         "prepared Direct-Arena callable has no kernel ID"},
        {"kernel absent", [&](CatalogWorld& w) { set(b(w), "prepared_kernel_id", u(18)); }, K::Integrity,
         "Direct-Arena callable references absent prepared kernel 18"},
        {"no source application", [&](CatalogWorld& w) { set(b(w), "source_application_path", json::Value()); },
         K::Artifact, "Direct-Arena callable has no source application"},
        {"payload paths beside the source",
         [&](CatalogWorld& w) { set(b(w), "payload_paths", json::Value(json::Array())); }, K::Integrity,
         "Direct-Arena callable must reference exactly its source application"},
        {"source digest in capitals",
         [&](CatalogWorld& w) { set(b(w), "source_application_sha256", text(std::string(64, 'F'))); }, K::Artifact,
         "Direct-Arena source application digest must be a lowercase SHA-256 digest"},
        {"no prepared-template digest",
         [&](CatalogWorld& w) { set(b(w), "prepared_template_semantic_digest", json::Value()); }, K::Artifact,
         "Direct-Arena prepared-template digest must be a lowercase SHA-256 digest"},
        {"kernel metadata not an object",
         [](CatalogWorld& w) { w.pack.kernels.back().f64_evaluator_manifest = json::Value(json::Array()); },
         K::Artifact, "prepared kernel evaluator metadata is not an object"},
        {"asm ABI on a cpp catalogue",
         [&](CatalogWorld& w) { set(b(w), "source_application_abi", text("symbolica.compiled-asm.complex-f64.v1")); },
         K::Integrity, "Direct-Arena callable source does not match its target-native prepared kernel"},
        {"kernel library elsewhere",
         [&](CatalogWorld& w) {
             // Changes the kernel's side and leaves the binding's path alone. The file itself
             // exists and has the right digest, so the disagreement between the two records is the
             // sole reason for the refusal.
             w.pack.kernels.back().f64_evaluator_manifest.as_object()->insert_or_assign("library_path",
                                                                                        json::Value("x.so"));
         },
         K::Integrity, "Direct-Arena callable source does not match its target-native prepared kernel"},
        {"alias beyond the planes",
         [&](CatalogWorld& w) {
             // Plane 0 is the only input plane, so alias 1 is the first index out of range.
             json::Array aliases;
             aliases.push_back(u(1));
             set(b(w), "output_alias_inputs", json::Value(std::move(aliases)));
         },
         K::Integrity, "Direct-Arena callable plane metadata is out of bounds"},
        {"scalar binding beyond the slots",
         [&](CatalogWorld& w) {
             (*member(b(w), "parameter_bindings").as_array())[3].as_object()->insert_or_assign(
                 "index", json::Value(std::uint64_t{4}));
         },
         K::Integrity, "Direct-Arena parameter binding is out of bounds"},
        {"parent component beyond the template",
         [&](CatalogWorld& w) {
             (*member(b(w), "input_plane_projections").as_array())[0].as_object()->insert_or_assign(
                 "component", json::Value(std::uint64_t{4}));
         },
         K::Integrity, "Direct-Arena input-plane projection is outside its template shape"},
        {"exact factor parts swapped",
         [&](CatalogWorld& w) { scalar(w, 0).insert_or_assign("imaginary", json::Value(true)); }, K::Integrity,
         "Direct-Arena scalar slots 0 and 1 must project the exact complex factor"},
        {"bindings not twice the inputs",
         [&](CatalogWorld& w) { member(b(w), "parameter_bindings").as_array()->pop_back(); }, K::Integrity,
         "native Direct-Arena kernel 17 has 3 parameter bindings, expected 4"},
        {"coupling bound to a plane",
         [&](CatalogWorld& w) {
             // Binding 2 is the real half of the coupling. A plane varies with the data of the
             // call, whereas the coupling has to be a constant known at bind time. Plane 0 exists,
             // so the bounds check passes and the rule for the coupling is reached.
             json::Object plane;
             plane.insert_or_assign("kind", json::Value("plane"));
             plane.insert_or_assign("index", json::Value(std::uint64_t{0}));
             (*member(b(w), "parameter_bindings").as_array())[2] = json::Value(std::move(plane));
         },
         K::Integrity, "native Direct-Arena kernel 17 coupling-real input is not bound to a scalar"},
        {"coupling not a literal",
         [&](CatalogWorld& w) {
             (*member(b(w), "parameter_bindings").as_array())[2].as_object()->insert_or_assign(
                 "index", json::Value(std::uint64_t{0}));
         },
         K::Integrity, "native Direct-Arena kernel 17 coupling-real input is not an immutable literal"},
        {"coupling with an imaginary lane",
         [&](CatalogWorld& w) { scalar(w, 3).insert_or_assign("value", json::Value(1e-300)); }, K::Integrity,
         "native Direct-Arena kernel 17 coupling input has a nonzero imaginary scalar lane"},
        {"coupling given twice",
         [&](CatalogWorld& w) {
             // Input 0 takes the coupling role as well, and its two bindings are copied from those
             // of input 1. Both couplings are then valid taken singly, a literal with a zero
             // imaginary lane, and the repetition is what remains to be refused.
             w.pack.kernels.back().input_contracts[0].role = "coupling-real";
             auto& bindings = *member(b(w), "parameter_bindings").as_array();
             bindings[0] = bindings[2];
             bindings[1] = bindings[3];
         },
         K::Integrity, "native Direct-Arena kernel 17 repeats coupling-real"},
    };
    for (const CatalogCase& c : table) {
        SCOPED_TRACE(c.name);
        CatalogWorld w;
        if (!w.use_native_call(kFirstContribution)) GTEST_SKIP() << "no C compiler";
        c.mutate(w);
        // The whole bind runs, with the payload registered under its true digest. Nothing but the
        // changed metadata stands between the call and loading the library, so the missing marker
        // shows that the metadata was judged first.
        const auto pool = w.bind();
        ASSERT_FALSE(pool.has_value());
        EXPECT_EQ(pool.error().kind, c.kind) << pool.error().message;
        EXPECT_EQ(pool.error().message, c.message);
        EXPECT_FALSE(fs::exists(w.marker));
    }
}

// Copying the binding of template 17 to template 18 gives two prepared calls of one kernel from
// one file. Each gets its own executor, but both must hold the same library object, so the file is
// not loaded twice.
TEST(DirectArenaCatalog, TemplatesSharingALibraryShareOneSnapshotAndEachDigestIsCompared) {
    CatalogWorld w;
    if (!w.use_native_call(kFirstContribution)) GTEST_SKIP() << "no C compiler";
    binding_at(w.catalog, kFirstContribution + 1) = binding_at(w.catalog, kFirstContribution);
    const auto pool = w.bind();
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    ASSERT_EQ(pool->native_executors.size(), 2u);
    EXPECT_EQ(pool->native_executors[0]->library, pool->native_executors[1]->library);

    // A library already taken in for template 17 must not spare template 18 its own comparison.
    // Here 18 declares another digest for the same path, and the bind has to fail with that digest
    // in the message.
    CatalogWorld other;
    ASSERT_TRUE(other.use_native_call(kFirstContribution));
    binding_at(other.catalog, kFirstContribution + 1) = binding_at(other.catalog, kFirstContribution);
    set(binding_at(other.catalog, kFirstContribution + 1), "source_application_sha256",
        json::Value(std::string(64, '9')));
    const auto refused = other.bind();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("expected " + std::string(64, '9')), std::string::npos)
        << refused.error().message;
}

// Template 17 becomes a JIT prepared call of a portable O2 catalogue: the
// P-kernel out = parent[1] * (0.5 - 0i), added into the destination with the
// row's exact factor.
struct JitCatalogWorld : CatalogWorld {
    // The path is needed in four places: the file on disk, the inventory, the kernel's metadata
    // and the binding. Keeping it in one member stops them from drifting apart.
    std::string path = "model/eager-kernels/k17.tnx";
    std::vector<std::uint8_t> image;

    void use_jit_call() {
        const auto text = [](std::string_view s) { return json::Value(std::string(s)); };
        // Applied to the catalogue and to all templates, because a template whose policy differs
        // from its catalogue is refused. Level 2 is part of it: the portable applications are
        // accepted at O2 only.
        const auto make_jit = [&](json::Value& v) {
            set(v, "backend", text("jit"));
            set(v, "target_triple", text("tarnex-storage-v3-portable"));
            set(v, "portable", json::Value(true));
            set(v, "optimization_level", json::Value(std::uint64_t{2}));
        };
        make_jit(catalog);
        for (json::Value& t : *member(catalog, "templates").as_array()) make_jit(t);
        // The pack has to declare the same backend and target as the catalogue, as in the native
        // case.
        pack.backend = "jit";
        pack.target = {true, 64, "little", "tarnex-storage-v3-portable", {}};

        // The program multiplies parameter 0 by parameter 1 into output 0. The arguments after it
        // give two inputs and one output, the complex counts that the metadata below repeats. The
        // result is dereferenced unchecked, so a failed translation is not reported as a test
        // failure of its own.
        image = *evaluator::translate_symbolica_plane_application(
            "([('mul', ('out', 0), [('param', 0), ('param', 1)], 0)], 0, [])", 2, 1, 2, false);
        // The directory has to exist before the stream opens the file. The stream is a temporary,
        // so the file is flushed and closed at the end of the statement and is complete when the
        // bind reads it.
        fs::create_directories(root / "model/eager-kernels");
        std::ofstream(root / path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        // Size and digest are taken from the same bytes that were written. The target is the
        // portable 64-bit little-endian one, in agreement with the pack and the metadata.
        artifact::Payload payload;
        payload.path = path;
        payload.role = artifact::PayloadRole::EvaluatorState;
        payload.media_type = "application/octet-stream";
        payload.size_bytes = image.size();
        payload.sha256 = sha256_hex(image);
        payload.target = artifact::Target{"portable-64le", {}};
        inventory[path] = payload;

        // The plane counts follow from the complex counts: two inputs make four planes and one
        // output makes two, real before imaginary. The word size and byte order repeat those of
        // the pack. Two of the refusals below remove or retype the compression member, so it has
        // to be present as a boolean here.
        const std::string plane =
            R"({"application_path": ")" + path +
            R"(", "application_abi": "pyvorantel-tarnex-plane-application-v2",)"
            R"( "storage_abi": "tarnex-application-storage-v3", "element_layout": "split-complex-plane-major",)"
            R"( "descriptor_order": "inputs-re-im-then-outputs-re-im", "input_complex_count": 2,)"
            R"( "output_complex_count": 1, "input_plane_count": 4, "output_plane_count": 2, "compiler_type": "native",)"
            R"( "translation_mode": "symbolica-structured-instructions", "optimization_level": 2, "simd": true,)"
            R"( "complex": true, "fast_math": true, "fast_complex": false, "compression": false, "threading": false,)"
            R"( "direct_arena": true, "source_digest": ")" +
            std::string(64, 'a') + R"(", "target": {"word_bits": 64, "endianness": "little"}})";
        json::Object metadata;
        metadata.insert_or_assign("kind", text("tarnex-application-evaluator"));
        metadata.insert_or_assign("plane_application", *json::parse_value(plane));
        // No input contracts are given, unlike in the native case: the coupling reaches this
        // kernel as an ordinary parameter.
        kernel_pack::PreparedKernelManifest kernel;
        kernel.kernel_id = 17;
        kernel.f64_evaluator_manifest = json::Value(std::move(metadata));
        pack.kernels.push_back(std::move(kernel));

        // The same change from intrinsic to prepared call as in the native world, with the plane
        // application named as both the source and the direct ABI.
        json::Value& b = binding_at(catalog, kFirstContribution);
        set(b, "kind", text("prepared-direct-call"));
        set(b, "runtime_template", json::Value());
        set(b, "intrinsic_contract_digest", json::Value());
        set(b, "prepared_kernel_id", json::Value(std::uint64_t{17}));
        set(b, "prepared_template_semantic_digest", text(std::string(64, 'b')));
        json::Array slots;
        slots.push_back(json::Value(std::uint64_t{0}));
        slots.push_back(json::Value(std::uint64_t{1}));
        set(b, "exact_factor_scalar_slots", json::Value(std::move(slots)));
        json::Array paths;
        paths.push_back(text(path));
        set(b, "payload_paths", json::Value(std::move(paths)));
        set(b, "source_application_path", text(path));
        set(b, "source_application_sha256", text(sha256_hex(image)));
        set(b, "source_application_abi", text("pyvorantel-tarnex-plane-application-v2"));
        set(b, "direct_application_abi", text("pyvorantel-tarnex-plane-application-v2"));
        // The member has to be absent, not merely unused: a portable application has no exported
        // symbol, and a binding that names one is refused below.
        object(b).erase("native_entry_point");
        const auto projection = [&](std::string_view kind, std::vector<std::pair<std::string, json::Value>> members) {
            json::Object o;
            o.insert_or_assign("kind", text(kind));
            for (auto& [k, v] : members) o.insert_or_assign(k, std::move(v));
            return json::Value(std::move(o));
        };
        // Planes 0 and 1 are the real and imaginary parts of the parent's component 1. The second
        // loop adds planes 2 and 3, the same two parts of the destination's component 0.
        json::Array planes, bindings, aliases;
        for (const bool imaginary : {false, true})
            planes.push_back(projection("parent-current", {{"parent", json::Value(std::uint64_t{0})},
                                                           {"component", json::Value(std::uint64_t{1})},
                                                           {"imaginary", json::Value(imaginary)}}));
        for (const bool imaginary : {false, true})
            planes.push_back(projection("destination-current", {{"component", json::Value(std::uint64_t{0})},
                                                                {"imaginary", json::Value(imaginary)}}));
        set(b, "input_plane_projections", json::Value(std::move(planes)));
        set(b, "input_plane_count", json::Value(std::uint64_t{4}));
        // Parameter 0 of the program reads planes 0 and 1, the parent. Parameter 1 reads scalars 2
        // and 3, the constant 0.5 - 0i. The destination planes feed no parameter; they are there
        // for the aliases below.
        for (const auto& [kind, index] : std::vector<std::pair<std::string, std::uint64_t>>{
                 {"plane", 0}, {"plane", 1}, {"scalar", 2}, {"scalar", 3}})
            bindings.push_back(projection(kind, {{"index", json::Value(index)}}));
        set(b, "parameter_bindings", json::Value(std::move(bindings)));
        // The real output goes to plane 2 and the imaginary one to plane 3, which are the
        // destination. Any other pair would send the product somewhere else and is refused.
        aliases.push_back(json::Value(std::uint64_t{2}));
        aliases.push_back(json::Value(std::uint64_t{3}));
        set(b, "output_alias_inputs", json::Value(std::move(aliases)));
        // The first two are the exact factor of the row. The program does not read them; the
        // executor applies the factor when it adds the product into the destination.
        json::Array scalars;
        scalars.push_back(projection("exact-factor", {{"imaginary", json::Value(false)}}));
        scalars.push_back(projection("exact-factor", {{"imaginary", json::Value(true)}}));
        scalars.push_back(projection("literal", {{"value", json::Value(0.5)}}));
        scalars.push_back(projection("literal", {{"value", json::Value(-0.0)}}));
        set(b, "scalar_projections", json::Value(std::move(scalars)));
        set(b, "scalar_input_count", json::Value(std::uint64_t{4}));
    }
};

// Checks that the bound entry exists and then runs it on numbers, since a wrong plane or scalar
// mapping would show in the result alone. The second half breaks the same binding in several ways.
TEST(DirectArenaCatalog, AJitPreparedCallIsBoundAsAPKernelExecutor) {
    JitCatalogWorld w;
    w.use_jit_call();
    auto pool = w.bind();
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    ASSERT_EQ(pool->jit_executors.size(), 1u);
    const std::optional<PoolExecutorEntry>& e = pool->entries[kFirstContribution];
    // The entry is called directly, with no native library behind it. Its context points to an
    // executor owned by the pool, so the pool has to outlive the calls.
    ASSERT_TRUE(e && e->entry != nullptr && e->native == nullptr);
    EXPECT_EQ(e->context, pool->jit_executors[0].get());
    EXPECT_EQ(pool->backend, "jit");

    // Two currents of four components over 2 points; factor 1 is (2, 1).
    std::vector<double> cr(16), ci(16);
    // The elements differ from one another, so reading the wrong component or point changes the
    // result. With a pitch of 2, component c of a current that starts at b lies at (b + c) * 2 +
    // point.
    for (std::size_t i = 0; i < cr.size(); ++i) {
        cr[i] = 0.25 * double(i);
        ci[i] = 1.0 - 0.125 * double(i);
    }
    // Factor 0 is (1, 0) and would hide a mistake in applying the factor. The row selects factor
    // 1, whose imaginary part mixes the two planes.
    const std::vector<double> fr{1.0, 2.0}, fi{0.0, 1.0};
    direct_arena::intrinsics::DirectArenaView v;
    v.current_real = cr.data();
    v.current_imag = ci.data();
    v.current_len = cr.size();
    v.pitch = 2;
    v.momentum_pitch = 2;
    v.factor_real = fr.data();
    v.factor_imag = fi.data();
    v.factor_count = 2;
    // The kernel reads one parent, so the right parent and the momenta hold all ones, far outside
    // the arrays; an executor that used them would not get valid data. Destination 4 is the first
    // component of the second current.
    direct_arena::intrinsics::ContributionRow row;
    row.left = 0;
    row.right = 0xFFFFFFFFu;
    row.left_momentum = row.right_momentum = 0xFFFFFFFFu;
    row.destination = 4;
    row.factor_index = 1;
    // The destination is updated in place, so the expected sum needs its old values. The parent is
    // read from the copy for the same reason.
    const std::vector<double> before_r = cr, before_i = ci;
    // One row over two points; zero reports success.
    ASSERT_EQ(e->entry(e->context, &row, 1, 2, v), 0u);
    // At point 0 the parent is (0.5, 0.75) and the old destination (2.0, 0.0). Half the parent is
    // (0.25, 0.375), times (2, 1) gives (0.125, 1.0), and the sum is (2.125, 1.0). Had the kernel
    // overwritten the destination, the result would be (0.125, 1.0). The small tolerance leaves
    // room for rounding in a different order of operations.
    for (std::size_t p = 0; p < 2; ++p) {
        const std::complex<double> parent{before_r[2 + p], before_i[2 + p]};
        const std::complex<double> want =
            std::complex<double>{before_r[8 + p], before_i[8 + p]} + std::complex<double>{2.0, 1.0} * (parent * 0.5);
        EXPECT_NEAR(cr[8 + p], want.real(), 1e-15);
        EXPECT_NEAR(ci[8 + p], want.imag(), 1e-15);
    }

    const auto text = [](std::string_view s) { return json::Value(std::string(s)); };
    // The changes are made through the base world, on a binding that would otherwise bind. The
    // digest row has no fixed message because its text holds more than the expected digest; that
    // one is searched for instead.
    const std::vector<CatalogCase> refusals = {
        {"image digest",
         [&](CatalogWorld& c) {
             set(binding_at(c.catalog, kFirstContribution), "source_application_sha256", text(std::string(64, 'e')));
         },
         K::Integrity, nullptr},
        {"native symbol",
         [&](CatalogWorld& c) {
             set(binding_at(c.catalog, kFirstContribution), "native_entry_point",
                 text("pyvorantel_recurrence_direct_contribution_k00000011_v1"));
         },
         K::Integrity, "Direct-Arena callable source does not match its portable O2 TarnEx plane kernel"},
        {"other application in the metadata",
         [&](CatalogWorld& c) {
             // The kernel's metadata names another application while the binding and the file stay
             // as they are, so the two descriptions of the kernel disagree.
             json::Value& m = c.pack.kernels.back().f64_evaluator_manifest;
             set(member(m, "plane_application"), "application_path", text("model/eager-kernels/other.tnx"));
         },
         K::Integrity, "Direct-Arena callable source does not match its portable O2 TarnEx plane kernel"},
        {"output into a parent",
         [&](CatalogWorld& c) {
             // The real output now goes to plane 0, a part of the parent, and the imaginary one
             // stays at 3. Both indices are in range, so the bounds check passes; without the
             // mapping check the kernel would overwrite its own input.
             json::Array aliases;
             aliases.push_back(json::Value(std::uint64_t{0}));
             aliases.push_back(json::Value(std::uint64_t{3}));
             set(binding_at(c.catalog, kFirstContribution), "output_alias_inputs", json::Value(std::move(aliases)));
         },
         K::Integrity, "recurrence P-kernel output does not map to the expected split-complex destination"},
        {"no compression",
         [&](CatalogWorld& c) {
             // A missing compression setting is not taken for false. It is refused, and the next
             // row shows that the text "false" is refused in the same way, because the member has
             // to be a boolean.
             json::Value& m = c.pack.kernels.back().f64_evaluator_manifest;
             object(member(m, "plane_application")).erase("compression");
         },
         K::Compatibility,
         "Direct-Arena prepared JIT kernel 17 has no authenticated TarnEx compression setting; regenerate the prepared "
         "model"},
        {"compression text",
         [&](CatalogWorld& c) {
             json::Value& m = c.pack.kernels.back().f64_evaluator_manifest;
             set(member(m, "plane_application"), "compression", text("false"));
         },
         K::Compatibility,
         "Direct-Arena prepared JIT kernel 17 has no authenticated TarnEx compression setting; regenerate the prepared "
         "model"},
        {"intrinsic scale",
         [&](CatalogWorld& c) {
             // The bits are those of the double 0.5, so the scale has the same value as the
             // literal it replaces in slot 2. It is refused for its kind: such a scale belongs to
             // intrinsics, and a prepared callable may not use one.
             json::Object scale;
             scale.insert_or_assign("kind", text("intrinsic-scale-v1"));
             scale.insert_or_assign("constant_real_bits", json::Value(std::uint64_t{0x3FE0000000000000}));
             scale.insert_or_assign("constant_imag_bits", json::Value(std::uint64_t{0}));
             json::Value& scalars = member(binding_at(c.catalog, kFirstContribution), "scalar_projections");
             (*scalars.as_array())[2] = json::Value(std::move(scale));
         },
         K::Integrity, "intrinsic scale cannot be used by a prepared TarnEx callable"},
    };
    // A new world for each row, made into a valid JIT call before the change. Without that order
    // use_jit_call would overwrite the changed binding members.
    for (const CatalogCase& c : refusals) {
        SCOPED_TRACE(c.name);
        JitCatalogWorld r;
        r.use_jit_call();
        c.mutate(r);
        const auto refused = r.bind();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, c.kind);
        if (c.message != nullptr) EXPECT_EQ(refused.error().message, c.message);
        else
            EXPECT_NE(refused.error().message.find("expected " + std::string(64, 'e')), std::string::npos)
                << refused.error().message;
    }
}

}  // namespace
}  // namespace corvesta
