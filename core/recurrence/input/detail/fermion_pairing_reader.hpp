// The fermion-pairing catalogue reader, a step of the builder-input reader.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/input/recurrence_process.hpp"

namespace corvesta::recurrence::detail {

[[nodiscard]] Result<std::optional<FermionPairingCatalog>> read_fermion_pairing_catalog(
    const RecurrenceBuilderTables& input, std::string_view process_id,
    const std::map<std::string, Sha256Digest>& extra_digest_roles);

}  // namespace corvesta::recurrence::detail
