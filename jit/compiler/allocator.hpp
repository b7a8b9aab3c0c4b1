// Finishing a program's IR: register allocation over a fixed pool of general
// registers, compaction of the temporary stack slots, and the driver that
// runs the passes by the configuration's optimisation level.
//
// The IR handed over meets the builders' form: general registers numbered
// below the pool size, no Static register, and no register value carried
// across a Label, Call, Goto or BranchIf. A violation is reported as an
// internal error value ("reg %k not found (line n)", "register pool is
// empty", "cannot find Stack[i]"), never by stopping the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "jit/mir.hpp"

namespace corvesta::jit {

// The first temporary stack slot: "μ0".."μ15" and "__Arg0".."__Arg31" come
// before it (one slot apart, or two in a complex program).
inline constexpr std::uint32_t kRealTemporaryBase = 48;
inline constexpr std::uint32_t kComplexTemporaryBase = 80;

// The number of assignable general registers for a configuration: 14 (real)
// or 5 (complex), 27 or 11 on arm and riscv at level 3 without compress.
[[nodiscard]] std::uint64_t register_pool_size(const Config& config);

class RegisterAllocator {
public:
    RegisterAllocator(const Config& config, std::uint64_t pool_size);

    // Runs the numbering, assignment and clean-up passes and replaces the
    // IR's byte code with the result.
    [[nodiscard]] Status allocate_registers(Mir& mir);

private:
    struct StaticEntry {
        Reg reg;
        std::uint64_t last_use;
    };
    struct Current {
        bool defined = false;
        std::uint64_t value = 0;
    };
    struct PoolSlot {
        std::optional<Loc> tag;  // the location whose value the register holds, if any
        std::uint64_t busy_until = 0;
    };

    [[nodiscard]] Result<Reg> use_register(std::uint64_t pos, Reg r);
    [[nodiscard]] Result<Reg> define_register(std::uint64_t pos, Reg r);
    [[nodiscard]] Result<Reg> source(Reg r) const;
    [[nodiscard]] Result<Reg> assign(std::uint64_t pos, Reg r);
    [[nodiscard]] Result<std::pair<Reg, bool>> assign_tagged(std::uint64_t pos, Reg r, Loc tag);
    [[nodiscard]] Result<std::size_t> choose_free(std::uint64_t pos) const;
    void give(std::size_t slot, Reg r);
    void reset_current() { current_.assign(pool_size_, Current{}); }
    void reset_pool() { pool_.assign(pool_size_, PoolSlot{}); }
    void untag(Loc l);

    [[nodiscard]] Result<std::vector<mir::Instruction>> number(const std::vector<mir::Instruction>& in);
    [[nodiscard]] Result<std::vector<mir::Instruction>> assign_all(const std::vector<mir::Instruction>& in);
    [[nodiscard]] std::vector<mir::Instruction> clean_up(const std::vector<mir::Instruction>& in) const;

    std::vector<Current> current_;
    std::vector<StaticEntry> statics_;
    std::vector<PoolSlot> pool_;
    Config config_;
    std::unordered_set<Loc, LocHash> read_locations_;
    std::uint64_t pool_size_;
};

// What the compaction leaves for the frame: whether it ran and the frame's
// stack slot count (the base plus the slots taken).
struct FrameRecord {
    bool compacted = false;
    std::uint32_t count = 0;
};

// Renumbers the temporary stack slots (from the base on) so that slots whose
// lives do not overlap share one. A slot touched inside a loop (between a
// label and a later jump back to it) stays reserved to the end of the loop.
[[nodiscard]] Result<FrameRecord> compact_stack_slots(Mir& mir);

// Finishes the raw IR of a program in place: the peephole pass from level 1,
// register allocation from level 2, stack-slot compaction under `compact`;
// then the program's constants become the IR's constant table and the label
// index is rebuilt.
[[nodiscard]] Result<FrameRecord> compile_to_ir(Mir& mir, std::span<const double> constants);

}  // namespace corvesta::jit
