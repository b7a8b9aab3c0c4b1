// The JSON members of an exact factor: its four decimal texts under their
// own keys, in this order. Every document that holds exact factors reads
// them through a record type of its own, derived from ExactFactorDecimals,
// since the record's name is part of its readers' messages.
#pragma once

#include <concepts>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta {

template <std::derived_from<ExactFactorDecimals> R>
[[nodiscard]] std::vector<json::Field<R>> exact_factor_json_fields() {
    using D = ExactFactorDecimals;
    return {json::required<R, std::string>("real_numerator", &D::real_numerator),
            json::required<R, std::string>("real_denominator", &D::real_denominator),
            json::required<R, std::string>("imag_numerator", &D::imag_numerator),
            json::required<R, std::string>("imag_denominator", &D::imag_denominator)};
}

}  // namespace corvesta
