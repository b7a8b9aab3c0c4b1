// Replaces the whole global operator new/delete family of a test binary, so
// that a test can have the allocator refuse what it chooses.  Every form of
// operator new goes through `replaced_allocate`, which the including file
// defines (return memory from std::malloc, or throw std::bad_alloc); the
// nothrow forms turn the throw into a null pointer, and every release is a
// std::free.  Include in exactly one source file of the binary.
#pragma once

#include <cstdlib>
#include <new>

void* replaced_allocate(std::size_t size);

void* operator new(std::size_t size) { return replaced_allocate(size); }
void* operator new[](std::size_t size) { return replaced_allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return replaced_allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return replaced_allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
