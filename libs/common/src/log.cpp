#include <brovand_common/log.hpp>

#include <mutex>
#include <shared_mutex>

namespace brovand_common::log {
namespace detail {

inline constexpr std::uint8_t NOTHING_PASSES = static_cast<std::uint8_t>(Level::Error) + 1;

std::atomic<std::uint8_t> g_threshold{NOTHING_PASSES};

}  // namespace detail

namespace {

// The one dispatch point of the process. The installed subscriber lives until
// the process ends (it is never destroyed, so no thread can log into a dead
// one during exit); a scoped test subscriber, when set, takes its place.
struct Dispatch {
    std::shared_mutex mutex;
    Subscriber* installed = nullptr;
    Subscriber* scoped = nullptr;

    [[nodiscard]] Subscriber* current() const { return scoped != nullptr ? scoped : installed; }

    // Caller holds the mutex exclusively.
    void update_threshold() {
        std::uint8_t threshold = detail::NOTHING_PASSES;
        if (Subscriber* sub = current()) {
            if (auto max = sub->max_level()) threshold = static_cast<std::uint8_t>(*max);
        }
        detail::g_threshold.store(threshold, std::memory_order_relaxed);
    }
};

Dispatch& dispatch_state() {
    static Dispatch d;
    return d;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

void append_body(std::string& out, const Event& event) {
    out.append(event.target);
    out.append(": ");
    // A line is one event: text from outside formatted into the message or
    // a shown value must not start another line or reach a terminal raw.
    text::append_printable(out, event.message);
    bool need_space = !event.message.empty();
    for (const Field& f : event.fields) {
        if (need_space) out.push_back(' ');
        need_space = true;
        out.append(f.name);
        out.push_back('=');
        if (f.kind == FieldKind::Text) {
            text::append_debug_str(out, f.value);
        } else {
            text::append_printable(out, f.value);
        }
    }
}

std::string format_body(const Event& event) {
    std::string out;
    append_body(out, event);
    return out;
}

Status install(std::unique_ptr<Subscriber> subscriber) {
    if (!subscriber) return fail("no subscriber given");
    Dispatch& d = dispatch_state();
    std::unique_lock lock(d.mutex);
    if (d.installed != nullptr) {
        return fail("a global default trace dispatcher has already been set");
    }
    // Deliberately never freed: see Dispatch.
    d.installed = subscriber.release();
    d.update_threshold();
    return {};
}

void refresh_max_level() noexcept {
    Dispatch& d = dispatch_state();
    std::unique_lock lock(d.mutex);
    d.update_threshold();
}

namespace detail {

bool enabled_slow(Level level, std::string_view target) noexcept {
    Dispatch& d = dispatch_state();
    std::shared_lock lock(d.mutex);
    Subscriber* sub = d.current();
    return sub != nullptr && sub->enabled(level, target);
}

void emit_erased(Level level, std::string_view target, std::string_view format, fmt::format_args args,
                 std::span<Field* const> fields) {
    Event event;
    event.level = level;
    event.target = target;
    fmt::vformat_to(std::back_inserter(event.message), format, args);
    event.fields.reserve(fields.size());
    for (Field* field : fields) event.fields.push_back(std::move(*field));
    dispatch(event);
}

void dispatch(const Event& event) noexcept {
    Dispatch& d = dispatch_state();
    std::shared_lock lock(d.mutex);
    Subscriber* sub = d.current();
    // The subscriber may have changed since the filter ran.
    if (sub != nullptr && sub->enabled(event.level, event.target)) sub->on_event(event);
}

}  // namespace detail

namespace test_support {

void exchange_scoped_subscriber(Subscriber* subscriber, Subscriber*& previous) noexcept {
    Dispatch& d = dispatch_state();
    // The exclusive lock waits for every event in flight to the old one.
    std::unique_lock lock(d.mutex);
    previous = d.scoped;
    d.scoped = subscriber;
    d.update_threshold();
}

Subscriber* exchange_scoped_subscriber(Subscriber* subscriber) noexcept {
    Subscriber* previous = nullptr;
    exchange_scoped_subscriber(subscriber, previous);
    return previous;
}

}  // namespace test_support

}  // namespace brovand_common::log
