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
