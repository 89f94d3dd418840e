#pragma once
// The logging facade every module emits through.
//
// An event has a level, a free-form target ("brovand::restart", "boot"), a
// message formatted with fmt, and ordered named fields. Each field is recorded
// in one of three forms, which decide how a line writes it:
//   - text:    written quoted with escapes      reason="over temp"
//   - display: written as its display text      delay_s=5
//   - debug:   written in its debug form        addr=Some("0x0B")
//
// One process-wide Subscriber decides which events pass and where they go; it
// is installed once. Before that, every event vanishes. The macros test the
// filter before any argument is evaluated, formatted or allocated: an event
// below the subscriber's most verbose level costs one relaxed atomic load and
// one comparison; an event that passes that test asks the subscriber about
// its target next.
//
// (`log` alone names ::log from <cmath>; alias the namespace, e.g. `namespace blog = brovand_common::log;`)
//
//   BROVAND_WARN("brovand::restart", "Scheduled daemon restart via init.d",
//                blog::text("reason", reason), blog::field("delay_s", delay_s));
//   BROVAND_INFO("boot", "[T+{}] PSU probe start", t_ms, blog::field("t_ms", t_ms));
//
// Format arguments come first, fields last (a field among the format
// arguments is a compile error). The format string is checked at compile
// time against the format arguments.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <brovand_common/fmt.hpp>

#include <brovand_common/error.hpp>
#include <brovand_common/text.hpp>

namespace brovand_common::log {

// From least to most severe.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
[[nodiscard]] std::string_view level_name(Level level) noexcept;

enum class FieldKind : std::uint8_t { Text, Display, Debug };

struct Field {
    // Field names are literals in the emitting code; the view must outlive
    // the event.
    std::string_view name;
    FieldKind kind = FieldKind::Display;
    // Text: the raw text (the quotes come when a line is written);
    // Display and Debug: the text exactly as written.
    std::string value;

    friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
    Level level = Level::Info;
    std::string_view target;
    std::string message;
    std::vector<Field> fields;
};

// The body of a line: "target: message k=v k2=\"text\"". The timestamp and
// level prefix belong to the subscriber.
void append_body(std::string& out, const Event& event);
[[nodiscard]] std::string format_body(const Event& event);

class Subscriber {
public:
    virtual ~Subscriber() = default;
    // The most verbose level any target may pass at; nullopt when nothing
    // passes. Read when the subscriber becomes current (and on
    // refresh_max_level), so it must not change otherwise.
    [[nodiscard]] virtual std::optional<Level> max_level() const noexcept = 0;
    [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
    // Called concurrently from any thread, once per passing event. Must not
    // emit events itself.
    virtual void on_event(const Event& event) noexcept = 0;
};

// Makes `subscriber` the process-wide subscriber for the rest of the
// process. Fails when one is already installed (the first stays).
[[nodiscard]] Status install(std::unique_ptr<Subscriber> subscriber);

// Re-reads max_level() of the current subscriber.
void refresh_max_level() noexcept;

namespace detail {
// Lowest level value that may pass; one past Error when nothing passes.
extern std::atomic<std::uint8_t> g_threshold;
[[nodiscard]] bool enabled_slow(Level level, std::string_view target) noexcept;
void dispatch(const Event& event) noexcept;
}  // namespace detail

[[nodiscard]] inline bool enabled(Level level, std::string_view target) noexcept {
    if (static_cast<std::uint8_t>(level) < detail::g_threshold.load(std::memory_order_relaxed)) {
        return false;
    }
    return detail::enabled_slow(level, target);
}

// ---- fields ---------------------------------------------------------------
// The macros evaluate these only for events that pass the filter.

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

// A text value, written quoted with escapes.
[[nodiscard]] inline Field text(std::string_view name, std::string_view value) {
    return Field{name, FieldKind::Text, std::string(value)};
}

// A value written as its display text: floats in their shortest form without
// exponent ("5", "0.0000001"), text as it is, anything else as fmt's "{}".
template <class T>
[[nodiscard]] Field display(std::string_view name, const T& value) {
    Field f{name, FieldKind::Display, {}};
    if constexpr (std::same_as<T, double>) {
        text::append_display_f64(f.value, value);
    } else if constexpr (std::same_as<T, float>) {
        text::append_display_f32(f.value, value);
    } else if constexpr (TextLike<T>) {
        f.value = std::string(std::string_view(value));
    } else {
        fmt::format_to(std::back_inserter(f.value), "{}", value);
    }
    return f;
}

// A value written in its debug form: Some(1), None, "quoted", [61.5, 70.0].
template <class T>
[[nodiscard]] Field debug(std::string_view name, const T& value) {
    if constexpr (requires { text::debug(value); }) {
        return Field{name, FieldKind::Debug, text::debug(value)};
    } else {
        return Field{name, FieldKind::Debug, fmt::format("{}", value)};
    }
}

// A value recorded by its type: text as text, numbers and flags in their
// debug form (so 70.0 is written "70.0").
template <class T>
    requires(TextLike<T> || std::is_arithmetic_v<T>)
[[nodiscard]] Field field(std::string_view name, const T& value) {
    if constexpr (TextLike<T>) {
        return text(name, std::string_view(value));
    } else if constexpr (std::same_as<T, char>) {
        return Field{name, FieldKind::Debug, text::debug(static_cast<int>(value))};
    } else {
        return Field{name, FieldKind::Debug, text::debug(value)};
    }
}

// ---- emission -------------------------------------------------------------

namespace detail {

template <class T>
inline constexpr bool is_field_v = std::same_as<std::remove_cvref_t<T>, Field>;

template <class... Args>
consteval std::size_t format_arg_count() {
    constexpr bool flags[] = {is_field_v<Args>..., true};
    std::size_t n = 0;
    while (n < sizeof...(Args) && !flags[n]) ++n;
    for (std::size_t i = n; i < sizeof...(Args); ++i) {
        if (!flags[i]) return static_cast<std::size_t>(-1);
    }
    return n;
}

template <class Tuple, class Seq>
struct format_string_of;
template <class Tuple, std::size_t... I>
struct format_string_of<Tuple, std::index_sequence<I...>> {
    using type = fmt::format_string<std::tuple_element_t<I, Tuple>...>;
};

// The message format, checked at compile time against the leading non-field
// arguments.
template <class... Args>
struct MessageFormat {
    static constexpr std::size_t N = format_arg_count<Args...>();
    static_assert(N != static_cast<std::size_t>(-1), "log fields must come after the format arguments");

    template <class S>
        requires std::convertible_to<const S&, std::string_view>
    consteval MessageFormat(const S& s) : str(s) {  // NOLINT: implicit by design
        using Checked = typename format_string_of<std::tuple<Args...>, std::make_index_sequence<N>>::type;
        [[maybe_unused]] Checked checked(s);
    }

    std::string_view str;
};

// Builds the event from type-erased format arguments and moves the fields
// in. Every event is put together here: a call site only gathers its
// arguments, where an event built in place was a copy of this per site.
void emit_erased(Level level, std::string_view target, std::string_view format, fmt::format_args args,
                 std::span<Field* const> fields);

template <std::size_t N, class Tuple, std::size_t... I, std::size_t... J>
void emit_impl(Level level, std::string_view target, std::string_view format, Tuple&& args,
               std::index_sequence<I...>, std::index_sequence<J...>) {
    // One slot more, so that an event without fields has an array too.
    Field* const fields[] = {&std::get<N + J>(args)..., nullptr};
    emit_erased(level, target, format, fmt::make_format_args(std::get<I>(args)...),
                std::span<Field* const>(fields, sizeof...(J)));
}

template <class... Args>
void emit(Level level, std::string_view target, MessageFormat<std::type_identity_t<Args>...> format,
          Args&&... args) {
    constexpr std::size_t n = MessageFormat<Args...>::N;
    emit_impl<n>(level, target, format.str, std::forward_as_tuple(std::forward<Args>(args)...),
                 std::make_index_sequence<n>{}, std::make_index_sequence<sizeof...(Args) - n>{});
}

}  // namespace detail

// Test-only: routes events to `subscriber` in place of the installed one
// (nullptr: back to the installed one) and returns the subscriber it
// replaces. Waits for events in flight, so the replaced one may be destroyed
// afterwards. Does not count as the process-wide install.
namespace test_support {
Subscriber* exchange_scoped_subscriber(Subscriber* subscriber) noexcept;
// The same, writing the one it replaces to `previous` before the new one is
// asked anything: a subscriber that hands events on to the one it replaced
// has it from the first event on, on every thread that logs.
void exchange_scoped_subscriber(Subscriber* subscriber, Subscriber*& previous) noexcept;
}

}  // namespace brovand_common::log

// BROVAND_EVENT(level, target, "format {}", args..., fields...): nothing after
// the target is evaluated unless the event passes the filter.
#define BROVAND_EVENT(level, target, ...)                                            \
    do {                                                                             \
        if (::brovand_common::log::enabled((level), (target))) [[unlikely]] {        \
            ::brovand_common::log::detail::emit((level), (target), __VA_ARGS__);     \
        }                                                                            \
    } while (false)

#define BROVAND_TRACE(target, ...) BROVAND_EVENT(::brovand_common::log::Level::Trace, target, __VA_ARGS__)
#define BROVAND_DEBUG(target, ...) BROVAND_EVENT(::brovand_common::log::Level::Debug, target, __VA_ARGS__)
#define BROVAND_INFO(target, ...) BROVAND_EVENT(::brovand_common::log::Level::Info, target, __VA_ARGS__)
#define BROVAND_WARN(target, ...) BROVAND_EVENT(::brovand_common::log::Level::Warn, target, __VA_ARGS__)
#define BROVAND_ERROR(target, ...) BROVAND_EVENT(::brovand_common::log::Level::Error, target, __VA_ARGS__)
