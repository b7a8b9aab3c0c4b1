/*
 * Compares a plane application's descriptor with the one accepted configuration.
 * validate_tarnex_plane_application_metadata bounds the caller's two counts first, then folds the
 * descriptor's fields into a single condition, whose last term hands the JSON target to
 * check_plane_application_target. Nothing is kept between calls, and only metadata is read: the
 * application image itself is not opened here.
 */
#include "core/evaluator/tarnex_plane.hpp"

#include "core/foundations/digest.hpp"

namespace corvesta::evaluator {

namespace {

// A value that is not a string gives a null pointer and fails here, so after a true result
// as_string may be dereferenced without another test.
bool is_clean_text(const json::Value& v) noexcept {
    const std::string* s = v.as_string();
    return s != nullptr && !s->empty() && s->find('\0') == std::string::npos;
}

}  // namespace

// One pass over the members in whatever order they come. An unknown key or a bad value ends it
// with false at once; a missing required key shows only at the end, through the two flags.
bool check_plane_application_target(const json::Value& target) noexcept {
    const json::Object* o = target.as_object();
    if (o == nullptr) return false;
    bool word_bits = false;
    bool endianness = false;
    for (const json::Member& m : o->members()) {
        if (m.key == "word_bits") {
            const std::uint64_t* u = m.value.as_u64();
            if (u == nullptr || *u != 64) return false;
            word_bits = true;
        } else if (m.key == "endianness") {
            const std::string* s = m.value.as_string();
            if (s == nullptr || *s != "little") return false;
            endianness = true;
        } else if (m.key == "triple") {
            if (!is_clean_text(m.value)) return false;
        } else if (m.key == "cpu_features") {
            const json::Array* a = m.value.as_array();
            if (a == nullptr) return false;
            // Element i is checked as text before it is compared, and element i - 1 was checked a
            // round earlier, so both dereferences hold. Strict ascent also refuses repeats: "avx",
            // "avx2" passes, "avx", "avx" does not. An empty list passes.
            for (std::size_t i = 0; i < a->size(); ++i) {
                if (!is_clean_text((*a)[i])) return false;
                if (i > 0 && !(*(*a)[i - 1].as_string() < *(*a)[i].as_string())) return false;
            }
        } else {
            return false;
        }
    }
    return word_bits && endianness;
}

Status validate_tarnex_plane_application_metadata(const TarnexPlaneApplicationManifest& app,
                                                  std::uint64_t input_complex_count, std::uint64_t output_complex_count,
                                                  std::uint8_t optimization_level) {
    // The bound must come before the doubling below: 2 * 2^63 wraps to 0 in 64 bits, and a
    // descriptor announcing 0 planes would then match.
    constexpr std::uint64_t kSignedLimit = std::uint64_t{1} << 63;
    if (input_complex_count >= kSignedLimit) return fail_integrity("TarnEx plane input count overflows usize");
    if (output_complex_count >= kSignedLimit) return fail_integrity("TarnEx plane output count overflows usize");
    // Both counts are below 2^63, so their doubles fit.
    const bool compatible =
        !app.application_path.empty() && app.application_abi == kTarnexPlaneApplicationAbi &&
        app.storage_abi == kTarnexApplicationStorageAbi && app.element_layout == "split-complex-plane-major" &&
        app.descriptor_order == "inputs-re-im-then-outputs-re-im" && app.input_complex_count == input_complex_count &&
        app.output_complex_count == output_complex_count && app.input_plane_count == 2 * input_complex_count &&
        app.output_plane_count == 2 * output_complex_count && app.compiler_type == "native" &&
        app.translation_mode == "symbolica-structured-instructions" && app.optimization_level == optimization_level &&
        app.simd && app.complex && app.fast_math && !app.fast_complex && !app.threading && app.direct_arena &&
        is_lower_hex_sha256(app.source_digest) && check_plane_application_target(app.target);
    if (!compatible)
        return fail_compatibility("TarnEx plane application metadata is incompatible; regenerate the artifact");
    return {};
}

}  // namespace corvesta::evaluator
