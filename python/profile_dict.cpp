#include "python/profile_dict.hpp"

#include "python/fixed_key_dict.hpp"

namespace corvesta::python {

PyRef build_profile_dict(const engine::ProfileReport& report, std::uint64_t points) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return {};
    const auto set = [&](const char* key, PyRef value) { return set_item(dict.get(), key, std::move(value)); };
    if (!set("points", to_python(points))) return {};
    // The report's field list is the one table of the keys and their order.
#define CORVESTA_PROFILE_DICT_ENTRY(name, rule) \
    if (!set(#name, to_python(report.name))) return {};
    CORVESTA_PROFILE_REPORT_FIELDS(CORVESTA_PROFILE_DICT_ENTRY)
#undef CORVESTA_PROFILE_DICT_ENTRY
    return dict;
}

}  // namespace corvesta::python
