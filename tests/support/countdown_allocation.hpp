// The replaced allocator of a test binary as a countdown: with
// `g_countdown` at -1 every allocation goes through; at n >= 0 the
// allocation that brings it below zero is refused (std::bad_alloc) and the
// rest go through again. `g_seen` counts the allocations made while a
// countdown runs, so a test can count an attempt's allocations first and
// then refuse each in turn. Include in exactly one source file of the
// binary (it defines the allocator).
#pragma once

#include <cstdlib>
#include <new>

#include "tests/support/replaced_allocation.hpp"

namespace {

thread_local long long g_countdown = -1;
thread_local long long g_seen = 0;

}  // namespace

void* replaced_allocate(std::size_t size) {
    if (g_countdown >= 0) {
        ++g_seen;
        if (g_countdown-- == 0) throw std::bad_alloc();
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    return p;
}

#include <limits>
#include <optional>
#include <utility>

namespace {

// One run of `attempt` with its allocations counted and none refused, then
// one run per allocation with that one refused. `each(k, outcome)` sees
// every refused run: the attempt's result, or nullopt where the refusal
// escaped as std::bad_alloc. Returns the counted run's result and count.
template <class Attempt>
struct CountedAttempt {
    decltype(std::declval<Attempt&>()()) reference;
    long long allocations;
};

template <class Attempt, class Each>
CountedAttempt<Attempt> refuse_each_allocation(Attempt attempt, Each each) {
    g_seen = 0;
    g_countdown = std::numeric_limits<long long>::max();
    auto reference = attempt();
    g_countdown = -1;
    const long long total = g_seen;
    for (long long k = 0; k < total; ++k) {
        std::optional<decltype(attempt())> outcome;
        g_countdown = k;
        try {
            outcome.emplace(attempt());
        } catch (const std::bad_alloc&) {}
        g_countdown = -1;
        each(k, outcome);
    }
    return {std::move(reference), total};
}

}  // namespace
