/*
 * Converts between described C++ types and JSON along three parallel paths, each picking a branch
 * per type at compile time through `if constexpr`. `read` fills a value from a parsed `Value`
 * tree, `write` emits tokens into a sink `S`, and `debug_into` appends Rust-like text to a string.
 * Described types are driven by their `descriptor<T>`. Its `kind` picks the record, tagged-union
 * or enumeration helpers, and its `fields`, `alts` or `members` tuples are walked with
 * `for_each_index`. The public templates at the end run `read` on a value-initialised `T`, or
 * `write` into a fresh `TextSink` or `ValueSink`, and return either its result or the first error.
 */
#pragma once

// Template machinery behind codec.hpp.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ambrix_core/json/describe.hpp"
#include "ambrix_core/json/error.hpp"
#include "ambrix_core/json/sink.hpp"
#include "ambrix_core/json/value.hpp"
#include "ambrix_core/text.hpp"

namespace ambrix_core::json::detail {

using Result = std::expected<void, Error>;

// ---------------------------------------------------------------- error texts

Error invalid_type(const Value& got, std::string_view expected);
Error invalid_integer(const Value& got, std::string_view expected);
Error missing_field(std::string_view key, Pos pos);
Error duplicate_field(std::string_view key, Pos pos);
// `expected` is the list of accepted names. `read_tagged` and `read_string_enum` build it from the
// descriptor.
Error unknown_variant(std::string_view got, std::span<const std::string_view> expected, Pos pos);
Error unknown_number(std::string_view type, std::uint64_t number, Pos pos);
Error expected_value(const Value& got);
Error unknown_enum_value(std::string_view type, std::uint64_t number);
Error invalid_utf8_path();
// Gives a codec's error the value's position when it has none of its own.
Error with_position(Error e, const Value& at);

// ---------------------------------------------------------------- traits

template <class T>
struct is_optional : std::false_type {};
// Only the exact standard templates match these traits. A type merely derived from one of them
// falls through to the `Described` check in `read`, `write` and `debug_into`.
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
// Only maps keyed by `std::string` count as JSON objects; a map with any other key type reaches
// the `static_assert` unless it is described.
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

// Excludes `bool` (which has its own branch) and `char`, `wchar_t`, `char8_t`, `char16_t` and
// `char32_t`. `signed char` and `unsigned char` still count as integers and read as "i8" and "u8".
template <class T>
inline constexpr bool is_integer_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

// Template deduction binds a type derived from `std::variant` to its variant base, so `index()`,
// `std::get` and `variant_size_v` work for tagged unions that inherit from a variant.
template <class... A>
std::variant<A...>& variant_base(std::variant<A...>& v) {
    return v;
}
template <class... A>
const std::variant<A...>& variant_base(const std::variant<A...>& v) {
    return v;
}

// Names the integer's range for error texts from its size and signedness, for example
// `std::uint16_t` gives "u16" and `long long` gives "i64".
template <class T>
constexpr std::string_view int_name() {
    constexpr std::size_t bits = sizeof(T) * 8;
    if constexpr (std::is_unsigned_v<T>) {
        if constexpr (bits == 8) return "u8";
        if constexpr (bits == 16) return "u16";
        if constexpr (bits == 32) return "u32";
        if constexpr (bits == 64) return "u64";
    } else {
        if constexpr (bits == 8) return "i8";
        if constexpr (bits == 16) return "i16";
        if constexpr (bits == 32) return "i32";
        if constexpr (bits == 64) return "i64";
    }
}

// Reads the static `kind` of the descriptor's type, so every dispatch on it is resolved at compile
// time.
template <class T>
constexpr DescKind kind_of() {
    return std::remove_cvref_t<decltype(descriptor<T>)>::kind;
}

// Calls `f` with `integral_constant<0>` through `integral_constant<N-1>`, left to right by the
// comma fold. The lambda can therefore use the index as a constant for `std::get` on tuples whose
// elements have different types.
template <std::size_t N, class F>
constexpr void for_each_index(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<std::size_t, I>{}), ...);
    }
    (std::make_index_sequence<N>{});
}

// A custom codec may print its own debug text; without one, `debug_field_value` prints the compact
// JSON from the codec's `to_json`.
template <class Codec, class M>
concept CodecHasDebug = requires(std::string& out, const M& m) {
    Codec::debug(out, m);
};

// Matches the primary key or one of the first `alias_count` aliases. For example, with
// `alias_count` 1, a second alias slot is never consulted.
template <class Owner, class M, class C>
constexpr bool key_matches(const Field<Owner, M, C>& f, std::string_view key) {
    if (f.key == key) return true;
    for (std::size_t i = 0; i < f.opt.alias_count; ++i) {
        if (f.opt.aliases[i] == key) return true;
    }
    return false;
}

// ---------------------------------------------------------------- reading

template <class T>
Result read(const Value& v, T& out);

// Walks the object's members in text order and gives each to the first field whose key or alias
// matches. Keys that match no field are skipped without error. A second pass then handles the
// fields never seen. `skip_tag` leaves the union's "t" out of field matching, and `object_end` is
// where missing-field errors point.
template <class Desc, class T>
Result read_fields(const Desc& desc, const Object& members, Pos object_end, bool skip_tag, T& out) {
    constexpr std::size_t N = std::tuple_size_v<decltype(desc.fields)>;
    // One flag per field index, all false at first. A key and an alias of the same field share a
    // flag, so together they count as a duplicate.
    std::array<bool, N> seen{};
    for (const Member& m : members) {
        if (skip_tag && m.key == "t") continue;
        Result r;
        bool matched = false;
        for_each_index<N>([&](auto ic) {
            constexpr std::size_t I = decltype(ic)::value;
            const auto& f = std::get<I>(desc.fields);
            // Once a field has claimed the member, later fields ignore it, so where two fields
            // share a key or alias, the earlier-declared field wins.
            if (matched || !key_matches(f, m.key)) return;
            matched = true;
            // For example, `{"name":1,"nm":2}`, where "nm" is an alias of "name", fails at the end
            // of the second key and names the primary key "name".
            if (seen[I]) {
                r = std::unexpected(duplicate_field(f.key, m.key_end));
                return;
            }
            seen[I] = true;
            using F = std::remove_cvref_t<decltype(f)>;
            using M = typename F::member_type;
            using C = typename F::codec_type;
            // Without a codec the member is read in place by recursion. A custom codec instead
            // builds a whole `M` that replaces the member, and its error gets this value's
            // position only when it has none.
            if constexpr (std::is_same_v<C, NoCodec>) {
                r = read(m.value, out.*(f.member));
            } else {
                std::expected<M, Error> decoded = C::from_json(m.value);
                if (decoded)
                    out.*(f.member) = std::move(*decoded);
                else
                    r = std::unexpected(with_position(std::move(decoded.error()), m.value));
            }
        });
        // The first failing member ends the read; `out` may already hold the members read before
        // it.
        if (!r) return r;
    }
    // Checks the unseen fields in declaration order, so the first missing required field is the
    // one reported.
    Result r;
    for_each_index<N>([&](auto ic) {
        constexpr std::size_t I = decltype(ic)::value;
        if (!r || seen[I]) return;
        const auto& f = std::get<I>(desc.fields);
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        // `out` arrives value-initialised from `from_value` or `read_tagged`, so a defaulted field
        // keeps that value, including any default member initialiser.
        if (f.opt.defaulted || desc.default_all) return;  // keeps the default-constructed value
        // An absent optional field reads like an explicit null, even without `defaulted`.
        if constexpr (is_optional<M>::value) {
            out.*(f.member) = std::nullopt;
        } else {
            r = std::unexpected(missing_field(f.key, object_end));
        }
    });
    return r;
}

// A record must be a JSON object; anything else fails with "struct {Name}" as the expected type.
template <class T>
Result read_record(const Value& v, T& out) {
    constexpr const auto& desc = descriptor<T>;
    const Object* o = v.as_object();
    if (o == nullptr) return std::unexpected(invalid_type(v, "struct " + std::string(desc.name)));
    return read_fields(desc, *o, v.end(), false, out);
}

// Reads a flat object whose "t" member names the alternative and whose other members are that
// alternative's fields. "t" may appear anywhere among the members. The alternative is built and
// emplaced only when all of its fields read.
template <class U>
Result read_tagged(const Value& v, U& out) {
    constexpr const auto& desc = descriptor<U>;
    constexpr std::size_t N = std::tuple_size_v<decltype(desc.alts)>;
    const Object* o = v.as_object();
    if (o == nullptr) {
        return std::unexpected(invalid_type(v, "internally tagged enum " + std::string(desc.name)));
    }
    std::optional<std::size_t> chosen;
    for (const Member& m : *o) {
        if (m.key != "t") continue;
        // A second "t" is a duplicate even if it names the same alternative.
        if (chosen) return std::unexpected(duplicate_field("t", m.key_end));
        const std::string* tag = m.value.as_string();
        if (tag == nullptr) return std::unexpected(invalid_type(m.value, "variant identifier"));
        for_each_index<N>([&](auto ic) {
            constexpr std::size_t I = decltype(ic)::value;
            // Matches `wire` names exactly and case-sensitively; the first alternative with that
            // name wins.
            if (!chosen && std::get<I>(desc.alts).wire == *tag) chosen = I;
        });
        if (!chosen) {
            // Lists the accepted names in declaration order for the error text.
            std::array<std::string_view, N> names{};
            for_each_index<N>([&](auto ic) {
                constexpr std::size_t I = decltype(ic)::value;
                names[I] = std::get<I>(desc.alts).wire;
            });
            return std::unexpected(unknown_variant(*tag, names, m.value.end()));
        }
    }
    // An object without "t" fails at its end position.
    if (!chosen) return std::unexpected(missing_field("t", v.end()));
    Result r;
    for_each_index<N>([&](auto ic) {
        constexpr std::size_t I = decltype(ic)::value;
        if (I != *chosen) return;
        const auto& a = std::get<I>(desc.alts);
        using A = typename std::remove_cvref_t<decltype(a)>::type;
        // Unit alternatives and undescribed alternative types take no fields, so any other keys in
        // the object are ignored for them.
        A value{};
        if constexpr (Described<A>) {
            if (!a.is_unit) r = read_fields(descriptor<A>, *o, v.end(), true, value);
        }
        // On a field error nothing is emplaced, so `out` keeps its previous alternative.
        if (r) out.template emplace<I>(std::move(value));
    });
    return r;
}

// Reads the underlying integer with its range check, then searches the declared members. For a
// `uint8_t` enumeration, 300 fails as an invalid "u8", while an undeclared 7 fails with
// `unknown_number`.
template <class E>
Result read_numeric_enum(const Value& v, E& out) {
    constexpr const auto& desc = descriptor<E>;
    using U = std::underlying_type_t<E>;
    U number{};
    if (Result r = read(v, number); !r) return r;
    for (const auto& m : desc.members) {
        if (static_cast<U>(m.value) == number) {
            out = m.value;
            return {};
        }
    }
    return std::unexpected(unknown_number(desc.name, number, v.end()));
}

// Lists each member's wire name and its non-empty aliases. Sorting is done within each member's
// group only, so groups stay in declaration order. For example, a member "b" with alias "a"
// contributes "a", "b".
template <class E>
std::vector<std::string_view> string_enum_names() {
    constexpr const auto& desc = descriptor<E>;
    std::vector<std::string_view> names;
    for (const auto& m : desc.members) {
        std::size_t first = names.size();
        names.push_back(m.wire);
        for (std::string_view a : m.aliases) {
            if (!a.empty()) names.push_back(a);
        }
        std::sort(names.begin() + static_cast<std::ptrdiff_t>(first), names.end());
    }
    return names;
}

// Matches the wire name or a non-empty alias exactly and case-sensitively. Empty alias slots never
// match. A non-string value fails with `expected_value`.
template <class E>
Result read_string_enum(const Value& v, E& out) {
    constexpr const auto& desc = descriptor<E>;
    const std::string* s = v.as_string();
    if (s == nullptr) return std::unexpected(expected_value(v));
    for (const auto& m : desc.members) {
        bool hit = m.wire == *s;
        for (std::string_view a : m.aliases) hit = hit || (!a.empty() && a == *s);
        if (hit) {
            out = m.value;
            return {};
        }
    }
    std::vector<std::string_view> names = string_enum_names<E>();
    return std::unexpected(unknown_variant(*s, names, v.end()));
}

template <class T>
Result read(const Value& v, T& out) {
    // `Value` comes first so a generic member takes any JSON as it stands, and `bool` comes before
    // the integer test.
    if constexpr (std::is_same_v<T, Value>) {
        out = v;
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        if (auto b = v.as_bool()) {
            out = *b;
            return {};
        }
        return std::unexpected(invalid_type(v, "a boolean"));
    } else if constexpr (is_integer_v<T>) {
        // A number that is not an integer fails as a wrong type before any range check. For
        // `uint8_t`, 256 passes `is_integer` but exceeds 255 and fails as an invalid "u8".
        if (!v.is_integer()) return std::unexpected(invalid_type(v, int_name<T>()));
        if constexpr (std::is_unsigned_v<T>) {
            auto u = v.as_u64();
            if (!u || *u > std::numeric_limits<T>::max())
                return std::unexpected(invalid_integer(v, int_name<T>()));
            out = static_cast<T>(*u);
        } else {
            auto i = v.as_i64();
            // For `int8_t` the accepted range is -128 to 127, so -129 fails as an invalid "i8".
            if (!i || *i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max())
                return std::unexpected(invalid_integer(v, int_name<T>()));
            out = static_cast<T>(*i);
        }
        return {};
    } else if constexpr (std::is_floating_point_v<T>) {
        // A 4-byte floating type is named "f32" in the error, others "f64"; the stored value is
        // the `double` narrowed by `static_cast`.
        if (auto d = v.as_f64()) {
            out = static_cast<T>(*d);
            return {};
        }
        return std::unexpected(invalid_type(v, sizeof(T) == 4 ? "f32" : "f64"));
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (const std::string* s = v.as_string()) {
            out = *s;
            return {};
        }
        return std::unexpected(invalid_type(v, "a string"));
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        if (const std::string* s = v.as_string()) {
            out = *s;
            return {};
        }
        return std::unexpected(invalid_type(v, "path string"));
    } else if constexpr (is_optional<T>::value) {
        // JSON null empties the optional; any other value must read as the inner type.
        if (v.is_null()) {
            out = std::nullopt;
            return {};
        }
        typename T::value_type inner{};
        if (Result r = read(v, inner); !r) return r;
        out = std::move(inner);
        return {};
    } else if constexpr (is_vector<T>::value) {
        // Items are collected in a local vector and assigned only when all of them read, so `out`
        // is unchanged when any item fails.
        const Array* a = v.as_array();
        if (a == nullptr) return std::unexpected(invalid_type(v, "a sequence"));
        T items;
        items.reserve(a->size());
        for (const Value& item : *a) {
            typename T::value_type x{};
            if (Result r = read(item, x); !r) return r;
            items.push_back(std::move(x));
        }
        out = std::move(items);
        return {};
    } else if constexpr (is_string_map<T>::value) {
        const Object* o = v.as_object();
        if (o == nullptr) return std::unexpected(invalid_type(v, "a map"));
        // Later duplicate keys overwrite earlier ones through `insert_or_assign`, unlike record
        // fields, which report duplicates.
        T entries;
        for (const Member& m : *o) {
            typename T::mapped_type x{};
            if (Result r = read(m.value, x); !r) return r;
            entries.insert_or_assign(m.key, std::move(x));
        }
        out = std::move(entries);
        return {};
    } else if constexpr (Described<T>) {
        constexpr DescKind k = kind_of<T>();
        if constexpr (k == DescKind::record) return read_record(v, out);
        if constexpr (k == DescKind::tagged) return read_tagged(v, out);
        if constexpr (k == DescKind::numeric_enum) return read_numeric_enum(v, out);
        if constexpr (k == DescKind::string_enum) return read_string_enum(v, out);
    } else {
        // The condition depends on `T`, so it fires only when a type with no branch is actually
        // instantiated.
        static_assert(sizeof(T) == 0, "type has no JSON declaration");
    }
}

// ---------------------------------------------------------------- writing

template <class S, class T>
Result write(S& s, const T& v);

// Writes fields in declaration order. An empty optional without a codec is left out when its own
// policy is `omit`, or when it inherits and the record sets `omit_none`; otherwise it is written
// as null. A field with a custom codec always goes through `to_json`, even when empty.
template <class S, class Desc, class T>
Result write_fields(S& s, const Desc& desc, const T& value) {
    constexpr std::size_t N = std::tuple_size_v<decltype(desc.fields)>;
    Result r;
    for_each_index<N>([&](auto ic) {
        constexpr std::size_t I = decltype(ic)::value;
        if (!r) return;
        const auto& f = std::get<I>(desc.fields);
        using F = std::remove_cvref_t<decltype(f)>;
        using M = typename F::member_type;
        using C = typename F::codec_type;
        const M& m = value.*(f.member);
        if constexpr (is_optional<M>::value && std::is_same_v<C, NoCodec>) {
            if (!m) {
                bool omit = f.opt.none == NonePolicy::omit ||
                            (f.opt.none == NonePolicy::inherit && desc.omit_none);
                if (!omit) {
                    s.key(f.key);
                    s.null();
                }
                return;
            }
        }
        s.key(f.key);
        if constexpr (std::is_same_v<C, NoCodec>) {
            r = write(s, m);
        } else {
            // The codec's result is passed to the sink whole, as an already built `Value`.
            std::expected<Value, Error> encoded = C::to_json(m);
            if (encoded)
                s.value(*encoded);
            else
                r = std::unexpected(std::move(encoded.error()));
        }
    });
    return r;
}

// The `static_assert`s tie the `alts` tuple to the variant's alternatives in order, so exactly one
// index matches `base.index()`. The output is one flat object, `{"t": wire, ...fields}`, which is
// the shape `read_tagged` expects.
template <class S, class U>
Result write_tagged(S& s, const U& u) {
    constexpr const auto& desc = descriptor<U>;
    constexpr std::size_t N = std::tuple_size_v<decltype(desc.alts)>;
    const auto& base = variant_base(u);
    using Base = std::remove_cvref_t<decltype(base)>;
    static_assert(std::variant_size_v<Base> == N, "one alt per variant alternative");
    Result r;
    for_each_index<N>([&](auto ic) {
        constexpr std::size_t I = decltype(ic)::value;
        const auto& a = std::get<I>(desc.alts);
        using A = typename std::remove_cvref_t<decltype(a)>::type;
        static_assert(std::is_same_v<A, std::variant_alternative_t<I, Base>>,
                      "alts must follow the variant's alternatives in order");
        if (base.index() != I) return;
        s.begin_object();
        s.key("t");
        s.string(a.wire);
        if constexpr (Described<A>) {
            if (!a.is_unit) r = write_fields(s, descriptor<A>, std::get<I>(base));
        }
        s.end_object();
    });
    return r;
}

// On an error partway through, the sink is left with unclosed objects or arrays; the public
// wrappers discard it and return only the error.
template <class S, class T>
Result write(S& s, const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
        s.value(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        s.boolean(v);
    } else if constexpr (is_integer_v<T>) {
        // Every unsigned type is widened to `u64` and every signed type to `i64`.
        if constexpr (std::is_unsigned_v<T>)
            s.u64(v);
        else
            s.i64(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        s.f64(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        s.string(v);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        // The path's native bytes must be valid UTF-8. The enclosing field's key may already be in
        // the sink when this fails.
        if (!text::is_valid_utf8(v.native())) return std::unexpected(invalid_utf8_path());
        s.string(v.native());
    } else if constexpr (is_optional<T>::value) {
        if (!v) {
            s.null();
            return {};
        }
        return write(s, *v);
    } else if constexpr (is_vector<T>::value) {
        s.begin_array();
        for (const auto& item : v) {
            if (Result r = write(s, item); !r) return r;
        }
        s.end_array();
    } else if constexpr (is_string_map<T>::value) {
        s.begin_object();
        // `std::map` iteration writes keys in sorted order, not insertion order.
        for (const auto& [k, item] : v) {
            s.key(k);
            if (Result r = write(s, item); !r) return r;
        }
        s.end_object();
    } else if constexpr (Described<T>) {
        constexpr DescKind k = kind_of<T>();
        if constexpr (k == DescKind::record) {
            s.begin_object();
            if (Result r = write_fields(s, descriptor<T>, v); !r) return r;
            s.end_object();
        } else if constexpr (k == DescKind::tagged) {
            return write_tagged(s, v);
        } else if constexpr (k == DescKind::numeric_enum) {
            // Numeric enumerations are written as their number, not their name.
            s.u64(static_cast<std::underlying_type_t<T>>(v));
        } else {
            // A value matching no declared member fails with `unknown_enum_value`, which carries
            // its number.
            for (const auto& m : descriptor<T>.members) {
                if (m.value == v) {
                    s.string(m.wire);
                    return {};
                }
            }
            return std::unexpected(unknown_enum_value(
                descriptor<T>.name,
                static_cast<std::uint64_t>(static_cast<std::underlying_type_t<T>>(v))));
        }
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON declaration");
    }
    return {};
}

// ---------------------------------------------------------------- debug texts

template <class T>
void debug_into(std::string& out, const T& v);

// `debug_into` widens every integer to one of these two overloads according to its signedness.
void append_debug_integer(std::string& out, std::uint64_t v);
void append_debug_integer(std::string& out, std::int64_t v);

// `secret` is checked before any codec. An optional secret still shows whether it is set, as
// `Some(<redacted>)` or `None`. A codec without its own debug is shown as compact JSON, or
// "<invalid>" when its `to_json` fails.
template <class Field, class T>
void debug_field_value(std::string& out, const Field& f, const T& value) {
    using M = typename Field::member_type;
    using C = typename Field::codec_type;
    const M& m = value.*(f.member);
    if (f.opt.secret) {
        if constexpr (is_optional<M>::value) {
            out += m ? "Some(<redacted>)" : "None";
        } else {
            out += "<redacted>";
        }
    } else if constexpr (std::is_same_v<C, NoCodec>) {
        debug_into(out, m);
    } else if constexpr (CodecHasDebug<C, M>) {
        C::debug(out, m);
    } else {
        std::expected<Value, Error> encoded = C::to_json(m);
        out += encoded ? write_compact(*encoded) : std::string("<invalid>");
    }
}

// `Name { a: 1, b: 2 }`, or `Name(1, 2)` with keys left out, or `Name` alone.
template <class Desc, class T>
void debug_fields(std::string& out, std::string_view name, const Desc& desc, const T& value,
                  bool as_tuple) {
    // With fields `a` = 1 and `b` = "x" this gives `Name { a: 1, b: "x" }`, or `Name(1, "x")` in
    // tuple form. A descriptor with no fields gives just `Name`.
    constexpr std::size_t N = std::tuple_size_v<decltype(desc.fields)>;
    out += name;
    if constexpr (N > 0) {
        out += as_tuple ? "(" : " { ";
        for_each_index<N>([&](auto ic) {
            constexpr std::size_t I = decltype(ic)::value;
            const auto& f = std::get<I>(desc.fields);
            if (I > 0) out += ", ";
            if (!as_tuple) {
                out += f.key;
                out += ": ";
            }
            debug_field_value(out, f, value);
        });
        out += as_tuple ? ")" : " }";
    }
}

// A descriptor's `debug_fn` replaces the generated text entirely.
template <class A>
void debug_record(std::string& out, const A& value, bool as_tuple) {
    constexpr const auto& desc = descriptor<A>;
    if (desc.debug_fn != nullptr) {
        desc.debug_fn(out, value);
        return;
    }
    debug_fields(out, desc.name, desc, value, as_tuple);
}

// A unit alternative prints its `name`. `own` prints the inner record under its own name, `tuple`
// prints it in tuple form, and `wrap` nests it, as in `Alt(Inner { x: 1 })`.
template <class U>
void debug_tagged(std::string& out, const U& u) {
    constexpr const auto& desc = descriptor<U>;
    if (desc.debug_fn != nullptr) {
        desc.debug_fn(out, u);
        return;
    }
    constexpr std::size_t N = std::tuple_size_v<decltype(desc.alts)>;
    const auto& base = variant_base(u);
    for_each_index<N>([&](auto ic) {
        constexpr std::size_t I = decltype(ic)::value;
        if (base.index() != I) return;
        const auto& a = std::get<I>(desc.alts);
        using A = typename std::remove_cvref_t<decltype(a)>::type;
        if (a.is_unit) {
            out += a.name;
            return;
        }
        if constexpr (Described<A>) {
            const A& value = std::get<I>(base);
            switch (a.mode) {
                case AltDebug::own:
                    debug_record(out, value, false);
                    break;
                case AltDebug::tuple:
                    debug_record(out, value, true);
                    break;
                case AltDebug::wrap:
                    out += a.name;
                    out += '(';
                    debug_record(out, value, false);
                    out += ')';
                    break;
            }
        }
    });
}

template <class T>
void debug_into(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
        out += write_compact(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (is_integer_v<T>) {
        if constexpr (std::is_unsigned_v<T>)
            append_debug_integer(out, static_cast<std::uint64_t>(v));
        else
            append_debug_integer(out, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        append_debug_float(out, static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        append_debug_string(out, v);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        // Paths print like strings, from their native bytes.
        append_debug_string(out, v.native());
    } else if constexpr (is_optional<T>::value) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        debug_into(out, *v);
        out += ')';
    } else if constexpr (is_vector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            debug_into(out, item);
        }
        out += ']';
    } else if constexpr (is_string_map<T>::value) {
        // Maps print as `{"k": v}`, with keys quoted like strings and in sorted order.
        out += '{';
        bool first = true;
        for (const auto& [k, item] : v) {
            if (!first) out += ", ";
            first = false;
            append_debug_string(out, k);
            out += ": ";
            debug_into(out, item);
        }
        out += '}';
    } else if constexpr (Described<T>) {
        constexpr DescKind k = kind_of<T>();
        if constexpr (k == DescKind::record) {
            debug_record(out, v, false);
        } else if constexpr (k == DescKind::tagged) {
            debug_tagged(out, v);
        } else {
            // Prints the member's `name`; a string enumeration falls back to its wire name when
            // `name` is empty. A value matching no member prints as its number.
            for (const auto& m : descriptor<T>.members) {
                if (m.value == v) {
                    if constexpr (k == DescKind::numeric_enum)
                        out += m.name;
                    else
                        out += m.name.empty() ? m.wire : m.name;
                    return;
                }
            }
            append_debug_integer(
                out, static_cast<std::uint64_t>(static_cast<std::underlying_type_t<T>>(v)));
        }
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON declaration");
    }
}

}  // namespace ambrix_core::json::detail

namespace ambrix_core::json {

template <class T>
std::expected<T, Error> from_value(const Value& value) {
    // Value-initialised, so defaulted and skipped fields keep the type's own defaults; see
    // `read_fields`.
    T out{};
    if (detail::Result r = detail::read(value, out); !r) return std::unexpected(r.error());
    return out;
}

template <class T>
std::expected<T, Error> decode(std::string_view text) {
    // A parse error is returned as it is, with the position the parser gave it.
    std::expected<Value, Error> value = parse(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return from_value<T>(*value);
}

template <class T>
std::expected<std::string, Error> encode(const T& value) {
    // `false` gives compact text and `true` pretty text. On failure, any partial text in the sink
    // is dropped.
    detail::TextSink sink(false);
    if (detail::Result r = detail::write(sink, value); !r) return std::unexpected(r.error());
    return sink.take();
}

template <class T>
std::expected<std::string, Error> encode_pretty(const T& value) {
    detail::TextSink sink(true);
    if (detail::Result r = detail::write(sink, value); !r) return std::unexpected(r.error());
    return sink.take();
}

template <class T>
std::expected<Value, Error> to_value(const T& value) {
    detail::ValueSink sink;
    if (detail::Result r = detail::write(sink, value); !r) return std::unexpected(r.error());
    return sink.take();
}

template <class T>
std::string debug(const T& value) {
    std::string out;
    detail::debug_into(out, value);
    return out;
}

// Searches the declared members for the number. The error carries an empty `Pos`, since no JSON
// value is involved.
template <class E>
std::expected<E, Error> enum_from_number(std::underlying_type_t<E> number) {
    for (const auto& m : descriptor<E>.members) {
        if (static_cast<std::underlying_type_t<E>>(m.value) == number) return m.value;
    }
    return std::unexpected(detail::unknown_number(descriptor<E>.name, number, Pos{}));
}

template <class E>
std::string_view enum_wire_name(E value) {
    for (const auto& m : descriptor<E>.members) {
        if (m.value == value) return m.wire;
    }
    // An undeclared value gives an empty view rather than an error.
    return {};
}

}  // namespace ambrix_core::json
