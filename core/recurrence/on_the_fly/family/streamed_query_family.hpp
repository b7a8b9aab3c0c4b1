// Streamed construction of a query family: the requested queries are built
// in chunks of as many queries as the construction pool has workers, each
// chunk's traces are bound and folded into the family, their destinations
// recorded, and the chunk dropped before the next one starts.  Memory is
// bounded by one chunk of query-local recursions, whatever the request's
// size, and everything but the construction itself runs on the calling
// thread in slot order, so destinations and the census digest do not depend
// on the worker count.
//
// The loop is shared by the leading-colour and the contracted preparation;
// they differ in where a slot's query comes from, which projection slot a
// trace fills and the words of their messages.  The steps that bind and
// accumulate a trace belong to the family's owners and are handed in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/construction.hpp"
#include "core/recurrence/on_the_fly/family/query_family_census.hpp"
#include "core/recurrence/on_the_fly/warm_up_progress.hpp"

namespace corvesta::on_the_fly {

enum class StreamedFamilyInstance : std::uint8_t { LeadingColor, Contracted };

// Which slots a request has and where each slot's trace lands.  Slot s of
// a contracted request is helicity s / C and structural colour s mod C
// (helicities vary slowest); its projection slot is
// mapping[s mod C] + (s / C) × C.  A leading-colour slot is its own
// projection slot.
struct StreamedQuerySlots {
    StreamedFamilyInstance instance = StreamedFamilyInstance::LeadingColor;
    std::uint64_t slot_count = 0;                    // N
    std::uint64_t structural_color_count = 1;        // C, contracted only
    std::uint64_t helicity_count = 0;                // H, contracted only: N = H × C
    std::span<const std::uint32_t> destination_mapping;  // contracted only, one per structural colour
};

// A trace of the chunk, with its projection proof.
struct StreamedTrace {
    const QueryConstructionOutcome* outcome = nullptr;
    QueryProjectionProof proof;
};

struct StreamedFamilySteps {
    // The checked query of a slot (decoded and shape-checked).
    std::function<Result<DecodedLcQuery>(std::uint64_t slot)> query_of_slot;
    // One outcome per query, in order (the construction pool's chunk run).
    std::function<Result<std::vector<QueryConstructionOutcome>>(std::span<const DecodedLcQuery>)> construct_chunk;
    // Opens the family's semantic binding transaction (once per preparation).
    std::function<Status()> open_binding;
    // Binds the chunk's traces into the open transaction.
    std::function<Status(std::span<const StreamedTrace>)> extend_binding;
    // Folds one trace into the family's census and union.
    std::function<Status(const StreamedTrace&)> accumulate;
    // The family's query count so far.
    std::function<std::uint32_t()> query_count;
};

// What the caller owns and the builder borrows for the call.
struct StreamedFamilyProgress {
    std::uint64_t cursor = 0;         // first slot not yet consumed
    bool binding_opened = false;      // set when the builder opened the transaction
    std::vector<std::optional<std::uint64_t>>* projection = nullptr;  // destination per projection slot
    WarmUpProgressObserver* observer = nullptr;
};

// Runs every chunk from the cursor to the slot count; true when some slot
// yielded a trace (the caller then finishes the family), false when every
// query was structurally zero or the cursor already stood at the end (then
// no step but the slot queries and constructions ran, and nothing was
// bound).  Integrity "on-the-fly LC warm-up ..." / "on-the-fly contracted
// ..." as the family's construction messages say; Internal "on-the-fly
// contracted streamed construction has {} slots for {} helicities of {}
// structural colors" for a request that does not cover its helicities and
// colours exactly.
[[nodiscard]] Result<bool> build_streamed_query_family(const StreamedQuerySlots& slots, std::size_t worker_count,
                                                       const StreamedFamilySteps& steps,
                                                       StreamedFamilyProgress& progress);

// The projection slot of slot `slot` (contracted instance).  Integrity
// "on-the-fly contracted owner is outside its destination mapping", "...
// destination is outside the structural group domain"; InvalidArgument
// "on-the-fly contracted projection exceeds usize".
[[nodiscard]] Result<std::uint64_t> contracted_projection_slot(const StreamedQuerySlots& slots, std::uint64_t slot);

// The progress of a request the retained family already serves: the
// query-family and family-finalization stages each start and end at once
// ("query family already retained" / "query family reused", "family
// finalization already retained" / "family finalization reused").  Every
// event is cancellable; the first error stops the rest.  Nothing without an
// observer.
[[nodiscard]] Status retain_query_family(WarmUpProgressObserver* observer, std::uint64_t query_count);

}  // namespace corvesta::on_the_fly
