// The vocabulary the recursion program shares with its builder: the key
// that identifies a current (its state, support, momentum, helicity,
// flows, coupling orders and source binding), the momentum terms it is made
// of and the compact parent lists of a contribution. The program's records
// hold these values; the builder (core/recurrence/construct) makes them.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta::recurrence {

// Keys, programs and digests hold a strategy as its stored code: these are
// the codes of corvesta::RecurrenceStrategy, which decodes them.
inline constexpr std::uint32_t kTopologyReplay = std::to_underlying(RecurrenceStrategy::TopologyReplay);
inline constexpr std::uint32_t kAllFlowUnion = std::to_underlying(RecurrenceStrategy::AllFlowUnion);
inline constexpr std::uint32_t kContractedColorUnion = std::to_underlying(RecurrenceStrategy::ContractedColorUnion);

struct MomentumTerm {
    std::uint32_t source_slot = 0;
    std::int32_t coefficient = 0;
    friend auto operator<=>(const MomentumTerm&, const MomentumTerm&) = default;
};

// Which helicity assignment a current belongs to: the (source slot, local
// source-state index) pairs of its sources, ascending, and its value (the
// spin state of a source, the transition's result helicity otherwise).
struct RecurrenceHelicityIdentity {
    std::uint32_t strategy = 0;
    std::int32_t value = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ancestry;
    friend auto operator<=>(const RecurrenceHelicityIdentity&, const RecurrenceHelicityIdentity&) = default;
};

// One concrete choice of an all-flow-union source current: the process
// source state a resolved helicity may pick for the current's slot, with the
// source template and crossing phase it then brings.
struct RuntimeSourceVariant {
    ExactComplexRational crossing_factor;  // never zero
    std::uint32_t process_source_state = 0;  // local source-state index within its leg
    std::int32_t public_helicity = 0;        // the public helicity of that state
    std::uint32_t runtime_helicity_variant_id = 0;
    std::uint32_t source_template_id = 0;
    std::uint32_t source_state_template_id = 0;     // the source template's canonical state
    std::uint32_t effective_state_template_id = 0;  // the crossed state the process state produces
    std::int32_t spin_class = 0;                    // the crossed spin state
    friend auto operator<=>(const RuntimeSourceVariant&, const RuntimeSourceVariant&) = default;
};

// What a source key binds to. Kind 0 (none) is every stage result's; kind 1
// (fixed) names one source template, for the topology-replay and
// contracted-colour strategies; kind 2 (runtime dispatch) is an all-flow-union
// source: its dispatch domain is the certifying runtime-helicity contract,
// `source_template_ids` the distinct templates of its variants (ascending),
// and `variants` its concrete choices (strictly ascending process source
// state, distinct runtime-helicity variant IDs).
// RecurrenceSourceBinding::kind, as keys and digests store it.
inline constexpr std::uint32_t kSourceBindingNone = 0;
inline constexpr std::uint32_t kSourceBindingFixedTemplate = 1;
inline constexpr std::uint32_t kSourceBindingRuntimeDispatch = 2;
struct RecurrenceSourceBinding {
    RecurrenceSourceBinding() = default;
    // Kinds 0 and 1: {0, 0} or {1, source template}.
    RecurrenceSourceBinding(std::uint32_t binding_kind, std::uint32_t fixed_source_template)
        : kind(binding_kind), source_template(fixed_source_template) {}

    std::uint32_t kind = 0;  // 0 none, 1 fixed source template, 2 runtime dispatch
    std::uint32_t source_template = 0;  // kind 1
    std::uint32_t dispatch_domain = 0;  // kind 2: the runtime-helicity contract ID
    std::vector<std::uint32_t> source_template_ids;  // kind 2
    std::vector<RuntimeSourceVariant> variants;      // kind 2
    friend auto operator<=>(const RecurrenceSourceBinding&, const RecurrenceSourceBinding&) = default;
};

struct PropagatorBinding {
    std::uint32_t propagator_template = 0;
    std::uint8_t applies = 0;
    friend auto operator<=>(const PropagatorBinding&, const PropagatorBinding&) = default;
};

struct RecurrenceKey {
    Sha256Digest catalog_block{};
    std::uint8_t non_source = 0;
    std::uint32_t current_state = 0;
    std::uint32_t color_state = 0;
    std::vector<std::uint32_t> support;  // ascending source slots
    std::vector<MomentumTerm> momentum;  // by source slot
    RecurrenceHelicityIdentity helicity;
    std::vector<std::uint32_t> flavour_flow;  // i32 flavour ids as their u32 bits
    std::uint32_t quantum_flow = 0;
    std::vector<std::uint32_t> coupling_orders;  // one per catalogue coupling-order name
    RecurrenceSourceBinding binding;
    std::optional<PropagatorBinding> propagator;

    // The same key with another dynamic colour state.
    [[nodiscard]] RecurrenceKey rebuild_with_component(std::uint32_t color_state_id) const {
        RecurrenceKey key = *this;
        key.color_state = color_state_id;
        return key;
    }
    friend auto operator<=>(const RecurrenceKey&, const RecurrenceKey&) = default;
};

// Whether the keys are equal but for their colour states (what rebuilding
// both with one component would compare), without the copies.
[[nodiscard]] inline bool equal_except_component(const RecurrenceKey& a, const RecurrenceKey& b) {
    return a.catalog_block == b.catalog_block && a.non_source == b.non_source && a.current_state == b.current_state &&
           a.support == b.support && a.momentum == b.momentum && a.helicity == b.helicity &&
           a.flavour_flow == b.flavour_flow && a.quantum_flow == b.quantum_flow &&
           a.coupling_orders == b.coupling_orders && a.binding == b.binding && a.propagator == b.propagator;
}

// An optional value kept on the heap: a pointer's width in a row that
// mostly has none. A source factor is the one exact value of a current, and
// only the handful of source currents among a big build's millions carry
// one; held in place it was a fifth of every current's bytes (the builder's
// reflection proofs and three-line traversals are rarer still). It reads
// like a std::optional; a copy copies the value.
template <class T>
class BoxedOptional {
public:
    BoxedOptional() = default;
    BoxedOptional(std::nullopt_t) {}
    BoxedOptional(const T& value) : value_(std::make_unique<T>(value)) {}
    BoxedOptional(const std::optional<T>& value) : value_(value ? std::make_unique<T>(*value) : nullptr) {}
    BoxedOptional(T&& value) : value_(std::make_unique<T>(std::move(value))) {}
    BoxedOptional(std::optional<T>&& value) : value_(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}
    BoxedOptional(const BoxedOptional& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    BoxedOptional(BoxedOptional&&) noexcept = default;
    BoxedOptional& operator=(const BoxedOptional& other) {
        if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }
    BoxedOptional& operator=(BoxedOptional&&) noexcept = default;

    [[nodiscard]] bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return value_ != nullptr; }
    [[nodiscard]] const T& operator*() const { return *value_; }
    [[nodiscard]] T& operator*() { return *value_; }
    [[nodiscard]] const T* operator->() const { return value_.get(); }
    [[nodiscard]] T* operator->() { return value_.get(); }
    // The value, or null when there is none.
    [[nodiscard]] const T* get() const noexcept { return value_.get(); }
    [[nodiscard]] T value_or(const T& fallback) const { return value_ ? *value_ : fallback; }
    void reset() noexcept { value_.reset(); }

    friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
        return a.value_ && b.value_ ? *a.value_ == *b.value_ : a.value_ == b.value_;
    }
    friend bool operator==(const BoxedOptional& a, const std::optional<T>& b) {
        return a.value_ && b ? *a.value_ == *b : !a.value_ && !b;
    }

private:
    std::unique_ptr<T> value_;
};

// The one or two 32-bit values a contribution keeps per parent (current
// IDs, their states, their momentum forms), held in place: a heap vector per
// field per contribution was most of a large program's bytes. A value past
// the second is not stored but remembered, so that validation refuses the
// list rather than lose it.
class ParentIds {
public:
    static constexpr std::size_t kCapacity = 2;

    ParentIds() = default;
    ParentIds(std::initializer_list<std::uint32_t> values) { assign(values.begin(), values.end()); }
    explicit ParentIds(std::span<const std::uint32_t> values) { assign(values.begin(), values.end()); }

    template <class Iterator>
    void assign(Iterator first, Iterator last) {
        clear();
        for (; first != last; ++first) push_back(*first);
    }
    void push_back(std::uint32_t value) {
        if (size_ < kCapacity) values_[size_++] = value;
        else overflowed_ = true;
    }
    void clear() {
        size_ = 0;
        overflowed_ = false;
    }

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    // More values were given than the list holds.
    [[nodiscard]] bool overflowed() const { return overflowed_; }
    [[nodiscard]] const std::uint32_t* data() const { return values_.data(); }
    [[nodiscard]] std::uint32_t* data() { return values_.data(); }
    [[nodiscard]] const std::uint32_t* begin() const { return values_.data(); }
    [[nodiscard]] const std::uint32_t* end() const { return values_.data() + size_; }
    [[nodiscard]] std::uint32_t* begin() { return values_.data(); }
    [[nodiscard]] std::uint32_t* end() { return values_.data() + size_; }
    [[nodiscard]] std::uint32_t operator[](std::size_t i) const { return values_[i]; }
    [[nodiscard]] std::uint32_t& operator[](std::size_t i) { return values_[i]; }

    friend bool operator==(const ParentIds& a, const ParentIds& b) {
        return a.overflowed_ == b.overflowed_ && std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const ParentIds& a, std::span<const std::uint32_t> b) {
        return !a.overflowed_ && std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend std::strong_ordering operator<=>(const ParentIds& a, const ParentIds& b) {
        const auto order = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
        return order != 0 ? order : a.overflowed_ <=> b.overflowed_;
    }

private:
    std::array<std::uint32_t, kCapacity> values_{};
    std::uint8_t size_ = 0;
    bool overflowed_ = false;
};

}  // namespace corvesta::recurrence
