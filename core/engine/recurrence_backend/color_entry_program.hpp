// The direct road's colour entries as a flat program, built once when a
// contracted-colour lane is prepared.
//
// The entry walk (ColorContractionEntryIter) expands repeated storage, maps
// every entry's groups to destinations and checks each destination's public
// helicity, entry by entry and tile by tile.  None of that depends on the
// tile: the program does it once and keeps, per run of entries that share
// one public helicity (a block), the entries' weights a and b and the
// indices of their two rows in the block's destination table, as flat
// arrays.  A tile then checks a block's rows once and runs its entries in one
// call of the colour entry loop (color_entry_kernels.hpp), the same
// operations in the same order as the walk, so the same bits.
//
// A component's rows lie a whole helicity stride apart in the planes (one
// row per flow and helicity), so that on short tiles they fall into the same
// few sets of the L1 cache; a tile copies a block's rows next to each other
// into scratch first where the scratch holds them (copies: the values, and
// so the bits, are the same).
//
// A contraction whose walk would skip an entry, stop early or refuse an entry
// for its helicity mapping gets no program (`usable` false): the tiles then
// walk its entries as before, with the walk's errors and partial output.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/recurrence_backend/color_entry_kernels.hpp"
#include "core/recurrence/color/color_contraction.hpp"

namespace corvesta {

struct ColorEntryProgramBlock {
    std::uint64_t helicity = 0;     // the public helicity of every entry of the block
    std::uint64_t first_entry = 0;  // entries [first_entry, end_entry) of the program's arrays
    std::uint64_t end_entry = 0;
    std::uint64_t table = 0;  // the block's destination table starts at tables[table]
    // The distinct destinations the block's entries name, at
    // destinations[first_destination, end_destination), and the largest.
    std::uint64_t first_destination = 0;
    std::uint64_t end_destination = 0;
    std::uint32_t max_destination = 0;
};

struct ColorEntryProgram {
    bool usable = false;
    // What the program was built from; a tile runs it only when they match.
    std::uint64_t logical_entry_count = 0;
    std::uint64_t helicity_map_size = 0;
    // Per entry: weight re x symmetry factor, weight im x (-symmetry factor),
    // and the indices of its left and right rows in its block's table.
    std::vector<double> a;
    std::vector<double> b;
    std::vector<std::uint32_t> left;
    std::vector<std::uint32_t> right;
    std::vector<std::uint32_t> tables;  // destination ids; those an entry names lie below helicity_map_size
    // Repeated storage only (else empty): beside each table, the position of
    // each destination in its block's list, for rows gathered in that order.
    std::vector<std::uint32_t> gathered_tables;
    // Where every block's gathered table agrees at the indices the entries
    // name (components whose local groups are distinct destinations listed
    // in one order): the stored entries once, each with its weights and
    // its rows' gathered positions, which every block's gathered run reads
    // instead of the arrays and its table; else empty.
    std::vector<ColorProgramEntry> gathered_entries;
    // The same records with each position times kColorBlockRowBytes: the
    // rows' byte offsets inside a point block of rows gathered in point
    // blocks (ColorBlockedRun); empty with gathered_entries.
    std::vector<ColorProgramEntry> blocked_entries;
    // The runs of consecutive blocked entries that share their left offset,
    // covering them in order; empty with blocked_entries.
    std::vector<ColorLeftRun> blocked_lefts;
    // Whether every blocked entry has b zero and a finite (colour matrices
    // with real entries): a tile whose rows and outputs pass the checks of
    // ColorBlockedRun::real_weights then runs them in that form.
    bool blocked_real_weights = false;
    std::vector<std::uint32_t> destinations;
    std::vector<ColorEntryProgramBlock> blocks;
};

// The program of a contraction's logical entries under the public helicity
// map of its destinations; unusable for transformed kernels, for storages
// without logical entries and for contractions the walk would not run
// through cleanly.
[[nodiscard]] ColorEntryProgram build_color_entry_program(const RuntimeColorContraction& contraction,
                                                          std::span<const std::uint64_t> destination_helicities);

}  // namespace corvesta
