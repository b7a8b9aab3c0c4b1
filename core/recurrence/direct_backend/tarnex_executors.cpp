/*
 * Runs a loaded TarnEx plane program over recurrence rows, one row at a time, on planes inside the
 * caller's arena view. An entry function passes its context to run, which leases one of two
 * workspaces, finds or builds the plane tables for the group of rows, and executes them. Scalars
 * reach the program as planes filled with one value. Results land in scratch planes and are
 * multiplied by the row's complex factor, or go straight to the destination when the factor is one
 * and no planes overlap. Cached tables hold raw arena pointers, so sizing the workspace and
 * binding the view must precede the lookup.
 */
#include "core/recurrence/direct_backend/tarnex_executors.hpp"

#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence::direct_backend {

namespace {

namespace ev = evaluator;

using u64 = std::uint64_t;
// Doubles as a ceiling: a per-row scratch byte count that grows too large is recorded as this
// value instead of failing the call.
constexpr u64 kMax = kU64Max;
constexpr std::uint32_t kAbsent = kAbsentU32;  // a row's absent parent or momentum

// Both helpers give an empty optional on overflow, so the result has to be tested before it is
// dereferenced; each call site picks its own failure text.
constexpr auto mul = checked_mul<u64>;
constexpr auto add = checked_add<u64>;

// Rows arrive as untyped bytes with no promise of alignment, so the field is copied out with
// memcpy instead of being read through a cast pointer. The caller must keep offset + 4 within the
// row.
std::uint32_t read_u32(const std::uint8_t* row, std::size_t offset) {
    std::uint32_t v = 0;
    std::memcpy(&v, row + offset, sizeof v);
    return v;
}

// This size is the stride for walking, hashing and comparing rows, so it must agree with the role
// the rows were written for. Roles other than the two named get the contribution size.
std::size_t row_bytes(DirectExecutorRole role) {
    switch (role) {
        case DirectExecutorRole::Finalization: return intr::kFinalizationRowBytes;
        case DirectExecutorRole::Closure: return intr::kClosureReduceRowBytes;
        default: return intr::kContributionRowBytes;
    }
}

// Byte offset of the exact-factor index. The role matters: in contribution and closure rows the
// bytes at 12 hold the second momentum index, so using the finalization offset there would pick a
// factor by momentum.
std::size_t factor_field(DirectExecutorRole role) { return role == DirectExecutorRole::Finalization ? 12 : 20; }

// The plane [offset, offset + pitch) of a workspace list of `length` values.
template <class Messages>
Result<double*> workspace_plane(std::span<double> planes, u64 index, u64 pitch, const Messages& m) {
    // With index 2 and pitch 8 the plane is [16, 24), so the list needs at least 24 values. The
    // end is tested, not only the start, because a broadcast fill writes the full pitch even when
    // a call uses fewer points.
    const auto offset = mul(index, pitch);
    if (!offset) return fail_internal(m.offset);
    const auto end = add(*offset, pitch);
    if (!end) return fail_internal(m.range);
    if (*end > planes.size()) return fail_internal(m.outside);
    return planes.data() + *offset;
}
// Three users share one bounds check; the texts let an error show whether a broadcast refresh, a
// table build or a scratch lookup failed.
struct PlaneMessages {
    std::string_view offset, range, outside;
};
constexpr PlaneMessages kBroadcastRefresh{"broadcast plane offset overflows", "broadcast plane range overflows",
                                          "broadcast plane is outside its persistent workspace"};
constexpr PlaneMessages kBroadcastGroup{"broadcast plane offset overflows", "broadcast plane range overflows",
                                        "broadcast plane is outside its workspace"};
constexpr PlaneMessages kScratch{"scratch plane offset overflows", "scratch plane range overflows",
                                 "scratch plane is outside its workspace"};

CorvestaError overflows_usize(std::string_view what) {
    return CorvestaError::integrity(fmt::format("{} overflows usize", what));
}

// The text of something thrown inside a call.
std::string thrown_text(const std::exception_ptr& thrown) {
    // Rethrowing is how the object behind an exception_ptr is reached, and the pointer must not be
    // null. The text is copied into the returned string while the exception is still alive.
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {}
    return "non-string panic payload";
}

CorvestaError panicked(std::string_view text) {
    return CorvestaError::internal(fmt::format("recurrence TarnEx executor panicked: {}", text));
}

// Turns an exception from f into a Status, so callers can use the usual early return. Whatever f
// had changed before throwing stays changed, which is why prepare lets it fill local vectors only.
template <class F>
Status allocate(std::string_view what, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return fail_internal(fmt::format("{}: {}", what, e.what()));
    }
    return {};
}

Result<ev::TarnexRawPlaneTable> build_recurrence_plane_table(const ev::TarnexPlaneApplication& app,
                                                             std::span<double* const> inputs,
                                                             std::span<double* const> outputs, u64 pitch) {
    // Descriptor order is part of the contract with the program: inputs come first, then outputs,
    // each in binding order. One pitch serves them all, which is why run_checked refuses a view
    // whose momentum pitch differs.
    std::vector<ev::TarnexRawPlane> entries;
    try {
        entries.reserve(inputs.size() + outputs.size());
    } catch (const std::exception&) {
        return fail_compatibility("could not reserve recurrence plane descriptors");
    }
    for (double* p : inputs) entries.push_back({p, pitch});
    for (double* p : outputs) entries.push_back({p, pitch});
    return ev::validate_tarnex_raw_plane_table(app, entries);
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys

RecurrenceArenaViewKey recurrence_arena_view_key(const intr::DirectArenaView& v) noexcept {
    // Holds just what the cached plane pointers are computed from: base addresses, lengths, pitch
    // and momentum shape. Parameter and factor catalogs are left out because their values are read
    // afresh on each call. The momentum pitch is absent too, since run_checked has already
    // required it to equal the pitch.
    RecurrenceArenaViewKey k;
    const auto address = [](const void* p) { return static_cast<u64>(reinterpret_cast<std::uintptr_t>(p)); };
    k.words[0] = address(v.current_real);
    k.words[1] = address(v.current_imag);
    k.words[2] = v.current_len;
    k.words[3] = address(v.amplitude_real);
    k.words[4] = address(v.amplitude_imag);
    k.words[5] = v.amplitude_len;
    k.words[6] = address(v.momentum);
    k.words[7] = v.momentum_len;
    k.pitch = v.pitch;
    k.momentum_count = v.momentum_count;
    k.momentum_components = v.momentum_components;
    return k;
}

// Copies the row bytes, so the key stays valid after the caller reuses or frees its buffer. The
// hash only narrows the search; equality is settled by comparing the bytes, so a collision cannot
// return another group's pointers.
RowGroupKey recurrence_row_group_key(DirectExecutorRole role, const void* rows, std::uint32_t row_count,
                                     std::size_t bytes_per_row) {
    RowGroupKey key;
    key.role = static_cast<std::uint16_t>(role);
    key.row_count = row_count;
    const auto* first = static_cast<const std::uint8_t*>(rows);
    key.rows.assign(first, first + std::size_t{row_count} * bytes_per_row);
    u64 h = 0xcbf29ce484222325ull;  // FNV-1a
    for (const std::uint8_t b : key.rows) h = (h ^ b) * 0x100000001b3ull;
    key.hash = h ^ (u64{key.role} << 48) ^ row_count;
    return key;
}

// Folds count and role into one word next to the address: count 3 with role 1 gives 3 << 16 | 1 =
// 196609. The role needs 16 bits, so the two never overlap. The multiplications and shifts then
// spread the bits, as aligned pointers differ little in their low ones.
std::size_t RowGroupAddressHash::operator()(const RowGroupAddress& a) const noexcept {
    u64 h = static_cast<u64>(reinterpret_cast<std::uintptr_t>(a.rows));
    h ^= (u64{a.row_count} << 16 | a.role) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

// ---------------------------------------------------------------------------
// Workspace

Status RecurrencePlaneWorkspace::prepare(u64 pitch, u64 inputs, u64 outputs, u64 slots) {
    // Sizes the planes for one call: with 4 outputs, 3 slots and pitch 8, scratch holds 32 values
    // and broadcasts 24. All products are checked before anything is touched, so an overflow
    // leaves the workspace as it was.
    if (!add(inputs, outputs)) return fail_internal("recurrence descriptor count overflows");
    const auto scratch = mul(outputs, pitch);
    if (!scratch) return fail_internal("recurrence scratch size overflows");
    const auto broadcast = mul(slots, pitch);
    if (!broadcast) return fail_internal("recurrence broadcast size overflows");
    // Unchanged sizes keep the buffers, the cached groups and the broadcast values. This is the
    // path that makes repeated calls cheap.
    if (pitch == pitch_ && *scratch == scratch_planes_.size() && *broadcast == broadcast_planes_.size() &&
        slots == broadcast_cache_.size())
        return {};
    // Cached tables point into the buffers about to be replaced, so they are dropped first. If an
    // allocation below then fails, the old buffers, cache and pitch still agree with one another
    // and no group refers to them.
    reset();
    std::vector<double> new_scratch, new_broadcast;
    std::vector<std::optional<u64>> new_cache;
    CORVESTA_TRY(allocate("could not allocate recurrence scratch planes", [&] { new_scratch.assign(*scratch, 0.0); }));
    CORVESTA_TRY(
        allocate("could not allocate recurrence broadcast planes", [&] { new_broadcast.assign(*broadcast, 0.0); }));
    CORVESTA_TRY(
        allocate("could not allocate recurrence broadcast cache", [&] { new_cache.assign(slots, std::nullopt); }));
    scratch_planes_ = std::move(new_scratch);
    broadcast_planes_ = std::move(new_broadcast);
    // The new planes hold zeros, but every slot is marked as unfilled, so the first refresh writes
    // each one even when its value is 0.0.
    broadcast_cache_ = std::move(new_cache);
    pitch_ = pitch;
    return {};
}

// Forgets everything that holds arena pointers or positions of groups. The planes and the
// broadcast cache stay, because they belong to the workspace and do not depend on the arena.
void RecurrencePlaneWorkspace::reset() noexcept {
    row_groups_.clear();
    row_group_index_.clear();
    address_index_.clear();
    binding_valid_ = false;
    descriptor_cache_bytes_ = 0;
}

void RecurrencePlaneWorkspace::bind_view(const RecurrenceArenaViewKey& key) noexcept {
    // Keeps the rule that cached groups were all resolved against binding_key_. A view with an
    // equal key yields the same plane addresses, so its groups can be reused; any difference drops
    // them. Must run before a group is looked up.
    if (binding_valid_ && !(binding_key_ == key)) reset();
    binding_key_ = key;
    binding_valid_ = true;
}

std::optional<std::size_t> RecurrencePlaneWorkspace::find_row_group(const RowGroupKey& key) const {
    // Up to four groups are scanned in place and the hash index stays empty; insert_row_group
    // fills it when the fifth arrives. The limit here and the one there have to change together,
    // or groups would be missed.
    if (row_groups_.size() <= 4) {
        for (std::size_t i = 0; i < row_groups_.size(); ++i) {
            const RowGroupKey& k = row_groups_[i].key;
            // Cheap fields are compared first, so the byte comparison runs only for a likely
            // match.
            if (k.row_count == key.row_count && k.role == key.role && k.hash == key.hash && k.rows == key.rows)
                return i;
        }
        return std::nullopt;
    }
    const auto [first, last] = row_group_index_.equal_range(key.hash);
    for (auto it = first; it != last; ++it)
        if (row_groups_[it->second].key == key) return it->second;
    return std::nullopt;
}

std::optional<std::size_t> RecurrencePlaneWorkspace::find_row_group_at(const RowGroupAddress& address,
                                                                       std::size_t bytes_per_row) const {
    // Shortcut past building a key: it skips the copy and the hash of the rows. The address alone
    // proves nothing, since a caller may refill the same buffer, so the current bytes are compared
    // with the group's stored copy before the position is returned.
    const std::size_t bytes = std::size_t{address.row_count} * bytes_per_row;
    const auto [first, last] = address_index_.equal_range(address);
    for (auto it = first; it != last; ++it) {
        // A position past the end is passed over, so a stale shortcut costs a content lookup and
        // not an access out of bounds.
        if (it->second >= row_groups_.size()) continue;
        const RowGroupKey& k = row_groups_[it->second].key;
        if (k.role == address.role && k.row_count == address.row_count && k.rows.size() == bytes &&
            std::memcmp(k.rows.data(), address.rows, bytes) == 0)
            return it->second;
    }
    return std::nullopt;
}

void RecurrencePlaneWorkspace::remember_address(const RowGroupAddress& address, std::size_t position) noexcept {
    // Callers that hand over fresh copies of their rows on every call would
    // otherwise grow the index without bound; forgetting the shortcuts only
    // sends the next calls through the content lookup again.
    if (address_index_.size() >= 4 * row_groups_.size() + 64) address_index_.clear();
    // A failed insertion is ignored on purpose: without the shortcut the next call finds the same
    // group by content.
    try {
        address_index_.emplace(address, position);
    } catch (...) {}
}

Result<std::size_t> RecurrencePlaneWorkspace::insert_row_group(DescriptorRowGroup group, u64 bytes) {
    // The new group's position is the old count. Everything that can fail happens before the byte
    // total and the group list change, so an error leaves the cached groups usable.
    const std::size_t n = row_groups_.size();
    const auto total = add(descriptor_cache_bytes_, bytes);
    if (!total) return fail_compatibility("recurrence TarnEx descriptor cache size overflows");
    try {
        // Capacity goes 4, 8, 16 and so on. Growth moves the groups, so a reference to one must
        // not be held across an insertion; positions remain valid.
        if (n == row_groups_.capacity()) row_groups_.reserve(std::max<std::size_t>(4, 2 * n));
    } catch (const std::exception& e) {
        return fail_compatibility(fmt::format("could not reserve recurrence descriptor row group: {}", e.what()));
    }
    // The fifth group (n == 4) brings the index to life: groups 0 to 3 are entered late, then the
    // new one, which is why room for 5 is reserved. Later groups add one entry each.
    if (n >= 4) {
        try {
            row_group_index_.reserve(row_group_index_.size() + (n == 4 ? 5 : 1));
            if (n == 4)
                for (std::size_t i = 0; i < 4; ++i) row_group_index_.emplace(row_groups_[i].key.hash, i);
            row_group_index_.emplace(group.key.hash, n);
        } catch (const std::exception& e) {
            // Leave the index as it was: entries of groups 0..3 entered
            // before the failure would double on the next attempt.
            if (n == 4) row_group_index_.clear();
            return fail_compatibility(fmt::format("could not reserve recurrence descriptor row index: {}", e.what()));
        }
    }
    descriptor_cache_bytes_ = *total;
    row_groups_.push_back(std::move(group));  // capacity reserved above: no throw
    return n;
}

Result<std::pair<double*, bool>> RecurrencePlaneWorkspace::refresh_broadcast_plane(u64 slot, double value) {
    // Fills the slot's plane only when the value changes. The whole pitch is written, not just the
    // points of this call, so a later call with more points under the same pitch can rely on the
    // cache. The flag in the result tells the caller whether memory was written.
    double* plane = CORVESTA_TRY(workspace_plane(broadcast_planes_, slot, pitch_, kBroadcastRefresh));
    if (slot >= broadcast_cache_.size()) return fail_internal("broadcast cache slot is outside its workspace");
    // Bits are compared, not numbers: 0.0 and -0.0 count as different values, and a NaN with the
    // same bits counts as unchanged, where a floating-point comparison would refill it every time.
    const u64 bits = std::bit_cast<u64>(value);
    if (broadcast_cache_[slot] == bits) return std::pair{plane, false};
    std::fill(plane, plane + pitch_, value);
    broadcast_cache_[slot] = bits;
    return std::pair{plane, true};
}

// ---------------------------------------------------------------------------
// Row handles and scalar sources

Result<double*> project_recurrence_plane_row(const double* plane, u64 length, u64 row, u64 stride) {
    // Row 3 with stride 8 covers [24, 32), so a length of 32 is just enough. The full stride must
    // fit, and the multiplication and addition are checked because row comes from indices in the
    // row data.
    if (plane == nullptr || stride == 0)
        return fail_integrity("recurrence plane storage has a null pointer or zero stride");
    const auto offset = mul(row, stride);
    if (!offset) return fail_integrity("recurrence plane offset overflows");
    const auto end = add(*offset, stride);
    if (!end) return fail_integrity("recurrence plane range overflows");
    if (*end > length) return fail_integrity("recurrence plane projection is outside its arena");
    // Inputs and destinations share this lookup, so the const is dropped here; the handle's role
    // decides whether the plane may be written.
    return const_cast<double*>(plane) + *offset;
}

// Translates a symbolic handle into the plane it means for this row. The byte offsets depend on
// the role, and handles that the role's layout has no field for are refused instead of reading an
// unrelated field.
Result<double*> resolve_recurrence_row_handle(const ev::RecurrencePlaneProjection& h, DirectExecutorRole role,
                                              const std::uint8_t* row, const intr::DirectArenaView& v) {
    const bool finalization = role == DirectExecutorRole::Finalization;
    switch (h.tag) {
        case ev::RecurrenceRowHandle::Parent: {
            if (h.operand > 1 || (finalization && h.operand != 0))
                return fail_integrity("recurrence row has no requested parent");
            const std::uint32_t parent = read_u32(row, h.operand == 0 ? 0 : 4);
            // Only the second parent may be absent; the first is always an
            // index, checked against the arena like any other.
            if (h.operand == 1 && parent == kAbsent) return fail_integrity("recurrence row has no requested parent");
            // Current indices count component planes, so a parent of 10 with component 2 is plane
            // 12. The sum is taken in 64 bits, so an index near the 32-bit limit cannot wrap to a
            // small one and pass the bounds check.
            return project_recurrence_plane_row(h.imaginary ? v.current_imag : v.current_real, v.current_len,
                                                u64{parent} + h.component, v.pitch);
        }
        case ev::RecurrenceRowHandle::Momentum: {
            if (h.operand > 1 || (finalization && h.operand != 0))
                return fail_integrity("recurrence row has no requested momentum operand");
            const std::uint32_t m = read_u32(row, h.operand == 0 ? 8 : 12);
            if (m == kAbsent) return fail_integrity("recurrence row has no requested momentum operand");
            // The component needs its own test, because the combined index could still fall inside
            // the arena: with 4 components, momentum 1 and component 5 would give 1 * 4 + 5 = 9,
            // which is component 1 of momentum 2.
            if (m >= v.momentum_count || h.component >= v.momentum_components)
                return fail_integrity("recurrence momentum projection is out of bounds");
            return project_recurrence_plane_row(v.momentum, v.momentum_len,
                                                u64{m} * v.momentum_components + h.component, v.momentum_pitch);
        }
        // A finalization row keeps its destination at offset 0, the same field its parent is read
        // from, so it works on a current in place. That is how an output plane can coincide with
        // an input, the case check_recurrence_direct_outputs looks for.
        case ev::RecurrenceRowHandle::CurrentDestination: {
            if (role == DirectExecutorRole::Closure) return fail_integrity("recurrence row has no current destination");
            const std::uint32_t current = read_u32(row, finalization ? 0 : 16);
            return project_recurrence_plane_row(h.imaginary ? v.current_imag : v.current_real, v.current_len,
                                                u64{current} + h.component, v.pitch);
        }
        case ev::RecurrenceRowHandle::AmplitudeDestination: {
            if (role != DirectExecutorRole::Closure)
                return fail_integrity("recurrence row has no amplitude destination");
            const std::uint32_t amplitude = read_u32(row, 16);
            return project_recurrence_plane_row(h.imaginary ? v.amplitude_imag : v.amplitude_real, v.amplitude_len,
                                                u64{amplitude} + h.component, v.pitch);
        }
    }
    return fail_integrity(fmt::format("recurrence row handle kind {} is unknown", std::to_underlying(h.tag)));
}

// Only an exact factor depends on the row; parameters and literals are the same for a whole call.
// The row-by-row refresh in run_checked relies on this split.
Result<double> resolve_recurrence_scalar_source(const ev::CallableScalarProjection& s, DirectExecutorRole role,
                                                const std::uint8_t* row, const intr::DirectArenaView& v) {
    switch (s.kind) {
        case ev::CallableScalarKind::Parameter: {
            if (s.parameter_index >= v.parameter_count)
                return fail_integrity("recurrence model parameter is outside its split-complex catalog");
            const double* part = s.imaginary != 0 ? v.parameter_imag : v.parameter_real;
            if (part == nullptr) return fail_integrity("recurrence model parameter catalog has a null pointer");
            return part[s.parameter_index];
        }
        case ev::CallableScalarKind::ExactFactor: {
            // Both halves of the catalog must be present even though one is read, matching the
            // test run_checked makes before it uses the factor.
            const std::uint32_t f = read_u32(row, factor_field(role));
            if (f >= v.factor_count || v.factor_real == nullptr || v.factor_imag == nullptr)
                return fail_integrity("recurrence exact factor is outside its split-complex catalog");
            return s.imaginary != 0 ? v.factor_imag[f] : v.factor_real[f];
        }
        case ev::CallableScalarKind::Literal: return s.value;
        default:
            return fail_integrity(
                fmt::format("recurrence scalar source kind {} is unknown", std::to_underlying(s.kind)));
    }
}

// ---------------------------------------------------------------------------
// Broadcast refresh

namespace {

// Resolves the slot's scalar, passes it to the workspace and reports the bytes written: 0 when the
// plane already held the value, otherwise pitch * 8, for example 64 at pitch 8.
Result<u64> refresh_slot(const ev::RecurrenceTarnexExecutor& e, RecurrencePlaneWorkspace& store, u64 slot,
                         const std::uint8_t* row, const intr::DirectArenaView& view) {
    const std::uint32_t source = e.broadcast_scalars[slot];
    const auto& sources = e.tables.scalar_projections;
    if (source >= sources.size()) return fail_integrity("recurrence scalar projection is out of bounds");
    const double value = CORVESTA_TRY(resolve_recurrence_scalar_source(sources[source], e.role, row, view));
    const auto [plane, rewritten] = CORVESTA_TRY(store.refresh_broadcast_plane(slot, value));
    (void)plane;
    if (!rewritten) return u64{0};
    const auto bytes = mul(store.pitch(), 8);
    if (!bytes) return fail(overflows_usize("recurrence broadcast refresh traffic"));
    return *bytes;
}

}  // namespace

Result<u64> refresh_recurrence_broadcasts(const ev::RecurrenceTarnexExecutor& e, RecurrencePlaneWorkspace& store,
                                          const std::uint8_t* row, const intr::DirectArenaView& view) {
    // Visits all slots, so it belongs at the start of a call: parameter values may have changed
    // since the last one, while the workspace still holds the old planes. An unchanged value costs
    // only the comparison.
    u64 traffic = 0;
    for (u64 s = 0; s < e.broadcast_scalars.size(); ++s)
        traffic = saturating_add<std::uint64_t>(traffic, CORVESTA_TRY(refresh_slot(e, store, s, row, view)));
    return traffic;
}

Result<u64> refresh_recurrence_row_local_broadcasts(const ev::RecurrenceTarnexExecutor& e,
                                                    RecurrencePlaneWorkspace& store, const std::uint8_t* row,
                                                    const intr::DirectArenaView& view) {
    // The cheaper refresh for rows after the first, touching just the slots whose value can differ
    // between rows. It depends on refresh_recurrence_broadcasts having filled the others earlier
    // in the same call.
    u64 traffic = 0;
    for (const u64 s : e.exact_factor_slots) {
        if (s >= e.broadcast_scalars.size())
            return fail_internal("recurrence exact-factor broadcast slot is outside its catalog");
        const std::uint32_t source = e.broadcast_scalars[s];
        if (source >= e.tables.scalar_projections.size())
            return fail_integrity("recurrence scalar projection is out of bounds");
        // A parameter or literal listed here would mean that the slot list and the projections
        // disagree, so it is reported as an internal error.
        if (e.tables.scalar_projections[source].kind != ev::CallableScalarKind::ExactFactor)
            return fail_internal("recurrence row-local broadcast is not an exact factor");
        traffic = saturating_add<std::uint64_t>(traffic, CORVESTA_TRY(refresh_slot(e, store, s, row, view)));
    }
    return traffic;
}

// ---------------------------------------------------------------------------
// Direct outputs

Result<bool> check_recurrence_direct_outputs(DirectExecutorRole role, std::span<double* const> inputs,
                                             std::span<double* const> destinations, u64 pitch) {
    // Decides whether the program may write straight into the arena. Only finalization qualifies,
    // as it overwrites its destination; the other roles may have to add to what is there, which
    // needs the result in scratch first.
    if (role != DirectExecutorRole::Finalization) return false;
    if (destinations.empty()) return true;
    const auto bytes = mul(pitch, 8);
    if (!bytes) return fail_integrity("recurrence plane byte range overflows");
    // Address range of one plane over the full pitch, even if the call uses fewer points, because
    // the answer is cached with the group and has to hold for later calls with other point counts.
    const auto range = [&](const double* p) -> Result<std::pair<u64, u64>> {
        if (p == nullptr || pitch == 0)
            return fail_integrity("recurrence direct-output plane has a null pointer or zero stride");
        const u64 start = reinterpret_cast<std::uintptr_t>(p);
        const auto end = add(start, *bytes);
        if (!end) return fail_integrity("recurrence plane address range overflows");
        return std::pair{start, *end};
    };
    // Ranges are half-open, so neighbours do not overlap: at pitch 4, planes starting at 1024 and
    // 1056 cover [1024, 1056) and [1056, 1088).
    const auto overlap = [](std::pair<u64, u64> a, std::pair<u64, u64> b) {
        return a.first < b.second && b.first < a.second;
    };
    // An overlap clears the flag but does not end the loops, so a null or overflowing plane
    // further on is still reported. Each output is compared with all inputs and with the outputs
    // before it, which covers every pair once.
    bool allowed = true;
    for (std::size_t d = 0; d < destinations.size(); ++d) {
        const auto out = CORVESTA_TRY(range(destinations[d]));
        for (double* in : inputs)
            if (overlap(out, CORVESTA_TRY(range(in)))) allowed = false;
        for (std::size_t e = 0; e < d; ++e)
            if (overlap(out, CORVESTA_TRY(range(destinations[e])))) allowed = false;
    }
    return allowed;
}

// ---------------------------------------------------------------------------
// The executor

RecurrenceJitExecutor::RecurrenceJitExecutor(std::unique_ptr<ev::RecurrenceTarnexExecutor> loaded,
                                             RecurrenceExecutorErrorSink sink)
    : loaded_(std::move(loaded)), sink_(sink) {}

// Picks the entry whose role equals the loaded executor's; run tests that match again and refuses
// a mismatch.
intr::DirectExecutorEntry RecurrenceJitExecutor::entry() const noexcept {
    switch (role()) {
        case DirectExecutorRole::Contribution: return &tarnex_contribution_executor_entry;
        case DirectExecutorRole::Finalization: return &tarnex_finalization_executor_entry;
        case DirectExecutorRole::Closure: return &tarnex_closure_executor_entry;
        default: return nullptr;  // sources are refused when the executor is loaded
    }
}

// Never waits: if the flag is already set the caller gets an empty lease and has to fail. Waiting
// could deadlock a call that re-enters the same executor on one thread.
RecurrenceJitExecutor::Lease RecurrenceJitExecutor::acquire(std::size_t pitch_class) noexcept {
    bool expected = false;
    if (!in_use_[pitch_class].compare_exchange_strong(expected, true)) return Lease{};
    return Lease{&in_use_[pitch_class]};
}

namespace {

// The destinations are the row's, resolved when its group was built (the
// group lives only as long as the arena view it was resolved against).
Status scatter_recurrence_scratch_outputs(const ev::RecurrenceTarnexExecutor& e, double fr, double fi,
                                          std::span<const double> scratch, u64 pitch, u64 n, const std::uint8_t* row,
                                          std::span<const std::pair<double*, double*>> destinations) {
    // Finalization replaces its destination and closure adds to it. A contribution row decides for
    // itself: byte 28 equal to 1 replaces, anything else adds.
    bool overwrite = e.role == DirectExecutorRole::Finalization;
    if (e.role == DirectExecutorRole::Contribution) overwrite = row[28] == 1;
    for (std::size_t j = 0; j < destinations.size(); ++j) {
        // Output j uses scratch planes 2j (real) and 2j + 1 (imaginary). For j = 1 and pitch 8
        // they start at 16 and 24; with n = 5 only [16, 21) and [24, 29) are read.
        const auto re_start = mul(2 * j, pitch);
        const auto im_start = mul(2 * j + 1, pitch);
        if (!re_start || !im_start) return fail_internal("recurrence scratch range overflows");
        const auto re_end = add(*re_start, n);
        const auto im_end = add(*im_start, n);
        if (!re_end || !im_end) return fail_internal("recurrence scratch range overflows");
        if (*re_end > scratch.size()) return fail_internal("recurrence real scratch is out of bounds");
        if (*im_end > scratch.size()) return fail_internal("recurrence imaginary scratch is out of bounds");
        double* const dr = destinations[j].first;
        double* const di = destinations[j].second;
        const double* sr = scratch.data() + *re_start;
        const double* si = scratch.data() + *im_start;
        for (u64 p = 0; p < n; ++p) {
            // Complex product of factor and result. A factor 2 + 3i and a value 4 + 5i give a = 8,
            // b = 15, c = 10, d = 12, so -7 + 22i is stored. Both parts are computed before either
            // is written.
            const double a = fr * sr[p];
            const double b = fi * si[p];
            const double c = fr * si[p];
            const double d = fi * sr[p];
            const double vr = a - b;
            const double vi = c + d;
            if (overwrite) {
                dr[p] = vr;
                di[p] = vi;
            } else {
                dr[p] = dr[p] + vr;
                di[p] = di[p] + vi;
            }
        }
    }
    return {};
}

// Resolves every handle of every row once, so later calls with the same rows only execute. The
// group is returned to the caller and not cached here, so a failure on a late row leaves no
// partial group behind.
Result<DescriptorRowGroup> build_row_group(const ev::RecurrenceTarnexExecutor& e, RecurrencePlaneWorkspace& w,
                                           const std::uint8_t* rows, std::uint32_t row_count, std::size_t row_size,
                                           const intr::DirectArenaView& view, u64& descriptor_bytes) {
    const ev::TarnexPlaneApplication& app = *e.application;
    const std::size_t n_in = e.tables.parameter_bindings.size();
    const std::size_t n_out = e.tables.output_alias_inputs.size();
    const u64 pitch = view.pitch;
    // Below 2^60 descriptors the product with 16 on the next line fits in 64 bits, so it needs no
    // further check.
    if (u64{n_in} + n_out >= (u64{1} << 60)) return fail_compatibility("recurrence descriptor cache size overflows");
    const u64 per_table = (u64{n_in} + n_out) * 16;
    DescriptorRowGroup group;
    try {
        group.rows.reserve(row_count);
    } catch (const std::exception&) {
        return fail_compatibility("could not reserve recurrence descriptor tables");
    }
    descriptor_bytes = 0;
    // Adds one table to the size of the group. It runs once for the scratch table and again if the
    // row gets a direct table.
    const auto grow = [&]() -> Status {
        const auto b = add(descriptor_bytes, per_table);
        if (!b) return fail_compatibility("recurrence descriptor cache size overflows");
        descriptor_bytes = *b;
        return {};
    };
    std::vector<double*> inputs, destinations, scratch;
    const auto reserve = [](std::vector<double*>& v, std::size_t n, std::string_view what) -> Status {
        try {
            v.clear();
            v.reserve(n);
        } catch (const std::exception&) {
            return fail_compatibility(what);
        }
        return {};
    };
    const auto& handles = e.tables.input_plane_projections;
    for (std::uint32_t r = 0; r < row_count; ++r) {
        const std::uint8_t* row = rows + std::size_t{r} * row_size;
        CORVESTA_TRY(reserve(inputs, n_in, "could not reserve recurrence input plane pointers"));
        for (std::size_t k = 0; k < n_in; ++k) {
            const ev::RecurrenceParameterBinding& b = e.tables.parameter_bindings[k];
            // Scalar inputs point at a workspace plane, whose contents are filled just before the
            // row executes. The table therefore stays valid when the scalar changes; only a
            // reallocation in prepare would break it, and that drops the groups.
            if (b.broadcast) {
                const std::optional<std::uint32_t>& slot = e.broadcast_slots[k];
                if (!slot) return fail_internal("recurrence broadcast binding has no persistent slot");
                inputs.push_back(CORVESTA_TRY(workspace_plane(w.broadcasts(), *slot, pitch, kBroadcastGroup)));
                continue;
            }
            if (b.index >= handles.size()) return fail_integrity("recurrence input projection is out of bounds");
            inputs.push_back(CORVESTA_TRY(resolve_recurrence_row_handle(handles[b.index], e.role, row, view)));
        }
        CORVESTA_TRY(reserve(destinations, n_out, "could not reserve recurrence output plane pointers"));
        for (const std::uint32_t o : e.tables.output_alias_inputs) {
            if (o >= handles.size()) return fail_integrity("recurrence output projection is out of bounds");
            destinations.push_back(CORVESTA_TRY(resolve_recurrence_row_handle(handles[o], e.role, row, view)));
        }
        // Every row gets the same scratch planes, so a row's results have to be scattered before
        // the next row executes.
        CORVESTA_TRY(reserve(scratch, n_out, "could not reserve recurrence scratch plane pointers"));
        for (std::size_t j = 0; j < n_out; ++j)
            scratch.push_back(CORVESTA_TRY(workspace_plane(w.scratch(), j, pitch, kScratch)));
        DescriptorRow descriptors;
        try {
            descriptors.destinations.reserve(destinations.size() / 2);
        } catch (const std::exception&) {
            return fail_compatibility("could not reserve recurrence output plane pointers");
        }
        // Destinations come in real, imaginary order and are stored as pairs: entries 0 and 1 form
        // output 0, entries 2 and 3 output 1. This mirrors the plane order that
        // scatter_recurrence_scratch_outputs expects.
        for (std::size_t j = 0; 2 * j + 1 < destinations.size(); ++j)
            descriptors.destinations.emplace_back(destinations[2 * j], destinations[2 * j + 1]);
        // The scratch table is built for each row, even when a direct one follows, because the
        // factor's value is not part of the cache key and may stop being one on a later call.
        descriptors.scaled_table = CORVESTA_TRY(build_recurrence_plane_table(app, inputs, scratch, pitch));
        CORVESTA_TRY(grow());
        if (CORVESTA_TRY(check_recurrence_direct_outputs(e.role, inputs, destinations, pitch))) {
            CORVESTA_TRY(grow());
            descriptors.direct_table = CORVESTA_TRY(build_recurrence_plane_table(app, inputs, destinations, pitch));
        }
        group.rows.push_back(std::move(descriptors));
    }
    return group;
}

}  // namespace

Status RecurrenceJitExecutor::run_checked(const void* rows_ptr, std::uint32_t row_count, std::uint32_t n,
                                          const intr::DirectArenaView& view, u64& scratch_traffic,
                                          u64& broadcast_traffic) {
    const ev::RecurrenceTarnexExecutor& e = *loaded_;
    // The pitch may exceed the point count but not fall below it, or a plane would run into its
    // neighbour. Momentum planes must share the pitch because the tables are built with a single
    // one.
    if (view.pitch < n || view.pitch != view.momentum_pitch)
        return fail_invalid_argument("recurrence TarnEx point range or momentum stride is invalid");
    // Pitch 1 has a workspace of its own, so alternating between single-point and batched calls
    // does not rebuild the tables each time. All larger pitches share the other one, and a change
    // among them drops its groups.
    const std::size_t pitch_class = view.pitch == 1 ? 0 : 1;
    const Lease lease = acquire(pitch_class);
    // Scratch, broadcasts and cached tables are all written during a call, so a second call on the
    // same workspace is refused and not allowed to mix its values in.
    if (!lease) return fail(panicked("recurrence TarnEx row table is already in use"));
    RecurrencePlaneWorkspace& w = workspaces_[pitch_class];
    const u64 n_in = e.tables.parameter_bindings.size();
    const u64 n_out = e.tables.output_alias_inputs.size();
    const u64 slots = e.broadcast_scalars.size();
    // Order matters: prepare may replace the buffers that cached tables point to, and bind_view
    // drops groups from another arena. Only after both can a group that is found be used.
    CORVESTA_TRY(w.prepare(view.pitch, n_in, n_out, slots));
    w.bind_view(recurrence_arena_view_key(view));

    const std::size_t row_size = row_bytes(e.role);
    const auto* rows = static_cast<const std::uint8_t*>(rows_ptr);
    const RowGroupAddress address{rows, row_count, static_cast<std::uint16_t>(e.role)};
    // Three steps of rising cost: the same address with the same bytes, the same bytes at another
    // address, and a full build. The last two end by remembering the address, so the next call can
    // take the first.
    std::optional<std::size_t> position = w.find_row_group_at(address, row_size);
    if (!position) {
        RowGroupKey key = recurrence_row_group_key(e.role, rows, row_count, row_size);
        position = w.find_row_group(key);
        if (!position) {
            u64 bytes = 0;
            DescriptorRowGroup group = CORVESTA_TRY(build_row_group(e, w, rows, row_count, row_size, view, bytes));
            group.key = std::move(key);
            position = CORVESTA_TRY(w.insert_row_group(std::move(group), bytes));
        }
        w.remember_address(address, *position);
    }
    if (*position >= w.groups().size() || w.groups()[*position].rows.size() != row_count)
        return fail_internal("recurrence cached descriptor table is out of bounds");
    // Refers into the group list, so no group may be inserted while the rows run.
    const DescriptorRowGroup& group = w.groups()[*position];

    // Traffic is worked out before the first row runs, so an impossible size fails without writing
    // any output.
    const auto scratch_elements = mul(n_out, n);
    if (!scratch_elements || *scratch_elements > (u64{1} << 61) - 1)
        return fail(overflows_usize("recurrence scratch traffic"));
    // Counts 16 bytes per scratch value, twice the size of a double. The check above only
    // guarantees that 8 bytes per value fit, so this product can still overflow; from 2^63 bytes
    // upward the figure is replaced by the ceiling.
    const std::optional<u64> scratch_bytes = mul(*scratch_elements, 16);
    const u64 scratch_row_bytes = scratch_bytes && *scratch_bytes < (u64{1} << 63) ? *scratch_bytes : kMax;
    const auto broadcast_elements = mul(slots, n);
    if (!broadcast_elements || *broadcast_elements >= (u64{1} << 61))
        return fail(overflows_usize("recurrence broadcast traffic"));
    const u64 broadcast_row_bytes = *broadcast_elements * 8;

    const std::size_t factor_offset = factor_field(e.role);
    for (std::uint32_t i = 0; i < row_count; ++i) {
        const std::uint8_t* row = rows + std::size_t{i} * row_size;
        // The first row refreshes all slots, later rows only the exact factors. Starting with the
        // reduced refresh would leave parameter values from an earlier call in the planes.
        const u64 refreshed = i == 0 ? CORVESTA_TRY(refresh_recurrence_broadcasts(e, w, row, view))
                                     : CORVESTA_TRY(refresh_recurrence_row_local_broadcasts(e, w, row, view));
        broadcast_traffic = saturating_add<std::uint64_t>(broadcast_traffic, refreshed);
        const std::uint32_t f = read_u32(row, factor_offset);
        // Read separately from the broadcasts, because a program need not bind the factor as an
        // input, while the choice of table and the scatter below always depend on it.
        if (f >= view.factor_count || view.factor_real == nullptr || view.factor_imag == nullptr)
            return fail_integrity("recurrence exact factor is outside its split-complex catalog");
        const double fr = view.factor_real[f];
        const double fi = view.factor_imag[f];
        const DescriptorRow& d = group.rows[i];
        // Bits are tested, so only exactly 1.0 with +0.0 takes the short path; an imaginary part
        // of -0.0 goes through scratch. The direct table exists for finalization rows alone, where
        // writing without adding is the right result.
        const bool direct = std::bit_cast<u64>(fr) == std::bit_cast<u64>(1.0) && std::bit_cast<u64>(fi) == 0 &&
                            d.direct_table.has_value();
        CORVESTA_TRY(ev::execute_tarnex_plane_table(*e.application, direct ? *d.direct_table : d.scaled_table, n));
        if (!direct) {
            CORVESTA_TRY(
                scatter_recurrence_scratch_outputs(e, fr, fi, w.scratch(), view.pitch, n, row, d.destinations));
            scratch_traffic = saturating_add<std::uint64_t>(scratch_traffic, scratch_row_bytes);
        }
        // Charged for every row, refreshed or not, on top of the bytes that a refresh wrote.
        broadcast_traffic = saturating_add<std::uint64_t>(broadcast_traffic, broadcast_row_bytes);
    }
    return {};
}

std::uint32_t RecurrenceJitExecutor::run(DirectExecutorRole entry_role, const void* rows, std::uint32_t row_count,
                                         std::uint32_t point_count, const intr::DirectArenaView& view) noexcept {
    // An empty call is refused as invalid and not treated as a success. The role is tested next,
    // before any row is read, because the wrong role would mean the wrong row size and field
    // offsets.
    if (rows == nullptr || row_count == 0 || point_count == 0) return intr::kStatusInvalidArguments;
    if (loaded_ == nullptr || loaded_->role != entry_role) return intr::kStatusUnsupported;
    u64 scratch = 0;
    u64 broadcast = 0;
    // The counters are passed by reference and start at zero, so they hold the finished rows'
    // traffic even if run_checked returns early. Arena planes written by those rows are not rolled
    // back.
    const std::uint32_t status = guard_recurrence_executor_call(
        sink_, [&] { return run_checked(rows, row_count, point_count, view, scratch, broadcast); });
    // Rows done before a failure keep their traffic.
    scratch_traffic_bytes_ = saturating_add<std::uint64_t>(scratch_traffic_bytes_, scratch);
    broadcast_traffic_bytes_ = saturating_add<std::uint64_t>(broadcast_traffic_bytes_, broadcast);
    return status;
}

// Gives callers outside this unit the same wording for a thrown object that run_checked uses when
// a workspace is busy. The pointer must hold an exception.
CorvestaError recurrence_executor_panic_error(const std::exception_ptr& thrown) {
    return panicked(thrown_text(thrown));
}

namespace {

// Shared body of the three entries. A null context gets its own status, apart from the
// invalid-argument one that run returns for missing rows or zero counts.
std::uint32_t enter(DirectExecutorRole role, const void* context, const void* rows, std::uint32_t row_count,
                    std::uint32_t point_count, const intr::DirectArenaView& view) noexcept {
    if (context == nullptr) return intr::kStatusMissingContext;
    // The binding hands out the executor it owns as its context.
    auto* executor = const_cast<RecurrenceJitExecutor*>(static_cast<const RecurrenceJitExecutor*>(context));
    return executor->run(role, rows, row_count, point_count, view);
}

}  // namespace

// The entries differ only in the role they pass on. The role travels in the function and not in
// the arguments, so run can detect an executor that was bound to the wrong entry.
std::uint32_t tarnex_contribution_executor_entry(const void* context, const void* rows, std::uint32_t row_count,
                                                 std::uint32_t point_count, intr::DirectArenaView view) {
    return enter(DirectExecutorRole::Contribution, context, rows, row_count, point_count, view);
}
std::uint32_t tarnex_finalization_executor_entry(const void* context, const void* rows, std::uint32_t row_count,
                                                 std::uint32_t point_count, intr::DirectArenaView view) {
    return enter(DirectExecutorRole::Finalization, context, rows, row_count, point_count, view);
}
std::uint32_t tarnex_closure_executor_entry(const void* context, const void* rows, std::uint32_t row_count,
                                            std::uint32_t point_count, intr::DirectArenaView view) {
    return enter(DirectExecutorRole::Closure, context, rows, row_count, point_count, view);
}

RecurrenceJitTraffic sum_recurrence_jit_traffic(std::span<const RecurrenceJitExecutor* const> executors) noexcept {
    // Null entries are skipped, so a list with unfilled places can be summed. The additions
    // saturate, so a total that is too large stays at the maximum and does not wrap to a small
    // number.
    RecurrenceJitTraffic sum;
    for (const RecurrenceJitExecutor* e : executors) {
        if (e == nullptr) continue;
        sum.scratch_bytes = saturating_add<std::uint64_t>(sum.scratch_bytes, e->scratch_traffic_bytes());
        sum.broadcast_bytes = saturating_add<std::uint64_t>(sum.broadcast_bytes, e->broadcast_traffic_bytes());
    }
    return sum;
}

Status invalidate_recurrence_tarnex_row_tables(std::span<RecurrenceJitExecutor* const> executors) {
    for (RecurrenceJitExecutor* e : executors) {
        // Both workspaces are leased before either is reset, so a busy executor keeps its tables
        // whole. Executors are handled one by one: if a later one is busy, those before it have
        // already been cleared, which costs them only a rebuild on their next call.
        const RecurrenceJitExecutor::Lease first = e->acquire(0);
        if (!first) return fail_internal("cannot invalidate recurrence TarnEx row tables during an active call");
        const RecurrenceJitExecutor::Lease second = e->acquire(1);
        if (!second) return fail_internal("cannot invalidate recurrence TarnEx row tables during an active call");
        e->workspace(0).reset();
        e->workspace(1).reset();
    }
    return {};
}

}  // namespace corvesta::recurrence::direct_backend
