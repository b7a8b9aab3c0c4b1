// The writer and publication steps over an explicit table of file
// operations (posix_ops.hpp); the public functions in qelbin_writer.hpp call
// these with the real POSIX calls.  Tests use them to make one step fail at
// a time, and the writers that publish other containers through qelbin's
// steps pass their own table down, so their tests can do the same.
#pragma once

#include "core/qelbin/posix_ops.hpp"
#include "core/qelbin/qelbin_writer.hpp"

namespace corvesta::qelbin_ops {

[[nodiscard]] Result<QelbinTemporaryFile> create_unique_qelbin_temp_file(const PosixOps& ops,
                                                                         const std::filesystem::path& destination,
                                                                         const std::filesystem::path& directory);

[[nodiscard]] Result<QelbinWriteSummary> write_qelbin_container(const PosixOps& ops, int fd,
                                                                std::span<QelbinMemberSpec> specs,
                                                                std::size_t buffer_size,
                                                                std::uint64_t preflight_index_size,
                                                                std::span<const QelbinBesideMessage> beside = {});

[[nodiscard]] Result<QelbinWriteSummary> publish_qelbin_container(const PosixOps& ops,
                                                                  const std::filesystem::path& destination,
                                                                  std::vector<QelbinMemberSpec> specs,
                                                                  const QelbinPublishOptions& options);

[[nodiscard]] Status fsync_path(const PosixOps& ops, const std::filesystem::path& path);

}  // namespace corvesta::qelbin_ops
