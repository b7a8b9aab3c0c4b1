// The constant table of a program: binary64 values addressed by index from
// constant nodes and LoadConst instructions. Values are looked up by numeric
// comparison, so -0.0 shares the entry of an earlier +0.0 and every NaN gets
// an entry of its own.
#pragma once

#include <cstdint>
#include <vector>

namespace corvesta::jit {

class ConstantTable {
public:
    // The index of an entry equal to v, appending v when there is none.
    [[nodiscard]] std::uint32_t intern(double v) {
        for (std::size_t i = 0; i < values_.size(); ++i)
            if (!(values_[i] < v) && !(values_[i] > v) && v == v && values_[i] == values_[i])
                return static_cast<std::uint32_t>(i);
        values_.push_back(v);
        return static_cast<std::uint32_t>(values_.size() - 1);
    }
    [[nodiscard]] const std::vector<double>& values() const noexcept { return values_; }

private:
    std::vector<double> values_;
};

}  // namespace corvesta::jit
