#pragma once

// Declarations of wire types: records, tagged unions and enumerations. A type
// is described by a `static constexpr auto json_type()` member or, for types
// that cannot have members (enumerations, plain std::variant aliases), by a
// `constexpr auto json_type(ambrix_core::json::of<T>)` function found by ADL in
// the type's namespace. See json.hpp for examples.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ambrix_core::json {

template <class T>
struct of {};

template <class T>
concept MemberDescribed = requires {
    T::json_type();
};
template <class T>
concept AdlDescribed = requires {
    json_type(of<T>{});
};
template <class T>
concept Described = MemberDescribed<T> || AdlDescribed<T>;

enum class DescKind : std::uint8_t { record, tagged, numeric_enum, string_enum };

// ---------------------------------------------------------------- records

enum class NonePolicy : std::uint8_t { inherit, write_null, omit };

inline constexpr std::size_t kMaxAliases = 4;

struct FieldOptions {
    std::array<std::string_view, kMaxAliases> aliases{};
    std::size_t alias_count = 0;
    bool defaulted = false;
    bool secret = false;
    NonePolicy none = NonePolicy::inherit;
};

// Marks a field that uses the built-in encoding of its member type.
struct NoCodec {};

// A custom codec for one field of member type M provides
//   static std::expected<Value, Error> to_json(const M&);
//   static std::expected<M, Error> from_json(const Value&);
// and optionally
//   static void debug(std::string& out, const M&);
// Errors from from_json without a position get the value's position.
template <class Owner, class M, class Codec = NoCodec>
struct Field {
    using owner_type = Owner;
    using member_type = M;
    using codec_type = Codec;

    std::string_view key;
    M Owner::*member;
    FieldOptions opt{};

    // Another key accepted on reading; the writer uses `key`.
    constexpr Field alias(std::string_view name) const {
        Field f = *this;
        f.opt.aliases[f.opt.alias_count++] = name;
        return f;
    }
    // An absent key keeps the member's value in a default-constructed Owner
    // (its default member initialiser) instead of failing as missing.
    constexpr Field or_default() const {
        Field f = *this;
        f.opt.defaulted = true;
        return f;
    }
    // The debug text shows <redacted> in place of the value.
    constexpr Field redacted() const {
        Field f = *this;
        f.opt.secret = true;
        return f;
    }
    // An empty optional is left out of the written object, key included.
    constexpr Field omit_if_none() const {
        Field f = *this;
        f.opt.none = NonePolicy::omit;
        return f;
    }
    // An empty optional is written as null even when the record omits them.
    constexpr Field null_if_none() const {
        Field f = *this;
        f.opt.none = NonePolicy::write_null;
        return f;
    }
    template <class C>
    constexpr Field<Owner, M, C> codec() const {
        return Field<Owner, M, C>{key, member, opt};
    }
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view key, M Owner::*member) {
    return Field<Owner, M>{key, member, {}};
}

template <class T>
using DebugFn = void (*)(std::string& out, const T& value);

template <class T, class... F>
struct RecordDesc {
    static constexpr DescKind kind = DescKind::record;
    using type = T;

    std::string_view name;  // type errors expect "struct {name}"; debug texts start with it
    std::tuple<F...> fields;
    bool default_all = false;
    bool omit_none = false;
    DebugFn<T> debug_fn = nullptr;

    // Every absent key takes its default (as or_default() on each field).
    constexpr RecordDesc defaults() const {
        RecordDesc r = *this;
        r.default_all = true;
        return r;
    }
    // Empty optionals are left out of the written object (cloud bodies).
    constexpr RecordDesc omit_none_fields() const {
        RecordDesc r = *this;
        r.omit_none = true;
        return r;
    }
    // Replaces the derived debug text.
    constexpr RecordDesc debug(DebugFn<T> fn) const {
        RecordDesc r = *this;
        r.debug_fn = fn;
        return r;
    }
};

// Fields are written in the order given here; that is also the order in which
// missing required keys are looked for.
template <class T, class... F>
constexpr RecordDesc<T, F...> record(std::string_view name, F... fields) {
    static_assert((std::is_same_v<typename F::owner_type, T> && ...),
                  "every field must be a member of the record");
    return RecordDesc<T, F...>{name, std::tuple<F...>{fields...}};
}

// ---------------------------------------------------------------- tagged unions

enum class AltDebug : std::uint8_t { own, wrap, tuple };

template <class A>
struct Alt {
    using type = A;
    std::string_view wire;       // the value of "t"
    std::string_view name = {};  // debug name for unit and wrapped variants
    bool is_unit = false;
    AltDebug mode = AltDebug::own;

    // Debug text "Name(<the record's debug text>)", for a variant that carries
    // a whole record, e.g. Snapshot(SnapshotPayload { devices: [] }).
    constexpr Alt wrap(std::string_view debug_name) const {
        Alt a = *this;
        a.name = debug_name;
        a.mode = AltDebug::wrap;
        return a;
    }
    // Debug text "RecordName(v1, v2)": the field values without their keys,
    // e.g. Set(<redacted>) for a variant carrying one value.
    constexpr Alt tuple() const {
        Alt a = *this;
        a.mode = AltDebug::tuple;
        return a;
    }
};

// A variant carrying a described record; its keys follow "t" in one object.
// Its debug text is the record's own unless wrap() or tuple() says otherwise.
template <class A>
constexpr Alt<A> alt(std::string_view wire) {
    static_assert(Described<A>, "a variant carrying data needs a described record");
    return Alt<A>{wire};
}

// A variant without members: written as {"t":"wire"}, other keys skipped on
// reading, debug text `name`. A must be an empty, default-constructible type.
template <class A>
constexpr Alt<A> unit(std::string_view wire, std::string_view name) {
    static_assert(std::is_empty_v<A>, "a unit variant carries nothing");
    return Alt<A>{wire, name, true};
}

template <class U, class... A>
struct TaggedDesc {
    static constexpr DescKind kind = DescKind::tagged;
    using type = U;

    std::string_view name;  // type errors expect "internally tagged enum {name}"
    std::tuple<A...> alts;
    DebugFn<U> debug_fn = nullptr;

    constexpr TaggedDesc debug(DebugFn<U> fn) const {
        TaggedDesc t = *this;
        t.debug_fn = fn;
        return t;
    }
};

// The tag key is "t". U is a std::variant (or a class derived from one) whose
// alternatives are exactly the alts' types, in the same order; the unknown
// variant error lists the wire names in that order.
template <class U, class... A>
constexpr TaggedDesc<U, A...> tagged(std::string_view name, A... alts) {
    return TaggedDesc<U, A...>{name, std::tuple<A...>{alts...}};
}

// ---------------------------------------------------------------- enumerations

template <class E>
struct NumberName {
    E value;
    std::string_view name;  // debug text
};

template <class E, std::size_t N>
struct NumericEnumDesc {
    static constexpr DescKind kind = DescKind::numeric_enum;
    using type = E;
    std::string_view name;  // "unknown {name}: {n}"
    std::array<NumberName<E>, N> members;
};

// Written as the member's number (its underlying value); read as an integer of
// the underlying type, a number naming no member fails "unknown {name}: {n}".
template <class E, std::size_t N>
constexpr NumericEnumDesc<E, N> numeric_enum(std::string_view name,
                                             const NumberName<E> (&members)[N]) {
    static_assert(std::is_enum_v<E> && std::is_unsigned_v<std::underlying_type_t<E>>);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return NumericEnumDesc<E, N>{name, {{members[I]...}}};
    }
    (std::make_index_sequence<N>{});
}

template <class E>
struct StringName {
    E value;
    std::string_view wire;                                   // written and read
    std::string_view name = {};                              // debug text; `wire` if empty
    std::array<std::string_view, kMaxAliases> aliases = {};  // also read
};

template <class E, std::size_t N>
struct StringEnumDesc {
    static constexpr DescKind kind = DescKind::string_enum;
    using type = E;
    std::string_view name;
    std::array<StringName<E>, N> members;
};

// Written as the member's wire name; read from the wire name or an alias, an
// unknown name failing "unknown variant `x`, expected ..." with every accepted
// name (per member in declaration order, its names in byte order).
template <class E, std::size_t N>
constexpr StringEnumDesc<E, N> string_enum(std::string_view name,
                                           const StringName<E> (&members)[N]) {
    static_assert(std::is_enum_v<E>);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return StringEnumDesc<E, N>{name, {{members[I]...}}};
    }
    (std::make_index_sequence<N>{});
}

// ---------------------------------------------------------------- lookup

template <Described T>
constexpr auto describe() {
    if constexpr (MemberDescribed<T>)
        return T::json_type();
    else
        return json_type(of<T>{});
}

template <Described T>
inline constexpr auto descriptor = describe<T>();

}  // namespace ambrix_core::json
