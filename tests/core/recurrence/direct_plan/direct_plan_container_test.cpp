// Publishing plan containers: the published file, the optional colour
// projection member, no-replace publication, and failures injected at every
// file step, after each of which neither the destination nor a temporary
// file exists.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/recurrence/direct_plan/detail/direct_plan_container_internal.hpp"
#include "core/recurrence/direct_plan/direct_codec.hpp"
#include "core/recurrence/direct_plan/direct_plan_container.hpp"
#include "tests/core/qelbin/qelbin_test_support.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"

namespace corvesta {
namespace {

using qelbin_test::Bytes;
using qelbin_test::ScratchDir;

// Builds a framed body: 32 zero bytes with the 30-character tag copied over the front, so bytes 30
// and 31 stay zero, then the four bytes 1, 0, 0, 0, then the content, then the SHA-256 of
// everything before it. The total is 32 + 4 + content + 32 bytes, so "x" gives 69. The tests below
// index into this layout by fixed offsets, so a change here moves them too.
Bytes projection_body(std::string_view content) {
    Bytes body(32, 0);
    constexpr std::string_view tag = "PYVOR-COLOR-PROJECTION-BODY-V1";
    std::copy(tag.begin(), tag.end(), body.begin());
    body.insert(body.end(), {1, 0, 0, 0});
    body.insert(body.end(), content.begin(), content.end());
    const Sha256Digest digest = sha256(body);
    body.insert(body.end(), digest.begin(), digest.end());
    return body;
}

// Dereferences the result unchecked, so the fixture parts must pass the validation in from_parts
// for any test here to mean something.
DirectRecurrencePlan fixture_plan() { return *DirectRecurrencePlan::from_parts(test::topology_replay_parts()); }

TEST(DirectPlanContainer, PublishesOneOrTwoMembersReadableBack) {
    ScratchDir dir;
    const DirectRecurrencePlan plan = fixture_plan();
    // The plan is encoded separately here, so the sizes and digests reported by the publication
    // are compared with bytes it did not supply.
    const Bytes payload = *encode_direct_plan_bytes(plan);

    const auto one = publish_direct_plan_container(dir / "plan.qelbin", plan, std::nullopt);
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(one->member_count, 1u);
    EXPECT_EQ(one->plan.size_bytes, payload.size());
    EXPECT_EQ(one->plan.sha256, sha256(payload));
    EXPECT_EQ(one->unpacked_size_bytes, payload.size());
    EXPECT_FALSE(one->color_projection_certificate);
    // Comparing the whole directory listing, not just the presence of the plan, also shows that no
    // temporary file outlived a successful publication.
    EXPECT_EQ(dir.names(), (std::set<std::string>{"plan.qelbin"}));
    struct stat info{};
    ASSERT_EQ(::stat((dir / "plan.qelbin").c_str(), &info), 0);
    // The mask drops the file type bits, which st_mode carries along with the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(one->container_size_bytes, static_cast<std::uint64_t>(info.st_size));

    // The container is reopened from the bytes on disk, so the checks below cover what was really
    // written and not only what the result reports.
    const auto container = qelbin_test::open_bytes(qelbin_test::read_file(dir / "plan.qelbin"));
    ASSERT_TRUE(container) << container.error().message;
    const auto member = container->member_payload(kDirectPlanMemberPath);
    ASSERT_TRUE(member);
    EXPECT_EQ(Bytes(member->begin(), member->end()), payload);
    EXPECT_EQ(*decode_direct_plan(*member), plan);

    const Bytes body = projection_body("certificate");
    // A second file name is needed because publishing again to plan.qelbin would be refused as
    // already existing.
    const auto two =
        publish_direct_plan_container(dir / "with-proof.qelbin", plan, std::span<const std::uint8_t>(body));
    ASSERT_TRUE(two) << two.error().message;
    EXPECT_EQ(two->member_count, 2u);
    // The unpacked size is the sum over the members. For the content "certificate", 11 bytes long,
    // the body adds 32 + 4 + 11 + 32 = 79 bytes to the payload size.
    EXPECT_EQ(two->unpacked_size_bytes, payload.size() + body.size());
    ASSERT_TRUE(two->color_projection_certificate);
    EXPECT_EQ(two->color_projection_certificate->size_bytes, body.size());
    EXPECT_EQ(two->color_projection_certificate->sha256, sha256(body));
}

TEST(DirectPlanContainer, RefusesAnExistingDestinationAndLeavesItAlone) {
    ScratchDir dir;
    const Bytes previous = qelbin_test::bytes_of("previous contents");
    qelbin_test::write_file(dir / "plan.qelbin", previous);
    const auto refused = publish_direct_plan_container(dir / "plan.qelbin", fixture_plan(), std::nullopt);
    ASSERT_FALSE(refused);
    // An occupied destination is the caller's mistake and has its own kind, unlike the failed file
    // operations further down, which report Artifact.
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().message,
              "recurrence direct-plan destination already exists: " + (dir / "plan.qelbin").string());
    EXPECT_EQ(qelbin_test::read_file(dir / "plan.qelbin"), previous);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"plan.qelbin"}));
}

// A failure after publication removes the published plan only while the path
// still names the file that was written: a file someone else put there since
// (same name, other inode) is left alone, and so is a pre-existing
// destination that the publication refused.
TEST(DirectPlanContainer, RemovalAfterALaterFailureSparesOtherFiles) {
    ScratchDir dir;
    const auto path = dir / "plan.qelbin";
    const auto published = publish_direct_plan_container(path, fixture_plan(), std::nullopt);
    ASSERT_TRUE(published) << published.error().message;
    struct stat info{};
    // lstat describes the directory entry itself and would not follow a symbolic link, so the
    // inode and device compared are those of the name that was published.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(published->inode, static_cast<std::uint64_t>(info.st_ino));
    EXPECT_EQ(published->device, static_cast<std::uint64_t>(info.st_dev));

    // Replaced by someone else between publication and the failure.
    const Bytes theirs = qelbin_test::bytes_of("someone else's plan");
    const auto other = dir / "other.qelbin";
    // The other file is created while the published one still exists, so the two must have
    // different inode numbers. Unlinking the published file first could let the file system hand
    // its number out again, and the identity check would then have nothing to tell apart.
    qelbin_test::write_file(other, theirs);
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    EXPECT_FALSE(remove_published_direct_plan_container(path, *published));
    EXPECT_EQ(qelbin_test::read_file(path), theirs);

    // The refused publication over their file reports no identity to remove.
    const auto refused = publish_direct_plan_container(path, fixture_plan(), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(qelbin_test::read_file(path), theirs);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_FALSE(remove_published_direct_plan_container(path, *published));  // gone: nothing to do

    // Still the written file: removed.
    const auto again = publish_direct_plan_container(path, fixture_plan(), std::nullopt);
    ASSERT_TRUE(again) << again.error().message;
    // The identity must come from this latest publication: the one in `published` belongs to a
    // file that has been replaced.
    EXPECT_TRUE(remove_published_direct_plan_container(path, *again));
    EXPECT_TRUE(dir.names().empty());
}

TEST(DirectPlanContainer, RefusesMalformedProjectionBodiesBeforeAnyContainer) {
    ScratchDir dir;
    Bytes wrong_digest = projection_body("x");
    // Flipping one bit in the last digest byte leaves the framing intact, so this is the one case
    // that gets as far as the digest comparison.
    wrong_digest.back() ^= 1;
    Bytes wrong_version = projection_body("x");
    // The digest is not recomputed, so both framing and digest are wrong here. Expecting the
    // framing message pins the order: framing is checked first.
    wrong_version[32] = 2;
    // One changed byte of the framing, the digest over the changed bytes
    // recomputed, so that the framing alone refuses it.
    const auto resealed = [](std::size_t at, std::uint8_t value) {
        Bytes body = projection_body("x");
        body[at] = value;
        // Cuts off the old digest, 69 - 32 = 37 bytes remaining, before hashing again. The offset
        // `at` must therefore lie below 37, or the change would be cut away with it.
        body.resize(body.size() - 32);
        const Sha256Digest digest = sha256(body);
        body.insert(body.end(), digest.begin(), digest.end());
        return body;
    };
    Bytes cut_digest = projection_body("");
    // Leaves 67 bytes, one fewer than the shortest valid body, with tag and version still correct,
    // so only the length can give it away.
    cut_digest.pop_back();
    // The resealed offsets probe the edges of each field: 0 and 29 are the first and last tag
    // characters, 30 and 31 the zero padding, 32 and 35 the first and last version bytes. A check
    // that compared only part of a field would let one of them through. The all-zero bodies cover
    // a wrong length (67) and a sufficient length without a tag (68).
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {Bytes(67, 0), "recurrence color-projection certificate body has invalid framing"},
        {cut_digest, "recurrence color-projection certificate body has invalid framing"},
        {resealed(0, 'X'), "recurrence color-projection certificate body has invalid framing"},
        {resealed(29, '2'), "recurrence color-projection certificate body has invalid framing"},
        {resealed(30, 1), "recurrence color-projection certificate body has invalid framing"},
        {resealed(31, 1), "recurrence color-projection certificate body has invalid framing"},
        {resealed(32, 0), "recurrence color-projection certificate body has invalid framing"},
        {resealed(35, 1), "recurrence color-projection certificate body has invalid framing"},
        {wrong_version, "recurrence color-projection certificate body has invalid framing"},
        {wrong_digest, "recurrence color-projection certificate body digest mismatch"},
        {Bytes(68, 0), "recurrence color-projection certificate body has invalid framing"},
    };
    for (const auto& [body, message] : cases) {
        const auto refused =
            publish_direct_plan_container(dir / "plan.qelbin", fixture_plan(), std::span<const std::uint8_t>(body));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(refused.error().message, message);
        // All cases share one directory, so it has to be empty after each refusal, and the
        // successful publication below relies on that as well.
        EXPECT_TRUE(dir.names().empty());
    }
    // The framing and the digest are all that is checked: the shortest
    // framed body is taken.
    const Bytes shortest = projection_body("");
    ASSERT_EQ(shortest.size(), 68u);
    const auto taken =
        publish_direct_plan_container(dir / "plan.qelbin", fixture_plan(), std::span<const std::uint8_t>(shortest));
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->color_projection_certificate->size_bytes, 68u);
}

TEST(DirectPlanContainer, InjectedFailuresLeaveNothingBehind) {
    using qelbin_ops::PosixOps;
    // One failing file step: `inject` replaces a single operation in a copy of the real ones. Only
    // the start of the message is compared, which leaves the text after it free to vary.
    struct Case {
        std::string name;
        std::function<void(PosixOps&)> inject;
        CorvestaErrorKind kind;
        std::string message_start;
    };
    // Mimics a failing system call, which returns -1 and leaves the reason in errno.
    const auto eio_write = [](int, const void*, std::size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    const std::vector<Case> cases = {
        {"payload write", [&](PosixOps& ops) { ops.write = eio_write; }, CorvestaErrorKind::Artifact,
         "could not flush recurrence direct-plan temporary payload "},
        {"container write",
         [&](PosixOps& ops) {
             // The counter lives on the heap because the lambda outlives this function and
             // std::function may copy it; every copy must advance the same count.
             auto calls = std::make_shared<int>(0);
             ops.write = [calls, eio_write](int fd, const void* b, std::size_t n) -> ssize_t {
                 // The first write is real and completes the temporary payload; the second, which
                 // starts the container with its header, fails. This counts on the payload going
                 // out in a single write call.
                 return ++*calls == 1 ? ::write(fd, b, n) : eio_write(fd, b, n);
             };
         },
         CorvestaErrorKind::Artifact, "short write while writing qelbin header"},
        {"permissions",
         [](PosixOps& ops) {
             ops.fchmod = [](int, mode_t) {
                 errno = EPERM;
                 return -1;
             };
         },
         CorvestaErrorKind::Artifact, "could not set permissions on "},
        {"sync",
         [](PosixOps& ops) {
             // Every sync fails here, so the first one, made before the rename, already stops the
             // publication. The next test lets that one through.
             ops.fsync = [](int) {
                 errno = EIO;
                 return -1;
             };
         },
         CorvestaErrorKind::Artifact, "could not sync "},
        {"rename",
         [](PosixOps& ops) {
             ops.rename_noreplace = [](const char*, const char*) {
                 errno = EXDEV;
                 return -1;
             };
         },
         CorvestaErrorKind::Artifact, "could not atomically publish qelbin container "},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        // Each case starts from a new copy of the operations and an empty directory, so neither an
        // injected failure nor a leftover file carries over into the next case.
        PosixOps ops = qelbin_test::real_ops_copy();
        c.inject(ops);
        const auto result =
            direct_plan_detail::publish_direct_plan_container(ops, dir / "plan.qelbin", fixture_plan(), std::nullopt);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with"; otherwise it returns npos.
        EXPECT_EQ(result.error().message.rfind(c.message_start, 0), 0u) << c.name << ": " << result.error().message;
        EXPECT_TRUE(dir.names().empty()) << c.name;
    }
}

// The directory is synced after the rename, when the container is already in
// place: a failure there must not be reported, or the caller would see an
// error beside a published container that a second attempt refuses as existing.
TEST(DirectPlanContainer, DirectorySyncAfterTheRenameIsBestEffort) {
    ScratchDir dir;
    qelbin_ops::PosixOps ops = qelbin_test::real_ops_copy();
    auto calls = std::make_shared<int>(0);
    ops.fsync = [calls](int fd) {
        // The first sync, of the container file, is real; any later one fails.
        if (++*calls == 1) return ::fsync(fd);
        errno = EIO;
        return -1;
    };
    const auto published =
        direct_plan_detail::publish_direct_plan_container(ops, dir / "plan.qelbin", fixture_plan(), std::nullopt);
    ASSERT_TRUE(published) << published.error().message;
    // Proves that the failing sync was actually reached. Without this count the test would also
    // pass if the directory were never synced.
    EXPECT_EQ(*calls, 2);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"plan.qelbin"}));
    const auto container = qelbin_test::open_bytes(qelbin_test::read_file(dir / "plan.qelbin"));
    ASSERT_TRUE(container) << container.error().message;
}

TEST(DirectPlanContainer, MissingDirectoryFailsAtTheTemporaryPayload) {
    ScratchDir dir;
    // The parent directory `absent` is never created, so the publication fails at its first file
    // step. The empty listing below also shows that it does not create the missing directory
    // itself.
    const auto result = publish_direct_plan_container(dir / "absent" / "plan.qelbin", fixture_plan(), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message.rfind("could not create temporary qelbin container ", 0), 0u)
        << result.error().message;
    EXPECT_TRUE(dir.names().empty());
}

TEST(RelationDiscoveryErrors, CarryTheirPrefix) {
    // The error objects are built directly, without running a discovery: the first check covers
    // the prefix put before the text, the second only the kind given to an error made from a
    // string.
    EXPECT_EQ(relation_discovery_error("at least two probes are required").message,
              "recurrence relation discovery: at least two probes are required");
    EXPECT_EQ(relation_discovery_error_from_string("unsupported color accuracy LC").kind,
              CorvestaErrorKind::InvalidArgument);
}

}  // namespace
}  // namespace corvesta
