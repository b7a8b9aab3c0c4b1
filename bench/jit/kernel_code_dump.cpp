// The machine code and IR of one application image, written out for
// inspection: for each x86-64 form the host runs among scalar and the
// four-lane AVX form, the column-entry kernel over the image's states and
// observables (the plane layout) as raw bytes, its tile entries where it
// has them in every form the host runs, the eight-lane one included
// (OUT_PREFIX.FORM.tile.bin, and OUT_PREFIX.FORM.add.bin for the one that
// adds its outputs into their columns), and the IR as text. The
// bytes disassemble with `objdump -D -b binary -mi386:x86-64`;
// bench/jit/kernel_stack_traffic.py counts their frame traffic.
//
// Usage: kernel_code_dump IMAGE OUT_PREFIX
//   writes OUT_PREFIX.scalar.bin, OUT_PREFIX.avx.bin, OUT_PREFIX.ir.txt and
//   OUT_PREFIX.registers.txt (the IR on the four-lane form's machine
//   registers, as the code generator walks it)

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jit/amd/codegen.hpp"
#include "jit/amd/regalloc.hpp"
#include "jit/compiler/application_file.hpp"
#include "jit/compiler/program.hpp"
#include "jit/defuns.hpp"

namespace {

using namespace corvesta;
using namespace corvesta::jit;

bool write_file(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: kernel_code_dump IMAGE OUT_PREFIX\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto app = read_application_image(bytes, std::make_shared<const Defuns>());
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().message.c_str());
        return 1;
    }
    const std::string prefix = argv[2];
    const NativeLayout layout{static_cast<std::uint32_t>(app->counts().states),
                              static_cast<std::uint32_t>(app->counts().obs), 0, 0};
    auto program = decode_program(app->mir().bytecode());
    if (!program) {
        std::fprintf(stderr, "%s\n", program.error().message.c_str());
        return 1;
    }
    std::string text;
    for (const mir::Instruction& ins : *program) text += to_text(ins) + "\n";
    if (!write_file(prefix + ".ir.txt", text.data(), text.size())) return 1;
    std::string allocated;
    for (const mir::Instruction& ins : amd::allocate_registers(*program, {.broadcast_operands = true}))
        allocated += to_text(ins) + "\n";
    if (!write_file(prefix + ".registers.txt", allocated.data(), allocated.size())) return 1;
    for (const NativeForm form : {NativeForm::Scalar, NativeForm::Avx4}) {
        if (!amd::form_runs_on(form, amd::host_x86_features())) continue;
        auto code = amd::generate_x86(app->mir(), form, layout);
        if (!code) {
            std::fprintf(stderr, "%s: %s\n", std::string(form_name(form)).c_str(), code.error().message.c_str());
            return 1;
        }
        const std::string path = fmt::format("{}.{}.bin", prefix, form_name(form));
        if (!write_file(path, code->data(), code->size())) return 1;
        std::printf("%s %zu bytes, %zu IR instructions\n", path.c_str(), code->size(), program->size());
    }
    // The tile entries, where the program has them, in every vector form
    // the host runs (the eight-lane form has no column-entry kernel here).
    for (const NativeForm form : {NativeForm::Scalar, NativeForm::Avx4, NativeForm::Avx512}) {
        if (!amd::form_runs_on(form, amd::host_x86_features())) continue;
        for (const auto& [mode, suffix] :
             {std::pair{EntryMode::Tile, "tile"}, std::pair{EntryMode::TileAccumulate, "add"}}) {
            if (auto tile = amd::generate_x86(app->mir(), form, layout, mode)) {
                const std::string tile_path = fmt::format("{}.{}.{}.bin", prefix, form_name(form), suffix);
                if (!write_file(tile_path, tile->data(), tile->size())) return 1;
            }
        }
    }
    return 0;
}
