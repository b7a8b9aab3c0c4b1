// Reads a prepared kernel pack for tests/python/test_kernel_pack.py and runs
// the pack's backend and block-variant checks.
//   kernel_pack_probe PACK [VALUES] [ROOT PAYLOAD_ROOT PATH...]
// prints, one per line:
//   "read ok" or "read err <message with its position>" (and stops);
//   "kernel <id> ok|<Kind>: <message>"   backend check of each kernel;
//   "variant <base id> ok|<Kind>: <message>"   variant check of each variant;
//   "digests <id> <expression> <input> <output> <settings>"   of each kernel;
//   "template <the recurrence template's source text as a JSON string>|none";
//   for each value of the JSON array in VALUES: "value <canonical text as a
//   JSON string> <sha256> <line sha256>";
//   with ROOT, PAYLOAD_ROOT and the declared evaluator-state paths:
//   "payloads ok|<Kind>: <message>" of the pack's payload confinement.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/engine/kernel_pack/eager_manifest.hpp"
#include "core/json/json.hpp"
#include "tests/support/outcome_text.hpp"
#include "tests/support/whole_file.hpp"

namespace em = corvesta::eager_manifest;
namespace json = corvesta::json;
using corvesta::test_support::outcome;

namespace {

std::string read_file(const char* path) { return corvesta::test_support::read_whole_text(path); }

std::string json_string(const std::string& text) {
    std::string out;
    json::write_ascii_json_string(text, out);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string text = read_file(argv[1]);
    auto pack = corvesta::kernel_pack::parse_prepared_kernel_pack(text);
    if (!pack) {
        std::printf("read err %s\n", pack.error().to_string().c_str());
        return 0;
    }
    std::printf("read ok\n");
    for (const auto& kernel : pack->kernels)
        std::printf("kernel %u %s\n", kernel.kernel_id,
                    outcome(em::check_prepared_pack_backends(kernel, *pack)).c_str());
    for (const auto& variant : pack->kernel_variants) {
        const corvesta::kernel_pack::PreparedKernelManifest* base = nullptr;
        for (const auto& kernel : pack->kernels)
            if (kernel.kernel_id == variant.base_kernel_id) base = &kernel;
        std::printf(
            "variant %u %s\n", variant.base_kernel_id,
            base == nullptr ? "missing" : outcome(em::check_prepared_kernel_variants(variant, *pack, *base)).c_str());
    }
    for (const auto& kernel : pack->kernels) {
        const auto d = em::prepared_scalar_contract_digests(kernel, *pack);
        std::printf("digests %u %s %s %s %s\n", kernel.kernel_id, d.expression.c_str(), d.input_contract.c_str(),
                    d.output_contract.c_str(), d.optimization_settings.c_str());
    }
    std::printf("template %s\n", pack->recurrence_template ? json_string(*pack->recurrence_template).c_str() : "none");
    if (argc >= 3) {
        auto values = json::parse_value(read_file(argv[2]));
        if (!values || !values->is_array()) return 3;
        for (const json::Value& v : *values->as_array()) {
            std::string rendered;
            json::render_manifest_value(v, rendered);
            std::printf("value %s %s %s\n", json_string(rendered).c_str(), json::canonical_manifest_sha256(v).c_str(),
                        json::canonical_manifest_line_sha256(v).c_str());
        }
    }
    if (argc >= 5) {
        corvesta::artifact::PayloadMap inventory;
        for (int i = 5; i < argc; ++i) {
            corvesta::artifact::Payload p;
            p.path = argv[i];
            p.role = corvesta::artifact::PayloadRole::EvaluatorState;
            inventory.emplace(p.path, p);
        }
        std::printf(
            "payloads %s\n",
            outcome(em::read_prepared_f64_evaluator_manifest(argv[3], inventory, nullptr, argv[4], *pack)).c_str());
    }
    return 0;
}
