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

// SHA-256 (lowercase hex) over "pyvorantel-recurrence-relation-certificate-set-v1",
// the certificate count (u64 LE) and per certificate its current and
// representative IDs (u32 LE), its four factor components as length-prefixed
// decimal texts and its three digest texts.
[[nodiscard]] std::string relation_certificate_set_digest(const recurrence::RelationDiscoveryOutcome& outcome);

// The report dict, or null with a Python exception set.
[[nodiscard]] PyRef build_relation_discovery_report(const recurrence::RelationDiscoveryOutcome& outcome);

}  // namespace corvesta::python
