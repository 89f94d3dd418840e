#pragma once
// Typed readers over the document tree that the TOML and JSON readers build.
//
// Every configuration section, stored profile and API body is read through
// these readers, so they share one set of rules and one set of error texts:
// keyed and positional forms of a record, exact key matching, alternative
// names, refusing or skipping undeclared keys, duplicate and missing keys,
// range-checked integers, internally tagged, plain and untagged enums. The
// texts are the ones operators and their tools already know ("unknown field
// `x`, expected one of ...", "invalid type: string \"a\", expected u32").
//
// A record is described once by a table of fields:
//
//   const decode::RecordSpec<PoolEndpoint>& decode_spec(std::type_identity<PoolEndpoint>) {
//       static const decode::RecordSpec<PoolEndpoint> spec = decode::record<PoolEndpoint>(
//           "PoolEndpoint", decode::UnknownKeys::Refuse,
//           {decode::field<&PoolEndpoint::url>("url", decode::Need::Required),
//            decode::field<&PoolEndpoint::user>("user", decode::Need::Default, {"worker"})});
//       return spec;
//   }
//
// and read with decode::read<PoolEndpoint>(ctx, node). `decode_spec` is found
// by argument-dependent lookup in the namespace of the type; it may return a
// RecordSpec, a PlainEnumSpec, a TaggedEnumSpec or an UntaggedSpec. Absent
// keys keep the value of the default-constructed record. A value type that is
// not a record (a wrapper read as a string, say) provides instead
//   decode::ReadResult<T> decode_value(std::type_identity<T>, const decode::Context&, const decode::Node&);

#include <brovand_common/decode_tree.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brovand_common::decode {

// Where the tree came from; a few rules differ by source.
enum class Format : std::uint8_t {
    Toml,       // a TOML document
    Json,       // JSON text read by json::from_str (errors carry positions)
    JsonValue,  // an already parsed generic JSON value (no positions)
};

// One error ends a read.
struct ReadError {
    std::string message;
    // The item the error refers to, for the TOML position report.
    std::optional<Span> span;
    // Keys from the document root to the failing value, outermost first;
    // in JSON, an element of a list appears as "[n]".
    std::vector<std::string> path;
    // JSON text only: byte index at which the position " at line L column C"
    // is reported (the point the reading had reached when it failed).
    std::optional<std::size_t> offset;

    friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

struct Context {
    Format format = Format::Toml;
    // JSON: the text the tree was parsed from; positions are computed from
    // it. Empty: errors carry no position.
    std::string_view source;
    // Reading values that were set aside (the entries of a tagged enum, the
    // attempts of an untagged enum): they have lost their place in the
    // document, so errors found there get no span, offset or key path here;
    // the enum's own reader supplies its span.
    bool buffered = false;
    // A record given as an array is read field by field, by position; when
    // false it is refused like any other value that is not a table.
    bool positional_records = true;

    [[nodiscard]] bool is_json() const { return format != Format::Toml; }
    [[nodiscard]] Context as_buffered() const {
        Context c = *this;
        c.buffered = true;
        return c;
    }
};

// Key under which a TOML date-time is seen where a table is expected.
[[nodiscard]] std::string_view datetime_marker();

// ---- error texts ----------------------------------------------------------

// The found part of a type or value error: "boolean `true`", "integer `5`",
// "floating point `80.0`", "string \"a\"", "sequence", "map", "null".
[[nodiscard]] std::string found_text(const Context& ctx, const Node& node);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string key_list(const std::vector<std::string_view>& names);

// "invalid type: <found>, expected <expected>"
[[nodiscard]] ReadError invalid_type(const Context& ctx, const Node& node, std::string_view expected);
// "invalid value: <found>, expected <expected>"
[[nodiscard]] ReadError invalid_value(const Context& ctx, const Node& node, std::string_view expected);
// "unknown variant `x`, expected <list>" for a string item naming no variant.
[[nodiscard]] ReadError unknown_variant(const Context& ctx, const Node& node,
                                        const std::vector<std::string_view>& names);
// A free-form message (for checks a record's reader adds itself).
[[nodiscard]] ReadError custom_error(std::string message);

// ---- records --------------------------------------------------------------

enum class UnknownKeys : std::uint8_t { Refuse, Skip };
enum class Need : std::uint8_t { Default, Required };

namespace detail {

// Reads an item into the member it is given.
using FieldReadFn = ReadStatus (*)(const Context&, const Node&, void* member);

// A field is its member's place in the record and the reader of the member's
// type: every record field of one type shares one reader, where a reader per
// member would repeat the same code for each of them.
struct FieldMeta {
    std::string_view name;
    std::vector<std::string_view> aliases;
    bool required = false;
    FieldReadFn read = nullptr;
    std::size_t offset = 0;

    [[nodiscard]] ReadStatus read_into(const Context& ctx, const Node& node, void* record) const {
        return read(ctx, node, static_cast<unsigned char*>(record) + offset);
    }
};

struct RecordMeta {
    std::string expected;  // "struct PoolEndpoint"
    UnknownKeys unknown = UnknownKeys::Refuse;
    std::vector<FieldMeta> fields;
};

[[nodiscard]] ReadStatus read_record(const Context& ctx, const Node& node, const RecordMeta& meta, void* out);

template <class M>
struct member_of;
template <class R, class V>
struct member_of<V R::*> {
    using record = R;
    using value = V;
};

// Gives a reader's error the span of the item it was given, unless it has one.
void fill_span(const Context& ctx, ReadError& err, const Node& node);

// The member's byte offset in its record, taken on uninitialised storage: no
// record is built for it.
template <auto Member>
std::size_t member_offset() {
    using R = typename member_of<decltype(Member)>::record;
    alignas(R) unsigned char storage[sizeof(R)];
    const R* probe = static_cast<const R*>(static_cast<const void*>(storage));
    return static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(&(probe->*Member)) - storage);
}

}  // namespace detail

template <class R>
struct Field {
    detail::FieldMeta meta;
};

template <class T>
[[nodiscard]] ReadResult<T> read(const Context& ctx, const Node& node);

namespace detail {

// Reads an item into the member (defined with the readers below).
template <class V>
ReadStatus read_member(const Context& ctx, const Node& node, void* member);

template <class V, auto Reader>
ReadStatus read_member_with(const Context& ctx, const Node& node, void* member) {
    auto v = Reader(ctx, node);
    if (!v) {
        fill_span(ctx, v.error(), node);
        return std::unexpected(std::move(v.error()));
    }
    *static_cast<V*>(member) = std::move(*v);
    return {};
}

}  // namespace detail

// A record field read by the reader of its member's type. Alternative names
// stand in the key list right after the name.
template <auto Member>
[[nodiscard]] Field<typename detail::member_of<decltype(Member)>::record> field(
    std::string_view name, Need need = Need::Default, std::vector<std::string_view> aliases = {}) {
    using V = typename detail::member_of<decltype(Member)>::value;
    return {{name, std::move(aliases), need == Need::Required, &detail::read_member<V>,
             detail::member_offset<Member>()}};
}

// A record field read by a reader of its own (a checked or converted value).
template <auto Member, auto Reader>
[[nodiscard]] Field<typename detail::member_of<decltype(Member)>::record> field_with(
    std::string_view name, Need need = Need::Default, std::vector<std::string_view> aliases = {}) {
    using V = typename detail::member_of<decltype(Member)>::value;
    return {{name, std::move(aliases), need == Need::Required, &detail::read_member_with<V, Reader>,
             detail::member_offset<Member>()}};
}

template <class R>
class RecordSpec {
public:
    RecordSpec(std::string expected, UnknownKeys unknown, std::initializer_list<Field<R>> fields) {
        m_meta.expected = std::move(expected);
        m_meta.unknown = unknown;
        m_meta.fields.reserve(fields.size());
        for (const auto& f : fields) m_meta.fields.push_back(f.meta);
    }
    [[nodiscard]] const detail::RecordMeta& meta() const { return m_meta; }

private:
    detail::RecordMeta m_meta;
};

// A record named in errors as "struct <name>".
template <class R>
[[nodiscard]] RecordSpec<R> record(std::string_view name, UnknownKeys unknown,
                                   std::initializer_list<Field<R>> fields) {
    return RecordSpec<R>("struct " + std::string(name), unknown, fields);
}

// The record of one variant of a tagged enum, named "struct variant
// <Enum>::<Variant>". Variant records skip keys they do not declare.
template <class R>
[[nodiscard]] RecordSpec<R> variant_record(std::string_view qualified_name, std::initializer_list<Field<R>> fields,
                                           UnknownKeys unknown = UnknownKeys::Skip) {
    return RecordSpec<R>("struct variant " + std::string(qualified_name), unknown, fields);
}

// ---- enums ----------------------------------------------------------------

namespace detail {
// Index of the named value, or the error.
[[nodiscard]] ReadResult<std::size_t> read_plain_enum(const Context& ctx, const Node& node,
                                                      const std::vector<std::string_view>& names);

struct TaggedMeta {
    std::string expected;  // "internally tagged enum TunerMode"
    std::string_view tag;
    std::vector<std::string_view> names;
};
struct TaggedPick {
    std::size_t index = 0;
    Node rest;  // the entries set aside (a table) or the elements after the tag (an array)
};
[[nodiscard]] ReadResult<TaggedPick> read_tag(const Context& ctx, const Node& node, const TaggedMeta& meta);

[[nodiscard]] ReadError untagged_mismatch(std::string_view name);
}  // namespace detail

// A value that is one of a fixed list of names with nothing attached.
template <class E>
class PlainEnumSpec {
public:
    PlainEnumSpec(std::initializer_list<std::pair<std::string_view, E>> values) {
        for (const auto& [n, v] : values) {
            m_names.push_back(n);
            m_values.push_back(v);
        }
    }
    [[nodiscard]] const std::vector<std::string_view>& names() const { return m_names; }
    [[nodiscard]] const E& value(std::size_t i) const { return m_values[i]; }

private:
    std::vector<std::string_view> m_names;
    std::vector<E> m_values;
};

template <class E>
struct Variant {
    std::string_view name;
    ReadResult<E> (*read)(const Context&, const Node&);
};

// A variant of E whose fields are the record R (E must be constructible from R).
template <class E, class R>
[[nodiscard]] Variant<E> variant(std::string_view name) {
    return {name, [](const Context& ctx, const Node& node) -> ReadResult<E> {
                ReadResult<R> r = read<R>(ctx, node);
                if (!r) return std::unexpected(std::move(r.error()));
                return E(std::move(*r));
            }};
}

// An enum whose table names its variant under a tag key; the other entries
// are the chosen variant's fields. Positional form: [tag, fields...].
template <class E>
class TaggedEnumSpec {
public:
    TaggedEnumSpec(std::string_view enum_name, std::string_view tag_key, std::initializer_list<Variant<E>> variants)
        : m_variants(variants) {
        m_meta.expected = "internally tagged enum " + std::string(enum_name);
        m_meta.tag = tag_key;
        for (const auto& v : m_variants) m_meta.names.push_back(v.name);
    }
    [[nodiscard]] const detail::TaggedMeta& meta() const { return m_meta; }
    [[nodiscard]] const Variant<E>& variant_at(std::size_t i) const { return m_variants[i]; }

private:
    detail::TaggedMeta m_meta;
    std::vector<Variant<E>> m_variants;
};

template <class T>
using Alternative = ReadResult<T> (*)(const Context&, const Node&);

// One alternative of an untagged enum T, read as A and converted to T.
template <class T, class A>
[[nodiscard]] Alternative<T> alternative() {
    return [](const Context& ctx, const Node& node) -> ReadResult<T> {
        ReadResult<A> r = read<A>(ctx, node);
        if (!r) return std::unexpected(std::move(r.error()));
        return T(std::move(*r));
    };
}

// A value read as the first of several forms that fits; when none does, the
// error names the enum only ("data did not match any variant of untagged
// enum PoolConfigRequest"), the attempts' own errors are dropped.
template <class T>
class UntaggedSpec {
public:
    UntaggedSpec(std::string_view name, std::initializer_list<Alternative<T>> alternatives)
        : m_name(name), m_alternatives(alternatives) {}
    [[nodiscard]] std::string_view name() const { return m_name; }
    [[nodiscard]] const std::vector<Alternative<T>>& alternatives() const { return m_alternatives; }

private:
    std::string m_name;
    std::vector<Alternative<T>> m_alternatives;
};

// ---- readers --------------------------------------------------------------

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

[[nodiscard]] ReadResult<bool> read_bool(const Context& ctx, const Node& node);
[[nodiscard]] ReadResult<std::int64_t> read_signed(const Context& ctx, const Node& node, std::int64_t lo,
                                                   std::int64_t hi, std::string_view expected);
[[nodiscard]] ReadResult<std::uint64_t> read_unsigned(const Context& ctx, const Node& node, std::uint64_t hi,
                                                      std::string_view expected);
[[nodiscard]] ReadResult<double> read_f64(const Context& ctx, const Node& node);
[[nodiscard]] ReadResult<float> read_f32(const Context& ctx, const Node& node);
[[nodiscard]] ReadResult<std::string> read_string(const Context& ctx, const Node& node);
// Checks that the item is a list; `cur` of the JSON error bookkeeping is the
// end of the element that failed.
[[nodiscard]] ReadStatus check_list(const Context& ctx, const Node& node);
// Places the error of the list's element at `index`.
void fill_element_error(const Context& ctx, ReadError& err, const Node& list, const Node& element,
                        std::size_t index);
// Reads a record's fields into `out`, which holds a default record; an error
// gets the item's span, as read() gives it.
[[nodiscard]] ReadStatus read_record_at(const Context& ctx, const Node& node, const RecordMeta& meta, void* out);

// A type read through its table of fields (not a value with a reader of its
// own). Such a record is read in place where it is kept (a member, a list
// element): building it apart and moving it in was a copy of the record's
// code for each type.
template <class T>
concept FieldRecord =
    std::is_class_v<T> && !std::is_same_v<T, std::string> && !is_optional<T>::value && !is_vector<T>::value &&
    !requires(const Context& ctx, const Node& node) { decode_value(std::type_identity<T>{}, ctx, node); } &&
    requires {
        { decode_spec(std::type_identity<T>{}) } -> std::same_as<const RecordSpec<T>&>;
    };
template <class T>
struct is_optional_record : std::false_type {};
template <FieldRecord R>
struct is_optional_record<std::optional<R>> : std::true_type {};

template <std::integral T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <class T>
ReadResult<T> read_via_spec(const Context& ctx, const Node& node, const RecordSpec<T>& spec) {
    T out{};
    ReadStatus st = read_record(ctx, node, spec.meta(), &out);
    if (!st) return std::unexpected(std::move(st.error()));
    return out;
}

template <class T>
ReadResult<T> read_via_spec(const Context& ctx, const Node& node, const PlainEnumSpec<T>& spec) {
    ReadResult<std::size_t> i = read_plain_enum(ctx, node, spec.names());
    if (!i) return std::unexpected(std::move(i.error()));
    return spec.value(*i);
}

template <class T>
ReadResult<T> read_via_spec(const Context& ctx, const Node& node, const TaggedEnumSpec<T>& spec) {
    ReadResult<TaggedPick> pick = read_tag(ctx, node, spec.meta());
    if (!pick) return std::unexpected(std::move(pick.error()));
    return spec.variant_at(pick->index).read(ctx.as_buffered(), pick->rest);
}

template <class T>
ReadResult<T> read_via_spec(const Context& ctx, const Node& node, const UntaggedSpec<T>& spec) {
    const Context inner = ctx.as_buffered();
    for (const auto& alt : spec.alternatives()) {
        ReadResult<T> r = alt(inner, node);
        if (r) return r;
    }
    return std::unexpected(untagged_mismatch(spec.name()));
}

template <class T>
ReadResult<T> read_unfilled(const Context& ctx, const Node& node) {
    if constexpr (std::is_same_v<T, bool>) {
        return read_bool(ctx, node);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        static_assert(sizeof(T) <= 8 && !std::is_same_v<T, char>);
        auto v = read_unsigned(ctx, node, std::numeric_limits<T>::max(), int_name<T>());
        if (!v) return std::unexpected(std::move(v.error()));
        return static_cast<T>(*v);
    } else if constexpr (std::is_integral_v<T>) {
        static_assert(!std::is_same_v<T, char>);
        auto v = read_signed(ctx, node, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>());
        if (!v) return std::unexpected(std::move(v.error()));
        return static_cast<T>(*v);
    } else if constexpr (std::is_same_v<T, double>) {
        return read_f64(ctx, node);
    } else if constexpr (std::is_same_v<T, float>) {
        return read_f32(ctx, node);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_string(ctx, node);
    } else if constexpr (is_optional<T>::value) {
        // JSON null is an absent value; TOML has no null.
        if (node.kind == Kind::Null) return T{};
        auto v = read<typename T::value_type>(ctx, node);
        if (!v) return std::unexpected(std::move(v.error()));
        return T(std::move(*v));
    } else if constexpr (is_vector<T>::value) {
        ReadStatus st = check_list(ctx, node);
        if (!st) return std::unexpected(std::move(st.error()));
        using E = typename T::value_type;
        T out;
        out.reserve(node.items.size());
        for (const Node& item : node.items) {
            const std::size_t index = out.size();
            if constexpr (FieldRecord<E>) {
                ReadStatus read = read_record_at(ctx, item, decode_spec(std::type_identity<E>{}).meta(), &out.emplace_back());
                if (!read) {
                    fill_element_error(ctx, read.error(), node, item, index);
                    return std::unexpected(std::move(read.error()));
                }
            } else {
                auto v = read<E>(ctx, item);
                if (!v) {
                    fill_element_error(ctx, v.error(), node, item, index);
                    return std::unexpected(std::move(v.error()));
                }
                out.push_back(std::move(*v));
            }
        }
        return out;
    } else if constexpr (requires { decode_value(std::type_identity<T>{}, ctx, node); }) {
        // A value type with its own reader (found by argument-dependent
        // lookup), e.g. a wrapper read as a string.
        return decode_value(std::type_identity<T>{}, ctx, node);
    } else {
        return read_via_spec(ctx, node, decode_spec(std::type_identity<T>{}));
    }
}

}  // namespace detail

// Reads one item as T. On failure the error carries the span of the item
// unless an inner reader already gave it a more precise one.
template <class T>
ReadResult<T> read(const Context& ctx, const Node& node) {
    ReadResult<T> r = detail::read_unfilled<T>(ctx, node);
    if (!r) detail::fill_span(ctx, r.error(), node);
    return r;
}

namespace detail {

template <class V>
ReadStatus read_member(const Context& ctx, const Node& node, void* member) {
    V& out = *static_cast<V*>(member);
    if constexpr (FieldRecord<V>) {
        // From a default record, as a record read on its own starts.
        out = V{};
        return read_record_at(ctx, node, decode_spec(std::type_identity<V>{}).meta(), &out);
    } else if constexpr (is_optional_record<V>::value) {
        // JSON null is an absent value; TOML has no null.
        if (node.kind == Kind::Null) {
            out.reset();
            return {};
        }
        return read_record_at(ctx, node, decode_spec(std::type_identity<typename V::value_type>{}).meta(),
                              &out.emplace());
    } else {
        ReadResult<V> v = read<V>(ctx, node);
        if (!v) return std::unexpected(std::move(v.error()));
        out = std::move(*v);
        return {};
    }
}

}  // namespace detail

}  // namespace brovand_common::decode
