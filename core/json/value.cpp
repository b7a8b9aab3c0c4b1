/*
 * Keeps JSON objects as a flat member list with a flag saying whether the keys are strictly
 * ascending, and gives values their comparison, number conversion and fault wording. Appending
 * clears the flag as soon as a key breaks the order; sorting, or handing the list over, sets it
 * again. Lookup chooses binary or backward linear search by that flag, so a flag that is wrongly
 * true would make it miss members.
 */
#include "core/json/value.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/json/deserializer.hpp"

namespace corvesta::json {

std::size_t Object::size() const noexcept { return members_.size(); }
bool Object::empty() const noexcept { return members_.empty(); }

const Value* Object::find(std::string_view key) const noexcept {
    if (sorted_) {
        auto it = std::lower_bound(members_.begin(), members_.end(), key,
                                   [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
        if (it != members_.end() && it->key == key) return &it->value;
        return nullptr;
    }
    // Document order may hold a key more than once: the last occurrence is
    // the one a last-wins reading would keep.
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

Value* Object::find(std::string_view key) noexcept {
    return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

void Object::insert_or_assign(std::string key, Value value) {
    // Binary search needs ascending keys, so an object in document order is rearranged first,
    // which also drops the earlier occurrences of repeated keys.
    if (!sorted_) sort_keep_last();
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, const std::string& k) { return m.key < k; });
    if (it != members_.end() && it->key == key) {
        it->value = std::move(value);
        return;
    }
    members_.insert(it, Member{std::move(key), std::move(value)});
}

void Object::push_back(std::string key, Value value) {
    // The comparison is strict: after a, c both b and a second c clear the flag. The test has to
    // come before the next line moves key away.
    if (sorted_ && !members_.empty() && !(members_.back().key < key)) sorted_ = false;
    members_.push_back(Member{std::move(key), std::move(value)});
}

Value& Object::append(std::string key) {
    if (sorted_ && !members_.empty() && !(members_.back().key < key)) sorted_ = false;
    members_.push_back(Member{std::move(key), Value()});
    // The reference points into the vector, so a later append or insertion that reallocates
    // invalidates it; fill it before adding more.
    return members_.back().value;
}

bool Object::erase(std::string_view key) {
    const auto old = members_.size();
    // Removal keeps the relative order, so a true flag stays true; a cleared one stays cleared
    // even if the remaining keys happen to ascend.
    std::erase_if(members_, [&](const Member& m) { return m.key == key; });
    return members_.size() != old;
}

void Object::pop_back() noexcept {
    if (!members_.empty()) members_.pop_back();
}

std::vector<Member> Object::release_members() noexcept {
    std::vector<Member> members = std::move(members_);
    members_.clear();
    sorted_ = true;
    return members;
}

void Object::sort_keep_last() {
    if (sorted_) return;
    const auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
    if (members_.size() <= 16) {
        // Small objects (nearly all of them): a stable insertion sort in place.
        for (std::size_t i = 1; i < members_.size(); ++i) {
            if (!less(members_[i], members_[i - 1])) continue;
            Member m = std::move(members_[i]);
            std::size_t j = i;
            // Strict less stops the shift at an equal key, so repeated keys keep their order,
            // which the pass below relies on.
            for (; j > 0 && less(m, members_[j - 1]); --j) members_[j] = std::move(members_[j - 1]);
            members_[j] = std::move(m);
        }
    } else {
        std::stable_sort(members_.begin(), members_.end(), less);
    }
    // Within each run of equal keys the stable sort kept document order, so
    // the run's last member is the last occurrence; keep that one.
    std::size_t out = 0;
    // Keys a, a, b: index 0 is skipped, index 1 moves to slot 0, index 2 to slot 1, and resize
    // cuts the list to 2. The out != i test avoids moving a member onto itself.
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i + 1 < members_.size() && members_[i + 1].key == members_[i].key) continue;
        if (out != i) members_[out] = std::move(members_[i]);
        ++out;
    }
    members_.resize(out);
    sorted_ = true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value::Value(std::int64_t i) noexcept {
    if (i < 0) data_ = i;
    else data_ = static_cast<std::uint64_t>(i);
}

bool Value::is_number() const noexcept {
    const ValueKind k = kind();
    return k == ValueKind::U64 || k == ValueKind::I64 || k == ValueKind::F64;
}

bool Value::to_f64(double& out) const noexcept {
    // On false, out is left untouched. Above 2^53 not every integer has a binary64 form:
    // 9007199254740993 becomes 9007199254740992.
    if (const auto* u = as_u64()) out = static_cast<double>(*u);
    else if (const auto* i = as_i64()) out = static_cast<double>(*i);
    else if (const auto* f = as_f64()) out = *f;
    else return false;
    return true;
}

bool operator==(const Value& a, const Value& b) {
    // Integer 1 and 1.0 already differ here. Past this test both variants hold the same
    // alternative, and nested values come back through this operator.
    if (a.kind() != b.kind()) return false;
    if (a.kind() == ValueKind::F64)
        return std::bit_cast<std::uint64_t>(*a.as_f64()) == std::bit_cast<std::uint64_t>(*b.as_f64());
    return a.data_ == b.data_;
}

Value object_of(std::initializer_list<std::pair<std::string_view, Value>> members) {
    Object o;
    for (const auto& [k, v] : members) o.insert_or_assign(std::string(k), v);
    return Value(std::move(o));
}

std::string describe_value(const Value& v, FloatStyle style) {
    switch (v.kind()) {
        case ValueKind::Null: return "null";
        case ValueKind::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
        case ValueKind::U64: return Number{Number::Kind::U64, *v.as_u64(), 0, 0.0}.describe();
        case ValueKind::I64: return Number{Number::Kind::I64, 0, *v.as_i64(), 0.0}.describe();
        case ValueKind::F64: return Number{Number::Kind::F64, 0, 0, *v.as_f64()}.describe(style);
        case ValueKind::String: return errors::describe_string(*v.as_string());
        case ValueKind::Array: return "sequence";
        case ValueKind::Object: return "map";
    }
    return "null";
}

}  // namespace corvesta::json
