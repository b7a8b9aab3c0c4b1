/*
 * Registers and looks up host functions by name; a refused argument count returns before the map
 * changes.
 */
#include "jit/defuns.hpp"

namespace corvesta::jit {

Status Defuns::add_func(std::string_view name, std::uintptr_t address, int num_args) {
    if (num_args != 1 && num_args != 2) return fail_invalid_argument("only unary and binary functions are supported");
    Func f;
    f.kind = num_args == 1 ? FuncKind::Real1 : FuncKind::Real2;
    f.entry = address;
    insert(std::string(name), f);
    return {};
}

// The result points into the map, so registering the name again changes the record behind it.
const Func* Defuns::find(std::string_view name) const {
    const auto it = funcs_.find(name);
    return it == funcs_.end() ? nullptr : &it->second;
}

}  // namespace corvesta::jit
