// The build-time reader of the direct-template catalogue, fed the catalogue
// the test-side generator writes (canonical JSON and digests from Python's
// json and hashlib) and edits of it.  An edit is resealed (every template's
// semantic digest and the catalogue digest recomputed) unless the case is
// about the digests themselves.
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

// g++ 12 reports the variant members of the json values moved through the
// edit table as maybe-uninitialized (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/recurrence/direct_lowering/direct_template_catalog.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/input/json_fields.hpp"

namespace corvesta::recurrence {
namespace {

using Role = corvesta::DirectExecutorRole;

// Opens the file in binary so the bytes reach the tests unchanged, since canonical form and
// digests both depend on exact bytes. A file that cannot be opened gives an empty string here, not
// an error.
std::string fixture_text(std::string_view name) {
    std::ifstream in(std::string(CORVESTA_RECURRENCE_FIXTURES) + "/" + std::string(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// EXPECT is used because ASSERT needs a function returning void. After a failed parse the caller
// gets a default-constructed value and the test is already marked as failed.
json::Value parse(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.has_value());
    return v ? std::move(*v) : json::Value();
}

// Edited trees go back to text through this function, because the reader refuses noncanonical text
// before it looks at digests or fields. Without it an edit would stop at that first check and
// never reach the one being tested.
std::string canonical(const json::Value& v) { return canonical_json_bytes(v, "test").value(); }

// The digest is computed over a copy of the object with the named member left out, so the old
// digest stored there has no part in the new one. The result is then stored as hex under that same
// member.
void set_digest(json::Object& object, std::string_view member) {
    const Sha256Digest d = json_object_digest_without_field(json::Value(object), member, "test").value();
    object.insert_or_assign(std::string(member), json::Value(to_hex(d)));
}

// Returns a reference into the tree, not a copy, so whatever is changed through it, or through
// tmpl and payload below, changes the catalogue passed in. The member must exist and be an array,
// as the pointers are dereferenced unchecked.
json::Array& templates(json::Value& catalog) { return *catalog.as_object()->find("templates")->as_array(); }
json::Object& tmpl(json::Value& catalog, std::size_t i) { return *templates(catalog)[i].as_object(); }
json::Object& payload(json::Value& catalog, std::size_t i) {
    return *tmpl(catalog, i).find("payload_binding")->as_object();
}

// The templates must be sealed first. The catalogue digest covers them, their semantic digests
// included, so sealing in the other order would leave the catalogue digest out of date as soon as
// a template digest changed.
void reseal(json::Value& catalog) {
    for (json::Value& t : templates(catalog)) set_digest(*t.as_object(), "semantic_digest");
    set_digest(*catalog.as_object(), "catalog_digest");
}

Sha256Digest member_digest(const json::Value& catalog, std::string_view name) {
    return parse_semantic_digest_hex(*catalog.as_object()->find(name)->as_string(), name).value();
}

// Holds the unedited catalogue and the three digests a caller would ask for. Since these come from
// the unedited text, a case that changes one of them in its own copy makes the reader see a
// mismatch.
struct Reader {
    // Must stay the first member: members are initialised in declaration order and the three
    // digests below are read out of it.
    json::Value base = parse(fixture_text("qcd.direct_catalog.json"));
    Sha256Digest pack = member_digest(base, "prepared_kernel_pack_digest");
    Sha256Digest templ = member_digest(base, "recurrence_template_catalog_digest");
    Sha256Digest model = member_digest(base, "compiled_model_digest");

    // Reads the given text, which may be edited, against the digests of the unedited base.
    Result<DirectTemplateCatalog> read(std::string_view text) const {
        return read_direct_template_catalog(text, pack, templ, model);
    }
    // Index of the first built-in intrinsic template of a role other than
    // the identity finalizer (the last template).
    std::size_t first(std::string_view role) {
        // The bound is written as i + 1 < size so that the last template is left out without
        // subtracting from an unsigned size, which would wrap round for an empty array.
        for (std::size_t i = 0; i + 1 < templates(base).size(); ++i)
            if (*tmpl(base, i).find("role")->as_string() == role &&
                *payload(base, i).find("kind")->as_string() == "corvesta-intrinsic")
                return i;
        // With no match the result is 0, which is also a valid index, so the roles asked for are
        // expected to be present in the fixture.
        return 0;
    }
};

// Walks the fixture's JSON by hand and compares it with what the reader built, first the stored
// fields and then the lookups from role and binding back to an executor.
TEST(DirectTemplateCatalogReader, ReadsTheGeneratorCatalogue) {
    Reader r;
    const std::string text = fixture_text("qcd.direct_catalog.json");
    auto read = r.read(text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    const std::size_t n = templates(r.base).size();
    // An ASSERT, because the loop below indexes executors by template position.
    ASSERT_EQ(read->executors.size(), n);
    EXPECT_EQ(read->catalog_digest, member_digest(r.base, "catalog_digest"));
    EXPECT_EQ(read->prepared_kernel_pack_digest, r.pack);
    // The quark vertices and propagators are native prepared calls, one
    // kernel each; every other template is a built-in intrinsic.
    std::set<std::uint64_t> kernels;
    // A set is used so that a kernel ID shared by several templates would count once, which is the
    // meaning prepared_kernel_count is compared against.
    for (std::size_t i = 0; i < n; ++i)
        if (*payload(r.base, i).find("kind")->as_string() == "prepared-direct-call")
            kernels.insert(*payload(r.base, i).find("prepared_kernel_id")->as_u64());
    // Pins the fixture itself and not only the reader. A regenerated fixture with another number
    // of kernels needs a new literal here.
    EXPECT_EQ(kernels.size(), 5u);
    EXPECT_EQ(read->prepared_kernel_count, kernels.size());
    ASSERT_EQ(read->prepared.executor_roles().size(), n);
    // Stops before the last template, the identity finalizer, which is looked up through its own
    // accessor after the loop and not by role and evaluator binding.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        SCOPED_TRACE(i);
        const json::Object& t = tmpl(r.base, i);
        const Role role = read->prepared.executor_roles()[i];
        EXPECT_EQ(read->executors[i].role, *t.find("role")->as_string());
        EXPECT_EQ(read->executors[i].direct_executor_id, i);
        const auto binding = static_cast<std::uint32_t>(*t.find("evaluator_binding_id")->as_u64());
        // Goes the opposite way from the checks above: from role and evaluator binding to the
        // executor, which must be the template's own position. It would fail if two templates had
        // their bindings mixed up.
        auto resolved = read->prepared.executor_for_binding(role, binding);
        ASSERT_TRUE(resolved.has_value());
        EXPECT_EQ(resolved->direct_executor_id, i);
    }
    // The identity finalizer is the last of n templates and IDs are dense from zero, so its
    // executor ID is n - 1.
    EXPECT_EQ(read->prepared.identity_finalizer_executor().value(), n - 1);
    // Lookups name what is missing.
    const std::size_t closure = r.first("closure");
    // A binding that exists, but under the Closure role. Asking for it as a Contribution therefore
    // reaches the role-mismatch message and not the one for an unknown binding.
    const auto closure_binding =
        static_cast<std::uint32_t>(*tmpl(r.base, closure).find("evaluator_binding_id")->as_u64());
    EXPECT_EQ(read->prepared.executor_for_binding(Role::Contribution, closure_binding).error().message,
              fmt::format("recurrence direct lowering: prepared direct-template mapping for evaluator binding {} has a "
                          "role mismatch; expected Contribution",
                          closure_binding));
    // This relies on 99999 not being a binding in the fixture, so that the lookup finds nothing
    // under any role.
    EXPECT_EQ(read->prepared.executor_for_binding(Role::Source, 99999).error().message,
              "recurrence direct lowering: prepared direct-template catalog has no Source mapping for evaluator "
              "binding 99999");
    // The contribution-only lookup must report a missing binding in the same words as the general
    // lookup, with Contribution as the role.
    EXPECT_EQ(read->prepared.contribution_executor(99999).error().message,
              "recurrence direct lowering: prepared direct-template catalog has no Contribution mapping for evaluator "
              "binding 99999");
}

// The edits in the loop leave text that still parses, so the refusal comes from comparing it with
// its canonical form. No digest is recomputed, yet the canonical message is expected, which shows
// that this check runs before the digest check.
TEST(DirectTemplateCatalogReader, RefusesNonCanonicalText) {
    Reader r;
    const std::string text = fixture_text("qcd.direct_catalog.json");
    std::string spaced = text;
    spaced.insert(spaced.find(':') + 1, " ");
    // "abi" moved behind "backend": same members, out of order.
    const std::string abi = R"("abi":"pyvorantel-recurrence-direct-template-v1",)";
    const std::string backend = R"("backend":"cpp",)";
    // Guards the splice below, which assumes that the text opens with exactly these two members in
    // this order.
    ASSERT_TRUE(text.starts_with("{" + abi + backend));
    // The substr offset skips the opening brace, hence the 1, and then both members, so that the
    // rest of the text follows the swapped pair unchanged.
    const std::string swapped_text = "{" + backend + abi + text.substr(1 + abi.size() + backend.size());
    std::string exponent = text;
    // 22 is the length of the text from the opening quote of the name through the digit 3: 20 for
    // the quoted name, one for the colon and one for the digit. 3e0 is the same number in
    // different bytes.
    exponent.replace(exponent.find("\"optimization_level\":3"), 22, "\"optimization_level\":3e0");
    std::string escaped = text;
    // The doubled backslash puts a six-character JSON escape into the text, followed by the digit
    // 6. It names the same character that the UTF-8 case at the end of this test writes as raw
    // bytes.
    escaped.replace(escaped.find("x86_64"), 6, "x86\\u00e96");
    std::string duplicated = text;
    // Position 1 is just after the opening brace. The repeated member has the same value as the
    // existing one, so a parser that keeps either of them sees the same object and only the text
    // shows the difference.
    duplicated.insert(1, "\"abi\":\"pyvorantel-recurrence-direct-template-v1\",");
    for (const std::string& bad : {spaced, text + "\n", swapped_text, exponent, escaped, duplicated}) {
        SCOPED_TRACE(bad.substr(0, 80));
        auto read = r.read(bad);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message, "direct-template catalog JSON is not canonical ASCII JSON");
    }
    // Empty text has its own message and is not reported as a JSON syntax error.
    EXPECT_EQ(r.read("").error().message, "direct-template catalog JSON must not be empty");
    // Only the prefix is compared, because the parser's own description of the error follows it.
    EXPECT_TRUE(r.read("{").error().message.starts_with("direct-template catalog is not valid JSON: "));
    EXPECT_EQ(r.read("[]").error().message, "direct-template catalog must be a JSON object");
    // The same character unescaped (UTF-8) is canonical; only the digest fails.
    std::string utf8 = text;
    // The literal is split before the 6 because a hex escape takes in as many hex digits as follow
    // it. Written in one piece, the 6 would become part of the second escape.
    utf8.replace(utf8.find("x86_64"), 6,
                 "x86\xc3\xa9"
                 "6");
    EXPECT_EQ(r.read(utf8).error().message, "direct-template catalog digest does not match its canonical payload");
}

// One row of the edit table: how to change the catalogue and what the reader must answer. The
// defaults suit the common case, a resealed edit refused as an invalid argument, so rows spell out
// the last two members only when they differ.
struct Edit {
    const char* name;
    // Receives the Reader only to look up a template index in the unedited base, and makes its
    // change in the second argument, a separate copy. Indices agree between the two because the
    // copy starts with the same template order.
    std::function<void(Reader&, json::Value&)> apply;
    std::string message;  // empty: accepted
    CorvestaErrorKind kind = CorvestaErrorKind::InvalidArgument;
    // When false, the digests stay as the edit left them, either because the case is about a stale
    // digest or because the edit removed what reseal needs.
    bool reseal = true;
};

// Each row changes the catalogue so that the named check is the first to object. Resealing matters
// for this: a stale digest would otherwise be reported in place of the field error the row is
// about.
TEST(DirectTemplateCatalogReader, EditsAreRefusedWithTheirMessages) {
    // Adds the member when it is missing and replaces it otherwise, so the same helper serves for
    // changed values and for unknown members such as "extra".
    auto set = [](json::Object& o, std::string_view k, json::Value v) {
        o.insert_or_assign(std::string(k), std::move(v));
    };
    auto arr = [](std::initializer_list<std::uint64_t> xs) {
        json::Array a;
        for (auto x : xs) a.push_back(json::Value(x));
        return json::Value(std::move(a));
    };
    // The return type is spelled out because a plain lambda would deduce a value and return a copy
    // of the object, and the edits would be lost.
    auto top = [](json::Value& c) -> json::Object& { return *c.as_object(); };
    const char* zero = "0000000000000000000000000000000000000000000000000000000000000000";
    using K = CorvestaErrorKind;
    // The lambdas capture the helpers above by reference, which holds because the table is used up
    // within this same function.
    const std::vector<Edit> edits = {
        {"misspelt templates",
         [&](Reader&, json::Value& c) {
             // Copied out before the erase, which destroys the stored value. This row is not
             // resealed because reseal looks up "templates" and dereferences the result.
             json::Value t = *top(c).find("templates");
             top(c).erase("templates");
             set(top(c), "template", std::move(t));
         },
         R"(direct-template catalog fields do not match direct-template-v1; missing=["templates"], unexpected=["template"])",
         K::InvalidArgument, false},
        {"abi", [&](Reader&, json::Value& c) { set(top(c), "abi", "v0"); },
         R"(direct-template catalog "abi" is "v0", expected "pyvorantel-recurrence-direct-template-v1")"},
        {"template edited, no reseal", [&](Reader&, json::Value& c) { set(tmpl(c, 0), "template_id", "other"); },
         "direct-template catalog digest does not match its canonical payload", K::Integrity, false},
        {"template edited, catalogue resealed only",
         [&](Reader&, json::Value& c) {
             set(tmpl(c, 1), "evaluator_resolver_key", "other");
             // Only the outer digest is renewed. The catalogue check then passes, and the stale
             // digest inside template 1 is what the reader reports.
             set_digest(top(c), "catalog_digest");
         },
         "direct template 1 semantic digest does not match its canonical payload", K::Integrity, false},
        {"pack", [&](Reader&, json::Value& c) { set(top(c), "prepared_kernel_pack_digest", std::string(64, 'a')); },
         "direct-template catalog prepared-kernel pack digest does not match the requested pack", K::Integrity},
        {"template catalogue",
         [&](Reader&, json::Value& c) { set(top(c), "recurrence_template_catalog_digest", std::string(64, 'b')); },
         "direct-template catalog does not match the authenticated recurrence template", K::Integrity},
        {"model", [&](Reader&, json::Value& c) { set(top(c), "compiled_model_digest", std::string(64, 'c')); },
         "direct-template catalog does not match the authenticated compiled model", K::Integrity},
        {"upper-case digest",
         [&](Reader&, json::Value& c) { set(top(c), "optimization_settings_digest", std::string(64, 'A')); },
         "direct-template optimization-settings digest must be a lowercase SHA-256 digest"},
        {"zero digest", [&](Reader&, json::Value& c) { set(top(c), "prepared_kernel_contract_digest", zero); },
         "semantic digest must not be all zero"},
        {"backend", [&](Reader&, json::Value& c) { set(top(c), "backend", "gpu"); },
         R"(direct-template catalog has unsupported backend "gpu")"},
        {"jit O3",
         [&](Reader&, json::Value& c) {
             set(top(c), "backend", "jit");
             set(top(c), "portable", true);
         },
         "prepared direct JIT catalogs must use portable TarnEx O2"},
        {"portable cpp", [&](Reader&, json::Value& c) { set(top(c), "portable", true); },
         "prepared direct C++/ASM catalogs must be target-native"},
        {"cpp O0 passes the policy, template differs",
         [&](Reader&, json::Value& c) { set(top(c), "optimization_level", 0u); },
         "direct template 0 backend policy does not match its catalog"},
        {"empty templates", [&](Reader&, json::Value& c) { set(top(c), "templates", json::Array{}); },
         "direct-template executor catalog must not be empty"},
        {"executor ids 1, 0",
         [&](Reader&, json::Value& c) {
             set(tmpl(c, 0), "direct_executor_id", 1u);
             set(tmpl(c, 1), "direct_executor_id", 0u);
         },
         "direct template 0 has executor ID 1, expected dense ID 0"},
        {"role", [&](Reader&, json::Value& c) { set(tmpl(c, 0), "role", "closures"); },
         R"(direct template 0 has unsupported direct role "closures")"},
        {"template backend", [&](Reader&, json::Value& c) { set(tmpl(c, 0), "backend", "asm"); },
         R"(direct template 0 "backend" is "asm", expected "cpp")"},
        {"template portable", [&](Reader&, json::Value& c) { set(tmpl(c, 2), "portable", true); },
         "direct template 2 backend policy does not match its catalog"},
        {"aliasing",
         [&](Reader& r, json::Value& c) { set(tmpl(c, r.first("contribution")), "destination_aliasing", true); },
         "direct template {} has an invalid destination-aliasing contract"},
        {"alignment 0", [&](Reader&, json::Value& c) { set(tmpl(c, 0), "alignment_bytes", 0u); },
         "direct template 0 alignment must be a positive power of two"},
        {"alignment 48", [&](Reader&, json::Value& c) { set(tmpl(c, 0), "alignment_bytes", 48u); },
         "direct template 0 alignment must be a positive power of two"},
        {"alignment 1", [&](Reader&, json::Value& c) { set(tmpl(c, 0), "alignment_bytes", 1u); }, ""},
        {"parent count empty",
         [&](Reader& r, json::Value& c) {
             set(tmpl(c, r.first("contribution")), "parent_component_counts", arr({2, 0}));
         },
         "direct template {} parent component 1 is empty"},
        {"arity mismatch",
         [&](Reader& r, json::Value& c) { set(tmpl(c, r.first("contribution")), "parent_arity", 3u); },
         "direct template {} parent component counts do not match parent arity"},
        {"negative count", [&](Reader&, json::Value& c) { set(tmpl(c, 0), "coupling_slot_count", -1); },
         "direct template 0 coupling_slot_count must be a nonnegative u32"},
        {"semantic ids unsorted",
         [&](Reader&, json::Value& c) {
             // Two distinct, nonempty IDs in descending order, so that only the ordering rule is
             // broken.
             json::Array ids;
             ids.push_back("b");
             ids.push_back("a");
             set(tmpl(c, 0), "semantic_template_ids", std::move(ids));
         },
         "direct template 0 semantic template IDs must be sorted and unique"},
        {"semantic ids empty",
         [&](Reader&, json::Value& c) { set(tmpl(c, 0), "semantic_template_ids", json::Array{}); },
         "direct template 0 semantic template IDs must not be empty"},
        {"pending payload", [&](Reader&, json::Value& c) { set(payload(c, 0), "kind", "pending-direct-call-abi"); },
         "direct template 0 has no executable Direct-Arena payload; rebuild the prepared model", K::Compatibility},
        {"payload unknown member", [&](Reader&, json::Value& c) { set(payload(c, 0), "extra", 1u); },
         R"(direct template 0 payload binding fields do not match direct-template-v1; missing=[], unexpected=["extra"])"},
        {"swapped parents on a contribution intrinsic",
         [&](Reader& r, json::Value& c) {
             set(payload(c, r.first("contribution")), "contribution_parent_permutation", arr({1, 0}));
         },
         ""},
        {"swapped parents on a closure",
         [&](Reader& r, json::Value& c) {
             set(payload(c, r.first("closure")), "contribution_parent_permutation", arr({1, 0}));
         },
         "direct template {} has an invalid parent permutation"},
        {"permutation 0, 2",
         [&](Reader&, json::Value& c) { set(payload(c, 0), "contribution_parent_permutation", arr({0, 2})); },
         "direct template 0 has an invalid parent permutation"},
        {"permutation 0, 256",
         [&](Reader&, json::Value& c) { set(payload(c, 0), "contribution_parent_permutation", arr({0, 256})); },
         "direct template 0 parent permutation exceeds u8"},
        {"permutation of three",
         [&](Reader&, json::Value& c) { set(payload(c, 0), "contribution_parent_permutation", arr({0, 1, 2})); },
         "direct template 0 parent permutation must contain two entries"},
        {"native call, canonical entry",
         [&](Reader& r, json::Value& c) {
             // Turns an intrinsic into a native call, which takes four members that agree: the
             // kind, no contract digest, a kernel ID, and an entry point built from role and ID.
             // Kernel 10 is written as eight lower-case hex digits, giving k0000000a.
             json::Object& p = payload(c, r.first("contribution"));
             set(p, "kind", "prepared-direct-call");
             set(p, "intrinsic_contract_digest", nullptr);
             set(p, "prepared_kernel_id", 10u);
             set(p, "native_entry_point", "pyvorantel_recurrence_direct_contribution_k0000000a_v1");
         },
         ""},
        {"native call, upper-case hex",
         [&](Reader& r, json::Value& c) {
             // Differs from the accepted row above by one letter: the ID still reads as 10 in hex,
             // but with an upper-case A. The entry point must therefore match as exact text and
             // not merely decode to the right number.
             json::Object& p = payload(c, r.first("contribution"));
             set(p, "kind", "prepared-direct-call");
             set(p, "intrinsic_contract_digest", nullptr);
             set(p, "prepared_kernel_id", 10u);
             set(p, "native_entry_point", "pyvorantel_recurrence_direct_contribution_k0000000A_v1");
         },
         "direct template {} native prepared call has a noncanonical entry point"},
        {"native call, no kernel",
         [&](Reader& r, json::Value& c) {
             // Changes the kind and drops the contract digest but sets neither a kernel ID nor an
             // entry point. The absent kernel ID is what gets reported.
             json::Object& p = payload(c, r.first("contribution"));
             set(p, "kind", "prepared-direct-call");
             set(p, "intrinsic_contract_digest", nullptr);
         },
         "direct template {} native prepared call has no prepared-kernel ID"},
        {"intrinsic with entry point", [&](Reader&, json::Value& c) { set(payload(c, 0), "native_entry_point", "x"); },
         "direct template 0 non-native payload carries a native entry point"},
        {"empty entry point", [&](Reader&, json::Value& c) { set(payload(c, 0), "native_entry_point", ""); },
         "direct template 0 native entry point must be a nonempty string or null"},
        {"contribution intrinsic without contract",
         [&](Reader& r, json::Value& c) {
             set(payload(c, r.first("contribution")), "intrinsic_contract_digest", nullptr);
         },
         "direct template {} contribution intrinsic has no certified contract digest"},
        {"repeated key",
         [&](Reader& r, json::Value& c) {
             // The key is the pair of role and binding, so copying the binding collides only if
             // the next template is a contribution too. This row relies on the fixture having two
             // contributions side by side there.
             const std::size_t a = r.first("contribution");
             set(tmpl(c, a + 1), "evaluator_binding_id", *tmpl(c, a).find("evaluator_binding_id"));
         },
         "recurrence direct lowering: prepared direct-template mapping repeats key Evaluator { role: Contribution, "
         "evaluator_binding_id: {} }"},
        {"missing-binding sentinel",
         [&](Reader&, json::Value& c) { set(tmpl(c, 0), "evaluator_binding_id", 4294967295u); },
         "recurrence direct lowering: prepared direct-template mapping uses the missing evaluator-binding sentinel"},
        {"two identity finalizers",
         [&](Reader&, json::Value& c) {
             // The copy is appended first and then numbered from the new size. With n templates
             // before the edit it gets ID n, which keeps the IDs dense; with its old ID n - 1 the
             // dense-ID rule would be broken as well.
             templates(c).push_back(templates(c).back());
             set(*templates(c).back().as_object(), "direct_executor_id", std::uint64_t{templates(c).size() - 1});
         },
         "direct-template catalog contains more than one generic identity finalizer"},
        {"identity finalizer with a kernel",
         [&](Reader&, json::Value& c) {
             set(*templates(c).back().as_object()->find("payload_binding")->as_object(), "prepared_kernel_id", 3u);
         },
         "direct template {} has an invalid identity-finalizer contract"},
    };
    // Runs each row through the same path: copy, edit, optional reseal, serialise, read, compare.
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        // A new Reader for each row, so that no edit carries over to the next. Its base stays
        // unedited and is still used for index lookups after the read.
        Reader r;
        json::Value c = r.base;
        e.apply(r, c);
        if (e.reseal) {
            reseal(c);
        }
        auto read = r.read(canonical(c));
        // An empty message marks an edit that must be accepted, so there is no error to compare.
        if (e.message.empty()) {
            EXPECT_TRUE(read.has_value()) << read.error().message;
            continue;
        }
        // An ASSERT because the error is read next. An edit that is wrongly accepted ends the
        // whole test, and the rows after it do not run.
        ASSERT_FALSE(read.has_value());
        // "{}" in an expected message stands for the index of the edited template.
        std::string expected = e.message;
        // Only the first placeholder is filled in. In the repeated-key message the brace that
        // opens the key is followed by a space, so the search passes over it and finds the one
        // standing for the binding.
        if (auto at = expected.find("{}"); at != std::string::npos) {
            // The index is worked out from words in the row's name: "closure" selects the first
            // closure, "identity" the last template, and otherwise the first contribution is used.
            // Renaming a row that has a placeholder can therefore change the message it expects.
            std::size_t index = r.first("contribution");
            if (std::string_view(e.name).find("closure") != std::string_view::npos) index = r.first("closure");
            if (std::string_view(e.name).find("identity") != std::string_view::npos ||
                std::string_view(e.name).find("repeated") != std::string_view::npos)
                index = std::string_view(e.name).find("repeated") != std::string_view::npos ? index
                                                                                            : templates(c).size() - 1;
            // The repeated-key message names a binding and not a template index, so the
            // placeholder takes the binding ID, read from the edited copy.
            if (std::string_view(e.name).find("repeated") != std::string_view::npos)
                expected.replace(at, 2, std::to_string(*tmpl(c, index).find("evaluator_binding_id")->as_u64()));
            else expected.replace(at, 2, std::to_string(index));
        }
        // The whole text is compared, so rewording a message in the reader means changing its row
        // here.
        EXPECT_EQ(read.error().message, expected);
        EXPECT_EQ(read.error().kind, e.kind);
    }
}

// Calls the build step directly with hand-made mappings, each made of a key, an executor ID and a
// parent permutation. This reaches its rules without a catalogue text or digests around them.
TEST(DirectTemplateCatalogReader, PreparedCatalogueBuildChecks) {
    const Sha256Digest d{};
    using M = DirectTemplateMapping;
    using KeyT = DirectTemplateMappingKey;
    // Folds success and failure into one string, so that accepted and refused lists are checked by
    // the same comparison.
    auto msg = [&](std::vector<M> ms) {
        auto built = PreparedDirectTemplateCatalog::build(d, ms);
        return built ? std::string("ok") : built.error().message;
    };
    const std::string p = "recurrence direct lowering: ";
    EXPECT_EQ(msg({}), p + "prepared direct-template executor catalog must not be empty");
    // A finalization and a contribution may share a binding.
    EXPECT_EQ(
        msg({{KeyT::evaluator(Role::Contribution, 5), 0, {0, 1}}, {KeyT::evaluator(Role::Finalization, 5), 1, {0, 1}}}),
        "ok");
    // The two keys differ in both role and binding, so neither repeats. The conflict is that
    // executor 0 would have to serve two roles.
    EXPECT_EQ(
        msg({{KeyT::evaluator(Role::Contribution, 5), 0, {0, 1}}, {KeyT::evaluator(Role::Closure, 6), 0, {0, 1}}}),
        p + "prepared direct executor 0 is assigned both Contribution and Closure roles");
    // IDs 0 and 2 leave a gap at 1. The message names the ID that was found, 2, and not the one
    // that is missing.
    EXPECT_EQ(msg({{KeyT::evaluator(Role::Source, 5), 0, {0, 1}}, {KeyT::evaluator(Role::Source, 6), 2, {0, 1}}}),
              p + "prepared direct executor IDs are not dense zero-based at 2");
    // Swapped parents are a valid permutation for a contribution, as the edit table shows, but not
    // for the identity finalizer.
    EXPECT_EQ(msg({{KeyT::identity(), 0, {1, 0}}}),
              p + "prepared direct-template mapping has an invalid parent permutation");
    // The executor IDs 0 and 1 are distinct and dense, so the repeated key is the only rule
    // broken.
    EXPECT_EQ(msg({{KeyT::identity(), 0, {0, 1}}, {KeyT::identity(), 1, {0, 1}}}),
              p + "prepared direct-template mapping repeats key IdentityFinalizer");
    // Keys order Evaluator before IdentityFinalizer, then role, then binding.
    EXPECT_TRUE(KeyT::evaluator(Role::Closure, 9) < KeyT::identity());
    // The bindings are chosen to pull the other way: 9 is greater than 1, so this holds only if
    // the role is compared before the binding.
    EXPECT_TRUE(KeyT::evaluator(Role::Source, 9) < KeyT::evaluator(Role::Contribution, 1));
    // A key must not order before itself, which sorting and ordered containers require of a
    // less-than comparison.
    EXPECT_FALSE(KeyT::identity() < KeyT::identity());
}

}  // namespace
}  // namespace corvesta::recurrence
