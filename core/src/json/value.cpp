/*
 * Values are a tagged variant: kind() maps the alternative index to Kind, and the typed accessors
 * return nothing or null when the kind does not match. Objects are sequences of Member that may
 * hold the same key more than once. find and written_members treat the last occurrence of a key as
 * the live one, and set collapses a key to a single member. Equality compares objects by their
 * written members, so member order and shadowed duplicates do not affect it.
 */
#include <algorithm>
#include <string>

#include "ambrix_core/json/sink.hpp"
#include "ambrix_core/json/value.hpp"

namespace ambrix_core::json {

std::string Error::to_string() const {
    if (!has_position()) return message;
    return message + " at line " + std::to_string(pos.line) + " column " +
           std::to_string(pos.column);
}

Kind Value::kind() const {
    // Indices 2 and 3 both report integer, one for each 64-bit integer alternative. These cases
    // must stay in step with the variant's alternative order, and any index past 6 is taken as
    // object.
    switch (data_.index()) {
        case 0:
            return Kind::null;
        case 1:
            return Kind::boolean;
        case 2:
        case 3:
            return Kind::integer;
        case 4:
            return Kind::floating;
        case 5:
            return Kind::string;
        case 6:
            return Kind::array;
        default:
            return Kind::object;
    }
}

std::optional<bool> Value::as_bool() const {
    if (const bool* b = std::get_if<bool>(&data_)) return *b;
    return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
    if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
        // An unsigned value converts only when it fits: 5 gives 5, while 2^63 gives nothing.
        if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
}

std::optional<double> Value::as_f64() const {
    if (const auto* d = std::get_if<double>(&data_)) return *d;
    // Integers widen to double, so an unsigned value above 2^53 may come back rounded.
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
    return std::nullopt;
}

const std::string* Value::as_string() const {
    return std::get_if<std::string>(&data_);
}
const Array* Value::as_array() const {
    return std::get_if<Array>(&data_);
}
Array* Value::as_array() {
    return std::get_if<Array>(&data_);
}
const Object* Value::as_object() const {
    return std::get_if<Object>(&data_);
}
Object* Value::as_object() {
    return std::get_if<Object>(&data_);
}

const Value* Value::find(std::string_view key) const {
    const Object* o = as_object();
    if (o == nullptr) return nullptr;
    // Scanning from the back makes the last member with the key win, which is the same member
    // written_members keeps.
    for (auto it = o->rbegin(); it != o->rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

Value* Value::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

void Value::set(std::string key, Value value) {
    Object* o = as_object();
    // On a non-object value, set does nothing.
    if (o == nullptr) return;
    auto first = std::find_if(o->begin(), o->end(), [&](const Member& m) { return m.key == key; });
    if (first == o->end()) {
        o->push_back(Member{std::move(key), std::move(value), {}});
        return;
    }
    // The key keeps the position of its first occurrence and later duplicates are dropped. With
    // keys a, b, a, setting a updates the first a and removes the third member.
    first->value = std::move(value);
    o->erase(std::remove_if(first + 1, o->end(), [&](const Member& m) { return m.key == key; }),
             o->end());
}

bool Value::erase(std::string_view key) {
    Object* o = as_object();
    if (o == nullptr) return false;
    auto end = std::remove_if(o->begin(), o->end(), [&](const Member& m) { return m.key == key; });
    bool removed = end != o->end();
    o->erase(end, o->end());
    return removed;
}

namespace detail {

std::vector<const Member*> written_members(const Object& object) {
    std::vector<const Member*> all;
    all.reserve(object.size());
    for (const Member& m : object) all.push_back(&m);
    // A stable sort keeps equal keys in insertion order, so the last entry of each run is the
    // latest. Members b=1, a=2, b=3 sort to a=2, b=1, b=3 and come out as a=2, b=3.
    std::stable_sort(all.begin(), all.end(),
                     [](const Member* a, const Member* b) { return a->key < b->key; });
    std::vector<const Member*> out;
    out.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i + 1 < all.size() && all[i + 1]->key == all[i]->key) continue;
        out.push_back(all[i]);
    }
    return out;
}

}  // namespace detail

bool operator==(const Value& a, const Value& b) {
    const Object* oa = a.as_object();
    const Object* ob = b.as_object();
    // Anything other than two objects compares the variants directly, so an unsigned 5 and a
    // signed 5 differ because they hold different alternatives.
    if (oa == nullptr || ob == nullptr) return a.data_ == b.data_;
    std::vector<const Member*> ma = detail::written_members(*oa);
    std::vector<const Member*> mb = detail::written_members(*ob);
    // Sizes are compared after duplicates collapse, so an object with keys a, a can equal one with
    // a single a.
    if (ma.size() != mb.size()) return false;
    for (std::size_t i = 0; i < ma.size(); ++i) {
        if (ma[i]->key != mb[i]->key || !(ma[i]->value == mb[i]->value)) return false;
    }
    return true;
}

}  // namespace ambrix_core::json
