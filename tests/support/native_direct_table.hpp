// Test-side native eager DirectTable libraries: C source for one kernel's
// DirectTable function and its ABI metadata, with knobs for every way a
// library can disagree with its manifest, compiled with the system compiler
// as the generator compiles the libraries of eager artifacts.
//
// The kernel scales its one complex input by 2 and writes factor × result
// into each attachment (replacing or accumulating), so a test can check a
// real call through the call view.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/c_library.hpp"

namespace corvesta::test_support {

struct NativeDirectTableSource {
    std::uint32_t kernel_id = 0;
    std::string function_name;  // exported name of the function
    std::uint32_t record_size = 64;
    std::uint32_t version = 1;
    std::uint32_t features = 31;
    std::uint32_t invocation_row_bytes = 16;
    std::uint32_t attachment_row_bytes = 16;
    std::uint32_t input_width = 1;
    std::uint32_t output_width = 1;
    std::uint32_t lane_word = 4;
    std::string application_abi = "pyvorantel-eager-native-direct-table-v1";
    std::string metadata_function_name;  // the text in the record; defaults to function_name
    std::string target_triple = "x86_64-unknown-linux-gnu";
    std::string evaluator_state_digest;
    bool null_function_name_text = false;
    bool null_metadata = false;
    bool export_metadata = true;
    bool export_function = true;
    std::optional<std::filesystem::path> constructor_marker;  // created when the library loads
};

// The variable whose path the constructor of a library built with a
// constructor marker creates when it loads. The path is read at load, not
// written into the C text: a path of the fixture's own (under a folder named
// by the process or made by mkdtemp) made every fixture's library a text of
// its own, compiled for real each time (some thirty compiles a test run,
// most of the time of the binding tests), where the same text is kept once
// by c_library_key for every fixture, run and checkout. Compiling a library
// with a marker makes that marker the one named, so the fixture built last
// is the one whose loads are seen.
inline constexpr const char* kConstructorMarkerVariable = "CORVESTA_TEST_CONSTRUCTOR_MARKER";

inline std::string c_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

inline std::string native_direct_table_c_source(const NativeDirectTableSource& s) {
    const std::string metadata_name = s.metadata_function_name.empty() ? s.function_name : s.metadata_function_name;
    std::string src = R"(#include <stdint.h>
#include <stdio.h>
)" + support_c_text("direct_table_view.h");
    if (s.constructor_marker)
        src += fmt::format(
            "#include <stdlib.h>\n"
            "__attribute__((constructor)) static void mark_loaded(void) {{ const char* p = getenv({}); "
            "FILE* f = p ? fopen(p, \"w\") : 0; if (f) fclose(f); }}\n",
            c_string(kConstructorMarkerVariable));
    src +=
        fmt::format("static const metadata_t metadata = {{{}u, {}u, {}u, {}u, {}u, {}u, {}u, {}u, {}, {}, {}, {}}};\n",
                    s.record_size, s.version, s.features, s.invocation_row_bytes, s.attachment_row_bytes, s.input_width,
                    s.output_width, s.lane_word, c_string(s.application_abi),
                    s.null_function_name_text ? "0" : c_string(metadata_name), c_string(s.target_triple),
                    c_string(s.evaluator_state_digest));
    if (s.export_metadata)
        src += fmt::format("const metadata_t* {}_metadata_v1(void) {{ return {}; }}\n", s.function_name,
                           s.null_metadata ? "0" : "&metadata");
    if (s.export_function)
        src += fmt::format(R"(uint32_t {}(const view_t* v) {{
  if (!v) return 1;
  if (v->first_point != 0 || v->invocation_stride != 16 || v->attachment_stride != 16) return 2;
  for (uint32_t r = 0; r < v->invocation_rows; ++r) {{
    const uint8_t* row = v->invocations + (uint64_t)r * v->invocation_stride;
    uint32_t in_re = field(row, 0), in_im = field(row, 1), start = field(row, 2), count = field(row, 3);
    if (in_re >= v->plane_count || in_im >= v->plane_count || start + count > v->attachment_rows) return 2;
    for (uint32_t a = start; a < start + count; ++a) {{
      const uint8_t* att = v->attachments + (uint64_t)a * v->attachment_stride;
      uint32_t out_re = field(att, 0), out_im = field(att, 1), factor = field(att, 2), accumulate = field(att, 3);
      if (out_re >= v->plane_count || out_im >= v->plane_count || factor >= v->factor_count) return 2;
      for (uint32_t p = 0; p < v->point_count; ++p) {{
        double xr = 2.0 * v->planes[in_re].base[p], xi = 2.0 * v->planes[in_im].base[p];
        double fr = v->factor_re[factor], fi = v->factor_im[factor];
        double tr = fr * xr - fi * xi, ti = fr * xi + fi * xr;
        if (accumulate) {{ v->planes[out_re].base[p] += tr; v->planes[out_im].base[p] += ti; }}
        else {{ v->planes[out_re].base[p] = tr; v->planes[out_im].base[p] = ti; }}
      }}
    }}
  }}
  return 0;
}}
)",
                           s.function_name);
    return src;
}

// Compiles the source into `directory`/`name` and returns the library bytes
// (empty when the compiler failed).
inline std::vector<std::uint8_t> compile_native_direct_table(const NativeDirectTableSource& s,
                                                             const std::filesystem::path& directory,
                                                             const std::string& name) {
    if (s.constructor_marker) ::setenv(kConstructorMarkerVariable, s.constructor_marker->c_str(), 1);
    return compile_c_library(native_direct_table_c_source(s), directory, name);
}

}  // namespace corvesta::test_support
