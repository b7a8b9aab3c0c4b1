#include "core/eager_runtime/direct_copy_elision.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

namespace corvesta::eager_runtime {

namespace {

// Which arena component holds each current component's value as the
// schedule runs, and how many values each arena component holds.
class Renaming {
public:
    Renaming(std::uint32_t components, std::span<const std::uint8_t> filled)
        : home_(components),
          holders_(components, 1),
          written_(components, 0),
          read_first_(components, 0),
          filled_(filled) {
        for (std::uint32_t c = 0; c < components; ++c) home_[c] = c;
    }

    [[nodiscard]] std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(home_.size()); }
    [[nodiscard]] std::uint32_t home(std::uint32_t c) const noexcept { return home_[c]; }

    std::uint32_t read(std::uint32_t c) {
        if (!written_[c]) read_first_[c] = 1;
        return home_[c];
    }

    // Component c takes the value of component `from`.
    void copy(std::uint32_t c, std::uint32_t from) {
        if (!written_[from]) read_first_[from] = 1;
        written_[c] = 1;
        if (c == from) return;
        release(home_[c]);
        home_[c] = home_[from];
        ++holders_[home_[c]];
    }

    // Component c is added into: false where another value lies there too.
    bool add(std::uint32_t c) {
        read(c);
        written_[c] = 1;
        return holders_[home_[c]] == 1;
    }

    // Component c is stored whole (both planes) by one row: it moves to a
    // component that holds no value where its own holds another's, next
    // to `after` (the component the row's previous output went to) where
    // that one is free.
    std::uint32_t store(std::uint32_t c, std::optional<std::uint32_t> after) {
        written_[c] = 1;
        const std::uint32_t h = home_[c];
        if (holders_[h] == 1) return h;
        --holders_[h];
        std::uint32_t to;
        if (holders_[c] == 0) to = c;
        else if (after && *after + 1 < size() && holders_[*after + 1] == 0) to = *after + 1;
        else to = *free_.begin();
        free_.erase(to);
        holders_[to] = 1;
        home_[c] = to;
        return to;
    }

    // Every component read before the tile writes it either keeps its
    // value from the fill or from the run (never written by the schedule),
    // or is loaded by the fill of every tile.
    [[nodiscard]] bool start_values_kept() const {
        for (std::uint32_t c = 0; c < size(); ++c)
            if (read_first_[c] && written_[c] && (c >= filled_.size() || !filled_[c])) return false;
        return true;
    }

private:
    void release(std::uint32_t h) {
        if (--holders_[h] == 0) free_.insert(h);
    }

    std::vector<std::uint32_t> home_;
    std::vector<std::uint32_t> holders_;
    std::vector<std::uint8_t> written_;
    std::vector<std::uint8_t> read_first_;
    std::set<std::uint32_t> free_;
    std::span<const std::uint8_t> filled_;
};

// A callable's plane ids as the renaming leaves them.
struct RenamedCallable {
    EagerDirectCallable* callable = nullptr;
    std::vector<std::uint32_t> invocation_plane_ids;
    std::vector<std::uint32_t> attachment_plane_ids;
};

bool rename_callable(EagerDirectCallable& callable, Renaming& names, std::vector<RenamedCallable>& out) {
    const std::uint64_t planes = 2 * std::uint64_t{names.size()};
    RenamedCallable renamed{&callable, callable.invocation_plane_ids, callable.attachment_plane_ids};
    const std::uint64_t inputs = callable.input_planes, outputs = callable.output_planes;
    for (const EagerDirectCallableRow& row : callable.invocation_rows) {
        if (row.plane_id_offset + inputs > renamed.invocation_plane_ids.size() ||
            std::uint64_t{row.first} + row.second > callable.attachment_rows.size())
            return false;
        for (std::uint64_t b = 0; b < inputs; ++b) {
            std::uint32_t& id = renamed.invocation_plane_ids[row.plane_id_offset + b];
            if (id < planes) id = 2 * names.read(id / 2) + id % 2;
        }
        for (std::uint32_t i = row.first; i < row.first + row.second; ++i) {
            const EagerDirectCallableRow& a = callable.attachment_rows[i];
            if (a.plane_id_offset + outputs > renamed.attachment_plane_ids.size()) return false;
            const std::span<std::uint32_t> ids(renamed.attachment_plane_ids.data() + a.plane_id_offset, outputs);
            const auto names_plane = [&](std::uint32_t plane) { return std::ranges::find(ids, plane) != ids.end(); };
            std::optional<std::uint32_t> previous;
            // Each component once, where its first plane lies: both of its
            // planes are renamed together.
            std::vector<std::pair<std::uint32_t, std::uint32_t>> moved;  // (component, arena component)
            for (const std::uint32_t id : ids) {
                if (id >= planes) continue;
                const std::uint32_t c = id / 2;
                if (std::ranges::find(moved, c, &std::pair<std::uint32_t, std::uint32_t>::first) != moved.end())
                    continue;
                std::uint32_t to;
                if (a.second == 1) {
                    if (!names.add(c)) return false;
                    to = names.home(c);
                } else {
                    if (!names_plane(2 * c) || !names_plane(2 * c + 1)) {
                        // One plane of a component: its other plane keeps
                        // the component's value, which must then be its own.
                        if (!names.add(c)) return false;
                        to = names.home(c);
                    } else {
                        to = names.store(c, previous);
                    }
                }
                previous = to;
                moved.emplace_back(c, to);
            }
            for (std::uint32_t& id : ids)
                if (id < planes)
                    id = 2 * std::ranges::find(moved, id / 2, &std::pair<std::uint32_t, std::uint32_t>::first)->second +
                         id % 2;
        }
    }
    out.push_back(std::move(renamed));
    return true;
}

void put_u32(std::vector<std::uint8_t>& table, std::uint64_t at, std::uint32_t value) {
    std::memcpy(table.data() + at, &value, sizeof value);  // little-endian host, as the rows are read
}

// Row r's plane ids at r × stride, `planes` of them, rewritten.
void patch_table(std::vector<std::uint8_t>& table, std::uint64_t stride, std::uint64_t planes,
                 std::span<const std::uint32_t> ids) {
    for (std::uint64_t k = 0; k < ids.size(); ++k) put_u32(table, (k / planes) * stride + 4 * (k % planes), ids[k]);
}

}  // namespace

bool elide_eager_stage_copies(EagerInvocationSchedule& schedule, std::uint32_t current_components,
                              std::span<const std::uint8_t> filled) {
    bool any = false;
    for (const EagerScheduleStage& stage : schedule.stages) any = any || !stage.copies.empty();
    if (!any) return false;
    Renaming names(current_components, filled);
    std::vector<RenamedCallable> renamed;
    const auto callables = [&](std::vector<EagerDirectCallable>& list) {
        for (EagerDirectCallable& c : list)
            if (!rename_callable(c, names, renamed)) return false;
        return true;
    };
    for (EagerScheduleStage& stage : schedule.stages) {
        if (!callables(stage.invocation_callables)) return false;
        for (const EagerComponentCopy& copy : stage.copies) {
            if (std::uint64_t{copy.source} + copy.width > current_components ||
                std::uint64_t{copy.destination} + copy.width > current_components)
                return false;
            for (std::uint32_t n = 0; n < copy.width; ++n) names.copy(copy.destination + n, copy.source + n);
        }
        if (!callables(stage.finalization_callables)) return false;
    }
    if (!callables(schedule.closure_callables)) return false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> closures;
    for (const EagerDirectClosure& c : schedule.direct_closures) {
        if (std::uint64_t{c.left_component} + c.width > current_components ||
            std::uint64_t{c.right_component} + c.width > current_components)
            return false;
        // A closure walks its terms' components in order from its first.
        const std::uint32_t left = names.home(c.left_component), right = names.home(c.right_component);
        for (std::uint32_t i = 0; i < c.width; ++i)
            if (names.read(c.left_component + i) != left + i || names.read(c.right_component + i) != right + i)
                return false;
        closures.emplace_back(left, right);
    }
    if (!names.start_values_kept()) return false;

    for (RenamedCallable& r : renamed) {
        EagerDirectCallable& c = *r.callable;
        const EagerDirectRowLayout& layout = c.prepared->layout;
        patch_table(c.invocation_table, layout.invocation_stride, c.input_planes, r.invocation_plane_ids);
        patch_table(c.attachment_table, layout.attachment_stride, c.output_planes, r.attachment_plane_ids);
        c.invocation_plane_ids = std::move(r.invocation_plane_ids);
        c.attachment_plane_ids = std::move(r.attachment_plane_ids);
        c.tarnex_rows = {};
    }
    for (std::size_t k = 0; k < closures.size(); ++k) {
        schedule.direct_closures[k].left_component = closures[k].first;
        schedule.direct_closures[k].right_component = closures[k].second;
    }
    for (EagerScheduleStage& stage : schedule.stages) stage.copies.clear();
    return true;
}

}  // namespace corvesta::eager_runtime
