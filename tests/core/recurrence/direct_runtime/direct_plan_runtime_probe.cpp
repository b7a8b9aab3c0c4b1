// `direct_plan_runtime_probe PLAN EXECUTORS MOMENTA POINTS TILE PARAMETERS OUT [plain]`:
// decodes a lowered direct plan payload, binds the built-in executors the
// EXECUTORS file lists (tests/support/recurrence/intrinsic_executors.py:
// "catalog <digest hex>", then one line per executor ID), compiles the
// backend with the given tile size, binds the comma-separated real
// parameters and evaluates the point-major momenta: every replay target in
// order (point-major, the representative's destinations) or, for a
// complete-colour plan, every destination.  Writes complex f64 pairs to OUT
// and prints "targets T width W tile C" or the error (exit 1).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "core/foundations/digest.hpp"
#include "core/recurrence/direct_plan/direct_codec.hpp"
#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"
#include "core/recurrence/direct_runtime/plan_runtime.hpp"

using namespace corvesta;
using namespace corvesta::recurrence::direct_runtime;

namespace {

std::vector<std::uint8_t> read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

int report(const CorvestaError& e) {
    std::printf("%s\n", e.message.c_str());
    return 1;
}

DirectExecutorRole role_of(const std::string& text) {
    if (text == "source") return DirectExecutorRole::Source;
    if (text == "contribution") return DirectExecutorRole::Contribution;
    if (text == "finalization") return DirectExecutorRole::Finalization;
    return DirectExecutorRole::Closure;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8 && argc != 9) return 2;
    const auto payload = read_file(argv[1]);
    auto plan = decode_direct_plan(payload);
    if (!plan) return report(plan.error());

    std::ifstream ef(argv[2]);
    std::string word, digest_hex;
    ef >> word >> digest_hex;
    const auto digest = parse_lower_hex_sha256(digest_hex);
    if (word != "catalog" || !digest) return 2;
    std::vector<IntrinsicExecutorSpec> specs;
    std::string line;
    std::getline(ef, line);
    while (std::getline(ef, line)) {
        std::istringstream in(line);
        std::size_t id = 0;
        std::string role;
        in >> id >> role;
        if (id != specs.size()) return 2;
        IntrinsicExecutorSpec spec;
        if (role != "none") {
            spec.role = role_of(role);
            in >> spec.intrinsic_id;
            if (spec.role == DirectExecutorRole::Contribution) {
                in >> spec.scale.kind >> spec.scale.parameter_index >> spec.scale.real >> spec.scale.imag;
            } else if (spec.role == DirectExecutorRole::Source) {
                std::string state;
                while (in >> state) {
                    IntrinsicSourceState s;
                    int spin = 0, orientation = 0;
                    if (std::sscanf(state.c_str(), "%u:%d:%d:%d:%d", &s.source_template, &s.spin_state, &spin,
                                    &orientation, &s.helicity) != 5)
                        return 2;
                    s.spin = static_cast<std::uint8_t>(spin);
                    s.orientation = static_cast<std::uint8_t>(orientation);
                    spec.sources.push_back(s);
                }
            }
        }
        specs.push_back(std::move(spec));
    }
    auto set = IntrinsicExecutorSet::bind(specs);
    if (!set) return report(set.error());
    auto catalog = build_direct_executor_catalog(*plan, *digest, (*set)->handles(), (*set)->metadata(),
                                                 (*set)->capabilities());
    if (!catalog) return report(catalog.error());

    DirectBackendOptions options;
    options.point_tile_size = static_cast<std::uint32_t>(std::stoul(argv[5]));
    options.fuse_single_points = argc == 8 || std::string(argv[8]) != "plain";
    auto runtime = compile_direct_backend(std::move(*plan), std::move(*catalog), 4, *set, options);
    if (!runtime) return report(runtime.error());

    std::vector<std::complex<double>> parameters;
    std::istringstream ps(argv[6]);
    for (std::string v; std::getline(ps, v, ',');) parameters.emplace_back(std::stod(v), 0.0);
    if (auto bound = runtime->bind_parameters(parameters); !bound) return report(bound.error());

    const auto mbytes = read_file(argv[3]);
    std::vector<double> momenta(mbytes.size() / 8);
    std::memcpy(momenta.data(), mbytes.data(), momenta.size() * 8);
    const std::uint64_t points = std::stoull(argv[4]);

    std::vector<std::complex<double>> out;
    std::size_t width = 0;
    const auto& selectors = runtime->replay_selectors();
    if (selectors.empty()) {
        auto values = runtime->evaluate(momenta, points);
        if (!values) return report(values.error());
        out = std::move(*values);
        width = runtime->plan().parts().amplitude_destination_count;
    } else {
        for (std::uint32_t t = 0; t < selectors.size(); ++t) {
            auto values = runtime->evaluate_replay(t, momenta, points);
            if (!values) return report(values.error());
            width = selectors[t].destinations.size();
            out.insert(out.end(), values->begin(), values->end());
        }
    }
    std::ofstream of(argv[7], std::ios::binary);
    of.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(out[0])));
    std::printf("targets %zu width %zu tile %u\n", selectors.size(), width, runtime->tiles().tile_capacity());
    return 0;
}
