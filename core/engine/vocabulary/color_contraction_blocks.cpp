/*
 * Builds colour contraction records and detects when the entries split into disconnected copies of
 * one smaller block. Union-find groups the indices that entries link, sorted keys align the groups
 * of each component, and the entries are rewritten to local positions and compared bit for bit. A
 * failed condition on the way returns the plain record, which keeps the entries and carries no
 * block. A second builder takes an already known block and derives only its single members and
 * real-weight flag.
 */
#include "core/engine/vocabulary/color_contraction_blocks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <numeric>
#include <tuple>

namespace corvesta::engine {
namespace {

// Halves the path while climbing, by pointing each visited node at its grandparent, so `parent`
// changes even on a lookup.
std::uint64_t find_root(std::vector<std::uint64_t>& parent, std::uint64_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

// Gives a result only if each id is in range and its group has exactly one member; one exception
// discards the whole list. The output keeps the order of `ids`.
std::optional<std::vector<std::uint64_t>> single_members(std::span<const ColorContractionGroupView> groups,
                                                         std::span<const std::uint64_t> ids) {
    std::vector<std::uint64_t> out;
    out.reserve(ids.size());
    for (const std::uint64_t id : ids) {
        if (id >= groups.size() || groups[id].members.size() != 1) return std::nullopt;
        out.push_back(groups[id].members[0]);
    }
    return out;
}

bool real_weights(const std::vector<ColorContractionEntry>& entries) {
    return std::all_of(entries.begin(), entries.end(), [](const auto& e) { return e.weight_imaginary == 0.0; });
}

// Weights are compared by bit pattern, which gives a total order even for NaN and keeps 0.0 apart
// from -0.0. Sorting and equality must use this same key, or equal lists could line up
// differently.
auto entry_key(const ColorContractionEntry& e) {
    return std::tuple(e.left, e.right, std::bit_cast<std::uint64_t>(e.weight_real),
                      std::bit_cast<std::uint64_t>(e.weight_imaginary), e.symmetry_factor_bits);
}

GenericColorContraction plain(std::vector<ColorContractionEntry> entries, std::uint64_t n) {
    return {std::move(entries), {}, std::nullopt, n};
}

}  // namespace

GenericColorContraction build_color_contraction_from_entries(std::span<const ColorContractionGroupView> groups,
                                                             std::uint64_t n,
                                                             std::vector<ColorContractionEntry> entries) {
    // At least n groups are required because `groups` is indexed below with ids up to n - 1.
    if (entries.empty() || n < 2 || groups.size() < n) return plain(std::move(entries), n);
    std::vector<std::uint64_t> parent(n), size(n, 1);
    std::iota(parent.begin(), parent.end(), std::uint64_t{0});
    for (const auto& e : entries) {
        // An index the caller failed to refuse gives the plain record rather
        // than a read past the union-find tables.
        if (e.left >= n || e.right >= n) return plain(std::move(entries), n);
        std::uint64_t a = find_root(parent, e.left), b = find_root(parent, e.right);
        if (a == b) continue;
        if (size[a] < size[b]) std::swap(a, b);  // on equal sizes right's root goes below left's
        parent[b] = a;
        size[a] += size[b];
    }
    std::map<std::uint64_t, std::vector<std::uint64_t>> by_root;
    // Ascending i leaves each member list sorted, so its front element is its smallest group id.
    for (std::uint64_t i = 0; i < n; ++i) by_root[find_root(parent, i)].push_back(i);
    std::vector<std::vector<std::uint64_t>> components;
    for (auto& [root, members] : by_root) components.push_back(std::move(members));
    // The map is ordered by root, which depends on how the unions went. With n = 4 and entries (3,
    // 0) and (1, 2), the roots are 3 and 1, so {1, 2} comes first until this sort puts {0, 3}
    // ahead.
    std::sort(components.begin(), components.end(), [](const auto& x, const auto& y) { return x[0] < y[0]; });
    if (components.size() < 2) return plain(std::move(entries), n);
    // A group that no entry links to another is a component of size one, so a single such group
    // beside larger components rules out a block.
    const std::size_t s = components[0].size();
    for (const auto& c : components)
        if (c.size() != s) return plain(std::move(entries), n);

    std::vector<std::map<std::vector<std::uint64_t>, std::uint64_t>> maps;
    for (const auto& c : components) {
        std::map<std::vector<std::uint64_t>, std::uint64_t> m;
        for (const std::uint64_t g : c) {
            std::vector<std::uint64_t> keys(groups[g].keys.begin(), groups[g].keys.end());
            std::sort(keys.begin(), keys.end());
            // Two groups with the same sorted keys in one component would leave their positions
            // ambiguous.
            if (!m.emplace(std::move(keys), g).second) return plain(std::move(entries), n);
        }
        if (!maps.empty()) {
            const auto& first = maps.front();
            // Equal key sequences make the n-th map element correspond across components, which
            // the position numbering below relies on.
            if (m.size() != first.size() ||
                !std::equal(m.begin(), m.end(), first.begin(),
                            [](const auto& x, const auto& y) { return x.first == y.first; }))
                return plain(std::move(entries), n);
        }
        maps.push_back(std::move(m));
    }
    const std::uint64_t none = ~std::uint64_t{0};
    std::vector<std::uint64_t> component_of(n, none), position_of(n, none);
    const std::size_t c_count = components.size();
    std::vector<std::uint64_t> ids(s * c_count);
    for (std::size_t c = 0; c < c_count; ++c) {
        std::uint64_t p = 0;
        for (const auto& [keys, g] : maps[c]) {
            component_of[g] = c;
            position_of[g] = p;
            // Ids are stored position by position, with the components side by side. With two
            // components, position 1 of component 0 lands at index 2 and that of component 1 at
            // index 3.
            ids[p * c_count + c] = g;
            ++p;
        }
    }
    std::vector<std::vector<ColorContractionEntry>> lists(c_count);
    for (const auto& e : entries) {
        const std::uint64_t cl = component_of[e.left], cr = component_of[e.right];
        if (cl == none || cr == none || cl != cr) return plain(std::move(entries), n);
        lists[cl].push_back(
            {position_of[e.left], position_of[e.right], e.weight_real, e.weight_imaginary, e.symmetry_factor_bits});
    }
    // Sorting makes the comparison independent of the order in which entries arrived, while
    // repeated entries still count.
    for (auto& list : lists)
        std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return entry_key(x) < entry_key(y); });
    for (const auto& list : lists)
        if (list.size() != lists[0].size() ||
            !std::equal(list.begin(), list.end(), lists[0].begin(),
                        [](const auto& x, const auto& y) { return entry_key(x) == entry_key(y); }))
            return plain(std::move(entries), n);
    RepeatedColorContractionBlock block;
    // Has to read `ids` before the next statement moves it away.
    block.single_members = single_members(groups, ids);
    block.component_group_ids = std::move(ids);
    block.block_entries = lists[0];
    block.component_count = c_count;
    block.real_weights = real_weights(block.block_entries);
    // The full entries stay in the record beside the block, unlike in the builder below, which
    // leaves them empty.
    return {std::move(entries), {}, std::move(block), n};
}

// Stores the block as given, without checking that the id count fits `component_count` or that the
// entries are in range; the caller has to ensure that.
GenericColorContraction build_color_contraction_from_repeated_block(
    std::span<const ColorContractionGroupView> groups, std::uint64_t group_count, std::uint64_t component_count,
    std::vector<std::uint64_t> component_group_ids, std::vector<ColorContractionEntry> block_entries,
    std::optional<ContractionFactorization> factorization, std::optional<WalshColorKernels> factorization_tables) {
    RepeatedColorContractionBlock block;
    block.single_members = single_members(groups, component_group_ids);
    block.factorization = std::move(factorization);
    block.factorization_tables = std::move(factorization_tables);
    block.component_group_ids = std::move(component_group_ids);
    // The members and the flag are each computed before their source vector is moved into the
    // block.
    block.real_weights = real_weights(block_entries);
    block.block_entries = std::move(block_entries);
    block.component_count = component_count;
    return {{}, {}, std::move(block), group_count};
}

}  // namespace corvesta::engine
