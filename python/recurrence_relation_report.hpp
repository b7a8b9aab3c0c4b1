// The "relation_discovery" member of a direct lowering's inspection summary:
// what relation discovery was asked for and probed, the exact relations it
// certified and applied, the work they save, a bounded sample of
// certificates and rejected candidates, and digests over the full census and
// the retained rejections.
#pragma once

#include <string>

#include "core/recurrence/direct_lowering/relation_application.hpp"
#include "python/py_ref.hpp"

namespace corvesta::python {

// The report dict, or null with a Python exception set.
[[nodiscard]] PyRef build_relation_discovery_report(const recurrence::RelationDiscoveryOutcome& outcome);

}  // namespace corvesta::python
