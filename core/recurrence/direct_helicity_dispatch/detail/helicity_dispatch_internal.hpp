// The publication over an explicit table of file operations, so that tests
// can make any single write, chmod, sync or rename fail.
#pragma once

#include "core/qelbin/posix_ops.hpp"
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"

namespace corvesta::helicity_dispatch_detail {

[[nodiscard]] Result<PublishedHelicityDispatch> publish_helicity_dispatch(const qelbin_ops::PosixOps& ops,
                                                                          const std::filesystem::path& destination,
                                                                          const DirectHelicityDispatch& dispatch,
                                                                          std::size_t buffer_size);

}  // namespace corvesta::helicity_dispatch_detail
