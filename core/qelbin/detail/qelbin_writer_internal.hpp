// The writer and publication steps over an explicit table of file
// operations; the public functions in qelbin_writer.hpp call these with the
// real POSIX calls.  Tests use them to make one step fail at a time.
#pragma once

#include "core/qelbin/detail/posix_ops.hpp"
#include "core/qelbin/qelbin_writer.hpp"

namespace corvesta::qelbin_detail {

[[nodiscard]] Result<QelbinTemporaryFile> create_unique_qelbin_temp_file(const PosixOps& ops,
                                                                         const std::filesystem::path& destination,
                                                                         const std::filesystem::path& directory);

[[nodiscard]] Result<QelbinWriteSummary> write_qelbin_container(const PosixOps& ops, int fd,
                                                                std::span<QelbinMemberSpec> specs,
                                                                std::size_t buffer_size,
                                                                std::uint64_t preflight_index_size);

[[nodiscard]] Result<QelbinWriteSummary> publish_qelbin_container(const PosixOps& ops,
                                                                  const std::filesystem::path& destination,
                                                                  std::vector<QelbinMemberSpec> specs,
                                                                  const QelbinPublishOptions& options);

[[nodiscard]] Status fsync_path(const PosixOps& ops, const std::filesystem::path& path);

}  // namespace corvesta::qelbin_detail
