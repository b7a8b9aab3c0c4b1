// What the cross-built kernel tests share: a program run by the byte-code
// interpreter and by a back end's generated code over the same memory words
// and parameters, compared bit for bit (any NaN equals any NaN: payloads
// are not part of the result).
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jit/native_kernel.hpp"
#include "jit/executable_memory.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit::testing {

using Generate = std::function<Result<std::vector<std::uint8_t>>(const Mir&, const NativeLayout&)>;

inline bool same_value(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline std::string bits_text(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g (0x%016llx)", v,
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
    return buffer;
}

// The interpreter's memory words after one run.
inline std::vector<double> interpret(const Mir& mir, std::vector<double> mem, const std::vector<double>& params,
                                     std::uint32_t stack_words) {
    std::vector<double> stack(stack_words, 0.0), regs(ByteCodeRunner::kRegisterFileSize, 0.0);
    const auto status = mir.interpret(mem, stack, regs, params);
    EXPECT_TRUE(status) << status.error().message;
    return mem;
}

// A program's generated code, mapped executable once and run on every
// memory block of its cases: generating and mapping it again for each value
// was most of a run under user-mode emulation, which also translates every
// newly mapped kernel again. Generation and mapping failures are reported
// when the kernel is made; `entry` is then null and no run happens.
struct NativeKernel {
    ExecutableMemory memory;
    NativeEntry entry = nullptr;
};
inline NativeKernel compile_native(const Generate& generate, const Mir& mir, const NativeLayout& layout) {
    NativeKernel out;
    const auto code = generate(mir, layout);
    EXPECT_TRUE(code) << code.error().message;
    if (!code) return out;
    auto memory = ExecutableMemory::create(*code);
    EXPECT_TRUE(memory) << memory.error().message;
    if (!memory) return out;
    out.memory = std::move(*memory);
    out.entry = reinterpret_cast<NativeEntry>(const_cast<std::uint8_t*>(out.memory.data()));
    return out;
}

// The generated code's memory words after one run: in place on the memory
// block (no column table) and through one column per word at row `row`.
struct NativeRun {
    std::vector<double> in_place;
    std::vector<double> through_columns;
};
inline NativeRun run_native(const NativeKernel& kernel, const std::vector<double>& mem,
                            const std::vector<double>& params) {
    NativeRun out;
    if (kernel.entry == nullptr) return out;
    const NativeEntry entry = kernel.entry;
    out.in_place = mem;
    EXPECT_EQ(entry(out.in_place.data(), nullptr, 0, params.data()), 0u);
    // Row 2 of columns of four rows; the other rows must stay as they are.
    constexpr std::uint64_t kRow = 2, kRows = 4;
    std::vector<std::vector<double>> columns(mem.size(), std::vector<double>(kRows, -7.5));
    std::vector<Column> table;
    for (std::size_t w = 0; w < mem.size(); ++w) {
        columns[w][kRow] = mem[w];
        table.push_back({columns[w].data(), kRows});
    }
    std::vector<double> scratch(mem.size(), 0.0);
    EXPECT_EQ(entry(scratch.data(), table.data(), kRow, params.data()), 0u);
    for (std::size_t w = 0; w < mem.size(); ++w) {
        out.through_columns.push_back(columns[w][kRow]);
        for (std::uint64_t r = 0; r < kRows; ++r)
            if (r != kRow) {
                EXPECT_EQ(columns[w][r], -7.5) << "column " << w << " row " << r;
            }
    }
    return out;
}
inline NativeRun run_native(const Generate& generate, const Mir& mir, const NativeLayout& layout,
                            const std::vector<double>& mem, const std::vector<double>& params) {
    return run_native(compile_native(generate, mir, layout), mem, params);
}

// Both runs of the generated code equal the interpreter word for word.
inline void expect_native_equals_interpreter(const NativeKernel& kernel, const Mir& mir, const NativeLayout& layout,
                                             const std::vector<double>& mem, const std::vector<double>& params) {
    const std::vector<double> expected = interpret(mir, mem, params, layout.stack_words);
    const NativeRun got = run_native(kernel, mem, params);
    ASSERT_EQ(got.in_place.size(), expected.size());
    ASSERT_EQ(got.through_columns.size(), expected.size());
    for (std::size_t w = 0; w < expected.size(); ++w) {
        EXPECT_TRUE(same_value(got.in_place[w], expected[w]))
            << "word " << w << ": " << bits_text(got.in_place[w]) << " != " << bits_text(expected[w]);
        EXPECT_TRUE(same_value(got.through_columns[w], expected[w]))
            << "word " << w << " (columns): " << bits_text(got.through_columns[w]) << " != " << bits_text(expected[w]);
    }
}
inline void expect_native_equals_interpreter(const Generate& generate, const Mir& mir, const NativeLayout& layout,
                                             const std::vector<double>& mem, const std::vector<double>& params) {
    expect_native_equals_interpreter(compile_native(generate, mir, layout), mir, layout, mem, params);
}

// The edge values the operation tables run over.
inline const std::vector<double>& edge_values() {
    static const std::vector<double> v = {0.0,
                                          -0.0,
                                          0.5,
                                          -0.5,
                                          1.5,
                                          -1.5,
                                          2.5,
                                          -2.5,
                                          0.49999999999999994,
                                          1.0,
                                          -1.0,
                                          3.7,
                                          -3.7,
                                          4503599627370497.0,
                                          -4503599627370497.5,
                                          9223372036854775808.0,
                                          -9223372036854775808.0,
                                          1e19,
                                          -1e19,
                                          1e300,
                                          -1e300,
                                          5e-324,
                                          -5e-324,
                                          INFINITY,
                                          -INFINITY,
                                          NAN,
                                          -NAN};
    return v;
}

}  // namespace corvesta::jit::testing
