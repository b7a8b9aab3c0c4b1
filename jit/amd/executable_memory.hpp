// The x86-64 back end's names for the shared executable memory
// (jit/executable_memory.hpp).
#pragma once

#include "jit/executable_memory.hpp"

namespace corvesta::jit::amd {

using jit::ExecutableMemory;
using jit::free_huge_pages;
using jit::huge_page_size;
using jit::huge_page_size_from_meminfo;
using jit::huge_page_warning;

}  // namespace corvesta::jit::amd
