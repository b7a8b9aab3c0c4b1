// The constant table of a program: binary64 values addressed by index from
// constant nodes and LoadConst instructions. Values are looked up by numeric
// comparison, so -0.0 shares the entry of an earlier +0.0 and every NaN gets
// an entry of its own.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace corvesta::jit {

class ConstantTable {
public:
    // The index of an entry equal to v, appending v when there is none.
    // Programs carry hundreds of thousands of constants, so the look-up is
    // hashed: numerically equal non-NaN values have equal bits once the two
    // zeros are made one.
    [[nodiscard]] std::uint32_t intern(double v) {
        if (std::isnan(v)) return append(v);
        const auto [it, inserted] = index_.try_emplace(key(v), static_cast<std::uint32_t>(values_.size()));
        if (inserted) values_.push_back(v);
        return it->second;
    }
    [[nodiscard]] const std::vector<double>& values() const noexcept { return values_; }

private:
    static std::uint64_t key(double v) noexcept { return std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v); }
    std::uint32_t append(double v) {
        values_.push_back(v);
        return static_cast<std::uint32_t>(values_.size() - 1);
    }

    std::vector<double> values_;
    std::unordered_map<std::uint64_t, std::uint32_t> index_;
};

}  // namespace corvesta::jit
