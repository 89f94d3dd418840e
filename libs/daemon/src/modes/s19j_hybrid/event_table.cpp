#include <brovand/modes/s19j_hybrid/event_table.hpp>

#include <iterator>
#include <string>

#include <fmt/args.h>
#include <fmt/format.h>

#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/text.hpp>

namespace blog = brovand_common::log;
namespace btext = brovand_common::text;

namespace {

// A real in a message: "{:.N}" is N decimals, "{}" the shortest display form
// (fmt's own "{:.2}" would mean two significant digits).
struct MessageReal {
    double value = 0.0;
};

// A byte list in a message: "[0A, FF]" under either placeholder it is given ("{:02X?}" or "{}").
struct MessageHexList {
    std::span<const std::uint8_t> bytes;
};

}  // namespace

template <>
struct fmt::formatter<MessageReal> {
    int decimals = -1;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '.') {
            ++it;
            decimals = 0;
            while (it != ctx.end() && *it >= '0' && *it <= '9') {
                decimals = decimals * 10 + (*it - '0');
                ++it;
            }
        }
        if (it != ctx.end() && *it != '}') throw fmt::format_error("unsupported real format");
        return it;
    }
    auto format(const MessageReal& r, fmt::format_context& ctx) const {
        std::string out;
        if (decimals >= 0) {
            btext::append_fixed_f64(out, r.value, static_cast<unsigned>(decimals));
        } else {
            btext::append_display_f64(out, r.value);
        }
        return std::copy(out.begin(), out.end(), ctx.out());
    }
};

template <>
struct fmt::formatter<MessageHexList> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') ++it;
        return it;
    }
    auto format(const MessageHexList& l, fmt::format_context& ctx) const {
        const std::string out = btext::debug_hex_bytes(l.bytes);
        return std::copy(out.begin(), out.end(), ctx.out());
    }
};

namespace brovand::s19j_hybrid_mining::events {

namespace {

std::string_view view_of(const Value& v) { return {static_cast<const char*>(v.ptr), v.len}; }
std::span<const std::uint8_t> bytes_of(const Value& v) { return {static_cast<const std::uint8_t*>(v.ptr), v.len}; }

void push_arg(fmt::dynamic_format_arg_store<fmt::format_context>& store, const Value& v) {
    switch (v.kind) {
        case ValueKind::Real: store.push_back(MessageReal{std::bit_cast<double>(v.num)}); break;
        case ValueKind::Flag: store.push_back(v.num != 0); break;
        case ValueKind::Text:
        case ValueKind::DebugText: store.push_back(view_of(v)); break;
        case ValueKind::HexList: store.push_back(MessageHexList{bytes_of(v)}); break;
        default: store.push_back(v.num); break;
    }
}

blog::Field render_field(std::string_view name, const Value& v) {
    switch (v.kind) {
        case ValueKind::Unsigned: return {name, blog::FieldKind::Debug, fmt::format("{}", v.num)};
        case ValueKind::Real: return {name, blog::FieldKind::Debug, btext::debug_f64(std::bit_cast<double>(v.num))};
        case ValueKind::Flag: return {name, blog::FieldKind::Debug, v.num != 0 ? "true" : "false"};
        case ValueKind::Text: return {name, blog::FieldKind::Text, std::string(view_of(v))};
        case ValueKind::Hex2:
        case ValueKind::HexMin2: return {name, blog::FieldKind::Text, fmt::format("0x{:02X}", v.num)};
        case ValueKind::Hex8: return {name, blog::FieldKind::Text, fmt::format("0x{:08X}", v.num)};
        case ValueKind::Mask3: return {name, blog::FieldKind::Text, fmt::format("0b{:03b}", v.num)};
        case ValueKind::HexList: return {name, blog::FieldKind::Text, btext::debug_hex_bytes(bytes_of(v))};
        case ValueKind::OptHex2:
            return {name, blog::FieldKind::Debug,
                    v.present ? btext::debug_some(btext::debug_str(fmt::format("0x{:02X}", v.num)))
                              : std::string(btext::DEBUG_NONE)};
        case ValueKind::DebugText: return {name, blog::FieldKind::Debug, std::string(view_of(v))};
    }
    return {name, blog::FieldKind::Display, {}};
}

}  // namespace

std::string render_message(const EventRow& row, std::span<const Value> args) {
    try {
        fmt::dynamic_format_arg_store<fmt::format_context> store;
        store.reserve(args.size(), 0);
        for (const auto& a : args) push_arg(store, a);
        return fmt::vformat(fmt::string_view(row.format), store);
    } catch (const fmt::format_error&) {
        return std::string(row.format);
    }
}

void emit_row(const EventRow& row, std::span<const Value> args, std::span<const Value> fields) noexcept {
    if (!blog::enabled(row.level, TARGET)) return;
    try {
        blog::Event event;
        event.level = row.level;
        event.target = TARGET;
        event.message = render_message(row, args);
        event.fields.reserve(fields.size() + 1);
        std::size_t next = 0;
        for_each_field(row.fields, [&](const FieldSpec& spec) {
            if (spec.is_constant) {
                event.fields.push_back({spec.name, blog::FieldKind::Text, std::string(spec.constant)});
            } else if (next < fields.size()) {
                event.fields.push_back(render_field(spec.name, fields[next++]));
            }
        });
        blog::detail::dispatch(event);
    } catch (...) {
        // Logging never takes the bring-up down; an event that cannot be
        // built (out of memory) is dropped.
    }
}

}  // namespace brovand::s19j_hybrid_mining::events
