// The path and portable rules of the runtime evaluator manifests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/runtime_load/evaluator_paths.hpp"

namespace corvesta::runtime_load {
namespace {

// The directory part of the first argument is joined to the process path, so "model/set.json" with
// "p1.json" gives "model/p1.json". A set file with no directory part adds nothing, not even a
// leading slash.
TEST(EvaluatorPathsTest, ProcessPathsResolveAgainstTheSetDirectoryAndStayConfined) {
    EXPECT_EQ(resolve_evaluator_process_path("model/set.json", "p1.json").value(), "model/p1.json");
    EXPECT_EQ(resolve_evaluator_process_path("set.json", "p1.json").value(), "p1.json");
    EXPECT_EQ(resolve_evaluator_process_path("a/b/set.json", "c/p.json").value(), "a/b/c/p.json");
    // Refusal goes by the form of the path, not by where it would end up: "a/../x.json" would stay
    // inside the set directory, yet its ".." component is enough to refuse it. A backslash is
    // refused in any position, and so is an empty path.
    for (const char* bad : {"", "/abs.json", "..\\x.json", "x.json\\", "../x.json", "a/../x.json", "./x.json"}) {
        const auto r = resolve_evaluator_process_path("model/set.json", bad);
        // The assertion has to come before the calls to error(), which may only be used on a
        // result that holds no value.
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Security) << bad;
        EXPECT_TRUE(r.error().message.starts_with("evaluator process path ")) << r.error().message;
        EXPECT_TRUE(r.error().message.ends_with(" is not a confined relative path")) << r.error().message;
    }
    // Doubled slashes, an inner "." and a trailing slash are accepted, while the leading "./" in
    // the list above is refused. Only acceptance is checked here, not the spelling of the joined
    // path.
    for (const char* good : {"a//b.json", "a/./b.json", "a/b/"})
        EXPECT_TRUE(resolve_evaluator_process_path("s", good)) << good;
}

// Matching is by whole path components. "/r/art" is a textual prefix of "/r/artifact/p", so a
// plain string comparison would wrongly accept that directory as lying inside the root.
TEST(EvaluatorPathsTest, DirectoriesAreStrippedOfTheRootByWholeComponents) {
    EXPECT_EQ(relative_to_artifact_root("/r/art", "/r/art/processes/p").value(), "processes/p");
    // The root itself counts as inside and gives an empty relative path, so callers must tell an
    // empty value from a failure.
    EXPECT_EQ(relative_to_artifact_root("/r/art", "/r/art").value(), "");
    EXPECT_FALSE(relative_to_artifact_root("/r/art", "/r/artifact/p").has_value());
    EXPECT_FALSE(relative_to_artifact_root("/r/art", "/r").has_value());
}

// Builds a single leaf manifest; the returned application converts implicitly to the general
// manifest type. Without a second argument the plane application stays unset.
evaluator::EvaluatorManifest tarnex(std::uint8_t level, std::optional<std::uint8_t> plane = std::nullopt) {
    evaluator::TarnexApplication t;
    t.optimization_level = level;
    // This tests whether a level was given, not its value, so an explicit plane level of 0 would
    // still be stored.
    if (plane) {
        evaluator::TarnexPlaneApplicationManifest p;
        p.optimization_level = *plane;
        t.plane_application = p;
    }
    return t;
}

// The check returns the number of leaves it accepted. A leaf that carries a plane application
// still counts once, and a chunked manifest gives the sum over its chunks, here 1 + 1 + 1 = 3.
TEST(EvaluatorPathsTest, PortableLeavesAreCanonicalTarnexApplicationsOnly) {
    EXPECT_EQ(check_portable_compiled_evaluators(tarnex(2)).value(), 1u);
    EXPECT_EQ(check_portable_compiled_evaluators(tarnex(1, 2)).value(), 1u);
    evaluator::Chunked chunked;
    EXPECT_EQ(check_portable_compiled_evaluators(chunked).value(), 0u);  // no chunks count 0
    chunked.chunks = {tarnex(1), tarnex(2), tarnex(2, 1)};
    EXPECT_EQ(check_portable_compiled_evaluators(chunked).value(), 3u);
    // Three acceptable chunks followed by one of level 3: a single bad leaf must refuse the whole
    // tree instead of merely lowering the count.
    evaluator::Chunked bad = chunked;
    bad.chunks.push_back(tarnex(3));
    // Levels 1 and 2 pass above, while 0 and 3 fail here. The plane level is held to the limit
    // separately, so (2, 3) fails although its outer level is fine. The explicit conversions give
    // the braced list one element type, without which it could not be deduced.
    for (const evaluator::EvaluatorManifest& m :
         {tarnex(0), tarnex(3), tarnex(2, 3), evaluator::EvaluatorManifest(evaluator::Jit{}),
          evaluator::EvaluatorManifest(evaluator::CompiledComplex{}), evaluator::EvaluatorManifest(bad)}) {
        const auto r = check_portable_compiled_evaluators(m);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Compatibility);
        EXPECT_EQ(r.error().message, kPortableEvaluatorMessage);
    }
}

// Two layers are in play: the outer result says whether the field had an acceptable type, the
// inner optional whether a string was present. Null is therefore a success holding nullopt, while
// a number is an error and is not converted to text.
TEST(EvaluatorPathsTest, OptionalStringFields) {
    EXPECT_EQ(read_optional_string_field(json::Value()).value(), std::nullopt);
    EXPECT_EQ(read_optional_string_field(json::Value(std::string("x"))).value(), std::optional<std::string>("x"));
    const auto r = read_optional_string_field(json::Value(std::uint64_t{3}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "expected a string or null");
}

}  // namespace
}  // namespace corvesta::runtime_load

namespace corvesta::runtime_load {
namespace {

// Builds an artifact in memory from (path, role, owner) entries, with each path serving as both
// map key and payload field. A null owner leaves the process id unset, which is how an unbound
// payload is expressed. The root is only a string, and nothing is created on disk.
artifact::LoadedArtifact artifact_with(
    std::initializer_list<std::tuple<const char*, artifact::PayloadRole, const char*>> payloads) {
    auto map = std::make_shared<artifact::PayloadMap>();
    for (const auto& [path, role, owner] : payloads) {
        artifact::Payload p;
        p.path = path;
        p.role = role;
        if (owner != nullptr) p.process_id = owner;
        map->emplace(path, p);
    }
    artifact::LoadedArtifact a;
    a.root = "/art";
    a.payloads = map;
    return a;
}

// Success maps to the empty string, so one equality check covers both accepted and refused calls.
std::string message_of(const Status& s) { return s ? std::string() : s.error().message; }

TEST(ContainerPathsTest, EagerAndRecurrenceContainersAreDeclaredStateOfTheRightOwner) {
    using artifact::PayloadRole;
    // The entries differ in role or owner so that each refusal below has one cause: execution.json
    // has the wrong role, bound-schedule.qelbin has an owner where none is allowed, and
    // binding.bin belongs to "p".
    const artifact::LoadedArtifact a = artifact_with({
        {"processes/p/eager-runtime.qelbin", PayloadRole::EvaluatorState, "p"},
        {"processes/p/execution.json", PayloadRole::EvaluatorManifest, nullptr},
        {"model/root-schedule.qelbin", PayloadRole::EvaluatorState, nullptr},
        {"model/bound-schedule.qelbin", PayloadRole::EvaluatorState, "p"},
        {"processes/p/binding.bin", PayloadRole::EvaluatorState, "p"},
    });
    // The process directory is made relative to the root and joined to the file name:
    // "/art/processes/p" becomes "processes/p", and the key looked up is
    // "processes/p/eager-runtime.qelbin".
    EXPECT_EQ(message_of(check_eager_container_path(a, "/art/processes/p", "eager-runtime.qelbin")), "");
    EXPECT_EQ(message_of(check_eager_container_path(a, "/elsewhere/p", "eager-runtime.qelbin")),
              "eager plan-v3 root escapes the verified artifact");
    EXPECT_EQ(message_of(check_eager_container_path(a, "/art/processes/p", "execution.json")),
              "eager plan-v3 runtime container is not an evaluator-state payload");
    // The message quotes the joined path, not the bare file name passed in.
    EXPECT_EQ(message_of(check_eager_container_path(a, "/art/processes/p", "other.qelbin")),
              "artifact path \"processes/p/other.qelbin\" is not a declared payload");

    // The two paths have different bases: the schedule is looked up from the artifact root, the
    // binding from the process directory. The schedule must have no owner, and the binding must be
    // owned by the process named last.
    EXPECT_EQ(message_of(check_recurrence_container_paths(a, "/art/processes/p", "model/root-schedule.qelbin",
                                                          "binding.bin", "p")),
              "");
    EXPECT_EQ(message_of(check_recurrence_container_paths(a, "/art/processes/p", "model/bound-schedule.qelbin",
                                                          "binding.bin", "p")),
              "recurrence root schedule is not an unbound evaluator-state payload");
    EXPECT_EQ(message_of(check_recurrence_container_paths(a, "/art/processes/p", "model/root-schedule.qelbin",
                                                          "binding.bin", "q")),
              "recurrence process binding is not owned by its process");
    EXPECT_EQ(
        message_of(check_recurrence_container_paths(a, "/other", "model/root-schedule.qelbin", "binding.bin", "p")),
        "recurrence process root escapes the verified artifact");
    // The same payload passes the eager check above, which takes no process id. Here the owner is
    // compared as well, so asking on behalf of "q" fails.
    EXPECT_EQ(message_of(check_on_the_fly_container_path(a, "/art/processes/p", "eager-runtime.qelbin", "q")),
              "on-the-fly runtime container is not owned evaluator state");
}

}  // namespace
}  // namespace corvesta::runtime_load
