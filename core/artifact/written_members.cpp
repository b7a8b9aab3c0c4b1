/*
 * Both lookups move one shared cursor forward only, so members must be asked for in the order
 * written, and a failed lookup uses up the rest.
 */
#include "core/artifact/written_members.hpp"

namespace corvesta::artifact {
namespace {

const QelbinMemberEntry* find_path(std::span<const QelbinMemberEntry>& cursor, std::string_view path) noexcept {
    while (!cursor.empty()) {
        const QelbinMemberEntry& entry = cursor.front();
        // Stepping before the comparison consumes the match too, so the next lookup cannot return
        // it again.
        cursor = cursor.subspan(1);
        if (entry.logical_path == path) return &entry;
    }
    return nullptr;
}

}  // namespace

const QelbinMemberEntry* find_direct_schedule_path(std::span<const QelbinMemberEntry>& cursor) noexcept {
    return find_path(cursor, kDirectSchedulePath);
}

const QelbinMemberEntry* find_color_projection_path(std::span<const QelbinMemberEntry>& cursor) noexcept {
    return find_path(cursor, kColorProjectionPath);
}

}  // namespace corvesta::artifact
