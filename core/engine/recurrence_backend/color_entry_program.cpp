#include "core/engine/recurrence_backend/color_entry_program.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "core/foundations/checked.hpp"

namespace corvesta {
namespace {

constexpr std::uint32_t kUnmarked = kAbsentU32;

// Appends entries of expanded storage to the program, cutting a new block
// where the public helicity changes, and lists each block's distinct
// destinations.
class ProgramWriter {
public:
    ProgramWriter(ColorEntryProgram& program, std::span<const std::uint64_t> helicities)
        : program_(program), helicities_(helicities), marks_(helicities.size(), kUnmarked) {}

    // False when the walk would refuse the entry for its helicity mapping.
    // l and r index the table.
    bool add(const ColorContractionEntry& entry, std::uint32_t l, std::uint32_t r) {
        const std::uint32_t dl = program_.tables[l];
        const std::uint32_t dr = program_.tables[r];
        if (dl >= helicities_.size() || dr >= helicities_.size() || helicities_[dl] != helicities_[dr]) return false;
        const std::uint64_t h = helicities_[dl];
        if (!open_ || h != block_.helicity) {
            close_block();
            open_ = true;
            block_ = ColorEntryProgramBlock{};
            block_.helicity = h;
            block_.first_entry = program_.a.size();
            block_.first_destination = program_.destinations.size();
        }
        // The walk's products, so that the loop sees the same factors.
        program_.a.push_back(entry.weight.re * entry.symmetry_factor);
        program_.b.push_back(entry.weight.im * (-entry.symmetry_factor));
        program_.left.push_back(l);
        program_.right.push_back(r);
        mark(dl);
        mark(dr);
        return true;
    }

    void close_block() {
        if (!open_) return;
        open_ = false;
        block_.end_entry = program_.a.size();
        block_.end_destination = program_.destinations.size();
        program_.blocks.push_back(block_);
        ++stamp_;
    }

private:
    void mark(std::uint32_t d) {
        if (marks_[d] == stamp_) return;
        marks_[d] = stamp_;
        program_.destinations.push_back(d);
        block_.max_destination = std::max(block_.max_destination, d);
    }

    ColorEntryProgram& program_;
    std::span<const std::uint64_t> helicities_;
    std::vector<std::uint32_t> marks_;  // the block that last listed a destination
    std::uint32_t stamp_ = 0;
    bool open_ = false;
    ColorEntryProgramBlock block_;
};

// The entry records of repeated storage's gathered runs, when every
// component's gathered table holds the same positions at the local groups
// the entries name.
void pack_gathered_entries(ColorEntryProgram& program, std::uint64_t width, std::uint64_t components) {
    const std::span<const std::uint32_t> first(program.gathered_tables.data(), width);
    for (std::uint64_t j = 1; j < components; ++j)
        for (std::size_t e = 0; e < program.a.size(); ++e) {
            const std::uint32_t* table = program.gathered_tables.data() + j * width;
            if (table[program.left[e]] != first[program.left[e]] || table[program.right[e]] != first[program.right[e]])
                return;
        }
    program.gathered_entries.reserve(program.a.size());
    for (std::size_t e = 0; e < program.a.size(); ++e)
        program.gathered_entries.push_back(
            ColorProgramEntry{program.a[e], program.b[e], first[program.left[e]], first[program.right[e]]});
    // A position is below the table's width, which the payload's group
    // table bounds; the offsets must still fit the records' u32, or the
    // program keeps no blocked entries at all.
    std::vector<ColorProgramEntry> blocked;
    blocked.reserve(program.gathered_entries.size());
    for (const ColorProgramEntry& e : program.gathered_entries) {
        const auto left = narrow_u32(std::uint64_t{e.left} * kColorBlockRowBytes);
        const auto right = narrow_u32(std::uint64_t{e.right} * kColorBlockRowBytes);
        if (!left || !right) return;
        blocked.push_back(ColorProgramEntry{e.a, e.b, *left, *right});
    }
    program.blocked_entries = std::move(blocked);
    for (const ColorProgramEntry& e : program.blocked_entries) {
        if (program.blocked_lefts.empty() || program.blocked_lefts.back().left != e.left ||
            program.blocked_lefts.back().count == kU32Max)
            program.blocked_lefts.push_back(ColorLeftRun{e.left, 0});
        ++program.blocked_lefts.back().count;
    }
    program.blocked_real_weights =
        std::all_of(program.blocked_entries.begin(), program.blocked_entries.end(),
                    [](const ColorProgramEntry& e) { return e.b == 0.0 && std::isfinite(e.a); });
}

// Repeated storage: the stored entries once per component, component by
// component. The entries are kept once; each component is a block with its
// own table from the entries' local groups to its destinations. A component
// whose named local groups span several public helicities gets no program.
bool build_repeated(const RuntimeColorContraction& c, std::span<const std::uint64_t> helicities,
                    ColorEntryProgram& program) {
    const std::uint64_t e_count = c.entries.size();
    const std::uint64_t u = c.component_count;
    if (e_count == 0 || u == 0 || c.logical_entry_count / u != e_count || c.logical_entry_count % u != 0) return false;
    std::uint32_t locals = 0;
    for (const ColorContractionEntry& e : c.entries) locals = std::max({locals, e.left_group_id, e.right_group_id});
    const std::uint64_t width = std::uint64_t{locals} + 1;
    // Every component's slot of the largest local group lies in the group
    // table (checked below), so the tables are no larger than the table the
    // payload holds.
    if (width > c.ordered_group_ids.size() / u) return false;
    std::vector<bool> named(width, false);
    for (const ColorContractionEntry& e : c.entries) named[e.left_group_id] = named[e.right_group_id] = true;
    program.tables.assign(width * u, 0);
    program.a.reserve(e_count);
    program.b.reserve(e_count);
    program.left.reserve(e_count);
    program.right.reserve(e_count);
    for (const ColorContractionEntry& e : c.entries) {
        program.a.push_back(e.weight.re * e.symmetry_factor);
        program.b.push_back(e.weight.im * (-e.symmetry_factor));
        program.left.push_back(e.left_group_id);
        program.right.push_back(e.right_group_id);
    }
    std::vector<std::uint32_t> marks(helicities.size(), kUnmarked);
    std::vector<std::uint32_t> position(helicities.size(), 0);  // in the component's destination list
    program.gathered_tables.assign(width * u, 0);
    program.blocks.reserve(u);
    for (std::uint64_t j = 0; j < u; ++j) {
        ColorEntryProgramBlock block;
        block.end_entry = e_count;
        block.table = j * width;
        block.first_destination = program.destinations.size();
        bool first = true;
        for (std::uint64_t g = 0; g < width; ++g) {
            if (!named[g]) continue;
            const std::uint64_t slot = g * u + j;
            if (slot >= c.ordered_group_ids.size()) return false;
            const std::uint32_t group = c.ordered_group_ids[slot];
            if (group >= c.group_destination_ids.size()) return false;
            const std::uint32_t d = c.group_destination_ids[group];
            if (d >= helicities.size()) return false;
            if (first) block.helicity = helicities[d];
            else if (helicities[d] != block.helicity) return false;
            first = false;
            program.tables[block.table + g] = d;
            if (marks[d] != j) {
                marks[d] = static_cast<std::uint32_t>(j);
                position[d] = static_cast<std::uint32_t>(program.destinations.size() - block.first_destination);
                program.destinations.push_back(d);
                block.max_destination = std::max(block.max_destination, d);
            }
            program.gathered_tables[block.table + g] = position[d];
        }
        block.end_destination = program.destinations.size();
        program.blocks.push_back(block);
    }
    pack_gathered_entries(program, width, u);
    return true;
}

// Expanded storage: every entry names its groups; one table maps groups to
// destinations.
bool build_expanded(const RuntimeColorContraction& c, ColorEntryProgram& program, ProgramWriter& writer) {
    const std::uint64_t count = std::min<std::uint64_t>(c.logical_entry_count, c.entries.size());
    if (count >= kUnmarked) return false;  // the blocks' stamps stay below kUnmarked
    program.tables.assign(c.group_destination_ids.begin(), c.group_destination_ids.end());
    for (std::uint64_t i = 0; i < count; ++i) {
        const ColorContractionEntry& e = c.entries[i];
        if (e.left_group_id >= c.group_destination_ids.size() || e.right_group_id >= c.group_destination_ids.size())
            return false;
        if (!writer.add(e, e.left_group_id, e.right_group_id)) return false;
    }
    writer.close_block();
    return true;
}

}  // namespace

ColorEntryProgram build_color_entry_program(const RuntimeColorContraction& contraction,
                                            std::span<const std::uint64_t> destination_helicities) {
    ColorEntryProgram program;
    if (contraction.transformed_kernels) return program;
    if (destination_helicities.size() > kUnmarked) return program;
    try {
        bool built = false;
        if (contraction.storage == ColorStorage::Repeated) {
            built =
                contraction.component_count < kUnmarked && build_repeated(contraction, destination_helicities, program);
        } else if (contraction.storage == ColorStorage::Expanded) {
            ProgramWriter writer(program, destination_helicities);
            built = build_expanded(contraction, program, writer);
        }
        if (!built) return ColorEntryProgram{};
    } catch (const std::exception&) {
        // Out of memory: the tiles walk the entries instead.
        return ColorEntryProgram{};
    }
    program.usable = true;
    program.logical_entry_count = contraction.logical_entry_count;
    program.helicity_map_size = destination_helicities.size();
    return program;
}

}  // namespace corvesta
