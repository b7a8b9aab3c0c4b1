// The compact process seed builder: at artifact build time, one encoded
// seed per seed source projection, from exactly four inputs (the ordered
// projection texts, the template catalogue, the direct-template catalogue
// and the prepared kernel pack digest).
//
// Every projection is read before any seed is built, and every seed is
// built and validated before any is encoded; the first failure is the
// call's error and nothing partial is returned. A failure inside one
// projection or seed names its index (counted from 0) and keeps its kind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_lowering/direct_template_catalog.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::on_the_fly {

// A pure function of its inputs: the catalogues are only read.
[[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> build_on_the_fly_process_seeds(
    std::span<const std::vector<std::uint8_t>> projections, const recurrence::RecurrenceTemplateCatalog& templates,
    const recurrence::DirectTemplateCatalog& direct, const Sha256Digest& prepared_pack_digest);

// The body behind the generator's seed functions: the digest text, then the
// template catalogue text (parsed, authenticated, converted, its pack
// compared with the requested one), then the direct-template catalogue
// text, then the builder.
[[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> check_prepared_kernel_pack_digest(
    std::span<const std::vector<std::uint8_t>> projections, std::string_view template_catalog_json,
    std::string_view direct_template_catalog_json, std::string_view prepared_kernel_pack_digest);

}  // namespace corvesta::on_the_fly
