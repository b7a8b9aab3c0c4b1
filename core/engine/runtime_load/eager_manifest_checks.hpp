// The eager manifest checks live with the eager manifest reader, which runs
// them; this header keeps the older include path working.
#pragma once

#include "core/engine/eager_v3_manifest/eager_manifest_checks.hpp"
