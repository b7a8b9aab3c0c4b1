// The loader error builders keep or drop the text of the fault beneath them.
#include <gtest/gtest.h>

#include "core/engine/runtime_load/loader_errors.hpp"

namespace corvesta::runtime_load {
namespace {

// Checks three error builders: the parse one appends its argument after a colon, the digest one
// ignores "inner detail" and returns a fixed sentence, and the backend one is checked for its kind
// only. Messages are compared whole, so rewording one in the builders breaks this test.
TEST(LoaderErrorsTest, BuildersEmbedOrDropTheUnderlyingText) {
    const CorvestaError parse = loader_errors::could_not_parse_recurrence_prepared_kernel_pack("EOF at line 1 column 2");
    EXPECT_EQ(parse.kind, CorvestaErrorKind::Serialization);
    EXPECT_EQ(parse.message, "could not parse recurrence prepared kernel pack: EOF at line 1 column 2");
    const CorvestaError digest = loader_errors::recurrence_color_contraction_payload_digest("inner detail");
    EXPECT_EQ(digest.kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(digest.message, "recurrence color-contraction payload has an invalid semantic digest");
    EXPECT_EQ(loader_errors::truncated_executor_backend().kind, CorvestaErrorKind::Artifact);
}

}  // namespace
}  // namespace corvesta::runtime_load
