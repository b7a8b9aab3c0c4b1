// The one file that defines the module's NumPy API table.
#define CORVESTA_NUMPY_API_OWNER
#include "python/numpy_api.hpp"

#include <atomic>

namespace corvesta::python {
namespace {
std::atomic<bool> numpy_api_loaded{false};
}  // namespace

bool ensure_numpy_api() {
    if (numpy_api_loaded.load(std::memory_order_acquire)) return true;
    // Two first calls can overlap (the import lets other threads run); each
    // stores the same table pointer while holding the interpreter lock.
    if (_import_array() < 0) return false;
    numpy_api_loaded.store(true, std::memory_order_release);
    return true;
}

}  // namespace corvesta::python
