#pragma once
// The hybrid mode's log-event catalogues are tables, not code: each event is
// one constant row {level, message format, field names} and one thin emitting
// function that passes its values to `emit_row`. The format is rendered at run
// time from the row, so adding an event adds a row and a few stores, never a
// formatting routine of its own; the daemon's size stays flat with ~300
// events.
//
// A row's placeholder and field counts are checked at compile time against
// what its emitting function passes (`emit<Table, Index>`), so a typo in a
// table fails the build rather than a run.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <brovand_common/log.hpp>

namespace brovand::s19j_hybrid_mining::events {

// How a value is recorded as a field (the message placeholder decides its
// message form).
enum class ValueKind : std::uint8_t {
    Unsigned,  // field: decimal
    Real,      // field: debug form ("70.0", "NaN")
    Flag,      // field: true / false
    Text,      // field: quoted text
    Hex2,      // field: text "0x0B"; message: the number
    Hex8,      // field: text "0x00901002"; message: the number
    HexMin2,   // field: text "0x6C", at least two digits; message: the number
    Mask3,     // field: text "0b101", at least three digits; message: the number
    HexList,   // field: text "[20, 21]"; message: the same list
    OptHex2,   // field: debug form Some("0x20") or None
    DebugText, // field: the text as given, in debug form
};

// A value handed to the emitter: a view, valid for the call only. Kept to
// three words so that each event's function stays a few stores long.
struct Value {
    const void* ptr = nullptr;  // Text, DebugText, HexList
    std::uint64_t num = 0;      // numbers; a Real's bits
    std::uint32_t len = 0;      // Text, DebugText, HexList
    ValueKind kind = ValueKind::Unsigned;
    bool present = true;        // OptHex2
};

[[nodiscard]] constexpr Value u(std::uint64_t v) noexcept { return {nullptr, v, 0, ValueKind::Unsigned, true}; }
[[nodiscard]] constexpr Value real(double v) noexcept {
    return {nullptr, std::bit_cast<std::uint64_t>(v), 0, ValueKind::Real, true};
}
[[nodiscard]] constexpr Value flag(bool v) noexcept { return {nullptr, v ? 1U : 0U, 0, ValueKind::Flag, true}; }
[[nodiscard]] constexpr Value text(std::string_view v) noexcept {
    return {v.data(), 0, static_cast<std::uint32_t>(v.size()), ValueKind::Text, true};
}
[[nodiscard]] constexpr Value hex2(std::uint8_t v) noexcept { return {nullptr, v, 0, ValueKind::Hex2, true}; }
[[nodiscard]] constexpr Value hex8(std::uint32_t v) noexcept { return {nullptr, v, 0, ValueKind::Hex8, true}; }
[[nodiscard]] constexpr Value hex_min2(std::uint32_t v) noexcept { return {nullptr, v, 0, ValueKind::HexMin2, true}; }
[[nodiscard]] constexpr Value mask3(std::uint8_t v) noexcept { return {nullptr, v, 0, ValueKind::Mask3, true}; }
[[nodiscard]] constexpr Value hex_list(std::span<const std::uint8_t> v) noexcept {
    return {v.data(), 0, static_cast<std::uint32_t>(v.size()), ValueKind::HexList, true};
}
[[nodiscard]] constexpr Value opt_hex2(std::optional<std::uint8_t> v) noexcept {
    return {nullptr, v.value_or(0), 0, ValueKind::OptHex2, v.has_value()};
}
[[nodiscard]] constexpr Value debug_text(std::string_view v) noexcept {
    return {v.data(), 0, static_cast<std::uint32_t>(v.size()), ValueKind::DebugText, true};
}

// One event: its level, its message format and its fields, in order, as
// "name,name2"; a field written "name=text" is a constant the emitter fills
// in (the text runs to the next comma).
struct EventRow {
    const char* format = "";
    const char* fields = "";
    brovand_common::log::Level level = brovand_common::log::Level::Info;
};

// Placeholders "{...}" of a format ("{{" and "}}" are literal braces).
[[nodiscard]] constexpr std::size_t placeholder_count(std::string_view format) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '{') {
            if (i + 1 < format.size() && format[i + 1] == '{') {
                ++i;
                continue;
            }
            ++n;
        }
    }
    return n;
}

// One field of a row: its name, and its text when it is a constant.
struct FieldSpec {
    std::string_view name;
    std::string_view constant{};
    bool is_constant = false;
};

// Calls `fn(FieldSpec)` for each field of `row.fields`, in order.
template <class Fn>
constexpr void for_each_field(std::string_view fields, Fn&& fn) {
    while (!fields.empty()) {
        const auto comma = fields.find(',');
        const std::string_view item = fields.substr(0, comma);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            fn(FieldSpec{item, {}, false});
        } else {
            fn(FieldSpec{item.substr(0, eq), item.substr(eq + 1), true});
        }
        if (comma == std::string_view::npos) break;
        fields.remove_prefix(comma + 1);
    }
}

// Fields whose value the emitting function passes.
[[nodiscard]] constexpr std::size_t value_field_count(const EventRow& row) noexcept {
    std::size_t n = 0;
    for_each_field(row.fields, [&n](const FieldSpec& f) { n += f.is_constant ? 0 : 1; });
    return n;
}

// The message rendered from `row.format` and `args` (in placeholder order).
// Never throws: a format the arguments cannot fill is written as it stands.
[[nodiscard]] std::string render_message(const EventRow& row, std::span<const Value> args);

// When the row's level is enabled for the hybrid mode's target: renders the
// message and hands the event, with the fields in the row's order, to the
// process's log dispatcher. A disabled event converts nothing.
void emit_row(const EventRow& row, std::span<const Value> args, std::span<const Value> fields) noexcept;

template <const auto& Table, std::size_t Index, std::size_t NArgs, std::size_t NFields>
inline void emit(const std::array<Value, NArgs>& args, const std::array<Value, NFields>& fields) noexcept {
    static_assert(placeholder_count(Table[Index].format) == NArgs, "message placeholders and arguments differ");
    static_assert(value_field_count(Table[Index]) == NFields, "row fields and passed values differ");
    emit_row(Table[Index], args, fields);
}

}  // namespace brovand::s19j_hybrid_mining::events
