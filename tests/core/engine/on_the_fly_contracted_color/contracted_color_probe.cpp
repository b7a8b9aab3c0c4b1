// The contracted colour reduction as tests/python/test_on_the_fly_contracted_color.py
// drives it: a colour-contraction payload bound to its structural owners as
// the load binds it, and the amplitudes of every (helicity, structural
// colour) query, reduced tile by tile into totals and resolved values.
//
//   contracted_color_probe PAYLOAD AMPLITUDES PRESENT H C POINTS TILE NORMALIZATION
//
// AMPLITUDES: complex128 little-endian, point-major, H x C per point (query
// h * C + c of structural colour c). PRESENT: one byte per query, 0 for a
// structurally zero query (no destination). Destinations are numbered in
// query order over the present queries, as the streamed builder numbers
// them; the batch runs tile by tile, each tile's executor staging its
// amplitudes destination-major into the amplitude buffer after a first,
// larger tile has left NaN in it.
#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/engine/on_the_fly_contracted_color/contracted_color.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_contracted_color.hpp"
#include "tests/support/probe_main.hpp"

namespace {

using namespace corvesta;
using namespace corvesta::on_the_fly_contracted_color;
using namespace corvesta::on_the_fly_load;

std::string json_values(const std::vector<double>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", values[i]);
    return out + "]";
}

int run(char** argv) {
    const std::vector<std::uint8_t> payload = test_probe::read_file(argv[1]);
    const std::vector<std::uint8_t> amplitude_bytes = test_probe::read_file(argv[2]);
    const std::vector<std::uint8_t> present = test_probe::read_file(argv[3]);
    const std::size_t helicities = std::stoull(argv[4]);
    const std::size_t colors = std::stoull(argv[5]);
    const auto points = static_cast<std::uint32_t>(std::stoul(argv[6]));
    const auto tile_size = static_cast<std::uint32_t>(std::stoul(argv[7]));
    const double normalization = std::stod(argv[8]);
    const std::size_t queries = helicities * colors;
    if (present.size() != queries || amplitude_bytes.size() != std::size_t{points} * queries * 16 || tile_size == 0)
        return test_probe::usage("input files disagree with H x C x POINTS");
    std::vector<std::complex<double>> amplitudes(std::size_t{points} * queries);
    std::memcpy(amplitudes.data(), amplitude_bytes.data(), amplitude_bytes.size());

    auto decoded = decode_color_contraction_payload(payload);
    if (!decoded) return test_probe::report_error(decoded.error());
    const on_the_fly::CompactProcessSeed seed;  // gluons only: no open colour line
    const std::optional<RecurrenceColorContractionReference> reference;
    const ContractedColorSettings settings{"probe", "full", &seed, colors, &reference, tile_size};
    auto bound = bind_loaded_contracted_color(std::move(*decoded), settings);
    if (!bound) return test_probe::report_error(bound.error());
    std::optional<BoundContractedColor> color(std::move(*bound));
    auto installed = on_the_fly_symmetric_group_workspace(&*color);
    if (!installed) return test_probe::report_error(installed.error());
    std::optional<SymmetricGroupColorWorkspace> workspace = std::move(*installed);
    const RuntimeColorContraction& contraction = color->contraction;

    std::vector<std::uint64_t> ordinals(helicities);
    for (std::size_t h = 0; h < helicities; ++h) ordinals[h] = h;
    if (auto n = validate_contracted_selection({ordinals, colors, color->destination_map, tile_size, colors, false});
        !n)
        return test_probe::report_error(n.error());
    std::vector<std::optional<std::uint64_t>> projection(queries);
    std::vector<std::size_t> query_of_destination;
    for (std::size_t q = 0; q < queries; ++q) {
        if (!present[q]) continue;
        projection[(q / colors) * colors + color->destination_map[q % colors]] = query_of_destination.size();
        query_of_destination.push_back(q);
    }

    // The executor's "momenta" are the point indices, one scalar a point.
    std::vector<double> indices(points);
    for (std::uint32_t p = 0; p < points; ++p) indices[p] = p;
    const ContractedTileExecutor execute = [&](std::span<const double> tile, std::uint32_t n,
                                               std::span<std::complex<double>> out) -> Status {
        for (std::size_t d = 0; d < query_of_destination.size(); ++d)
            for (std::uint32_t j = 0; j < n; ++j)
                out[d * n + j] = amplitudes[static_cast<std::size_t>(tile[j]) * queries + query_of_destination[d]];
        return {};
    };
    ContractedColorBuffers buffers;
    auto stale = buffers.amplitudes.prepare_tile(query_of_destination.size() + 3, tile_size + 1);
    if (!stale) return test_probe::report_error(stale.error());
    for (std::complex<double>& a : *stale) a = {std::nan(""), std::nan("")};
    SymmetricGroupColorWorkspace* lanes = workspace ? &*workspace : nullptr;
    std::vector<double> totals(points);
    std::vector<double> resolved(std::size_t{points} * helicities);
    for (const ContractedOutputKind kind : {ContractedOutputKind::Totals, ContractedOutputKind::Resolved}) {
        const ContractedBatch batch{
            &contraction, {helicities, colors, projection}, indices, points, tile_size, normalization, kind,
            helicities};
        std::vector<double>& values = kind == ContractedOutputKind::Totals ? totals : resolved;
        if (auto s = evaluate_contracted_batch(batch, execute, buffers, lanes, values); !s)
            return test_probe::report_error(s.error());
    }
    std::cout << fmt::format("{{\"ok\": true, \"reducer\": \"{}\", \"totals\": {}, \"resolved\": {}}}\n",
                             contraction.symmetric_group_kernels() ? "symmetric-group" : "dense", json_values(totals),
                             json_values(resolved));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9)
        return test_probe::usage("contracted_color_probe PAYLOAD AMPLITUDES PRESENT H C POINTS TILE NORMALIZATION");
    return run(argv);
}
