// Own headers by relative path: the log-ring benchmark compiles this file
// into its program directly.
#include <brovand/logging/logging.hpp>
#include <brovand/logging/persistent_log_ring.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/panic.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>

namespace brovand::logging {

namespace {

using brovand_common::Error;
using brovand_common::Status;
namespace clk = brovand_common::clock;

constexpr std::string_view LEVEL_WORDS = "`off`, `error`, `warn`, `info`, `debug`, `trace`";

using brovand_common::ascii_case::equals_ignoring_case;

// nullopt inside: "off".
std::expected<std::optional<blog::Level>, std::string> parse_level(std::string_view word) {
    if (equals_ignoring_case(word, "off")) return std::optional<blog::Level>{};
    if (equals_ignoring_case(word, "error")) return blog::Level::Error;
    if (equals_ignoring_case(word, "warn")) return blog::Level::Warn;
    if (equals_ignoring_case(word, "info")) return blog::Level::Info;
    if (equals_ignoring_case(word, "debug")) return blog::Level::Debug;
    if (equals_ignoring_case(word, "trace")) return blog::Level::Trace;
    return std::unexpected(fmt::format("unknown level `{}`, expected one of {}", word, LEVEL_WORDS));
}

// Calls `fn` for every non-empty comma-separated item.
template <class F>
void for_each_item(std::string_view spec, F fn) {
    while (true) {
        const std::size_t comma = spec.find(',');
        const std::string_view item = spec.substr(0, comma);
        if (!item.empty()) fn(item);
        if (comma == std::string_view::npos) return;
        spec.remove_prefix(comma + 1);
    }
}

// Five characters wide, as lines show them.
std::string_view padded_level(blog::Level level) {
    switch (level) {
        case blog::Level::Trace: return "TRACE";
        case blog::Level::Debug: return "DEBUG";
        case blog::Level::Info: return " INFO";
        case blog::Level::Warn: return " WARN";
        case blog::Level::Error: return "ERROR";
    }
    return " INFO";
}

std::string_view level_colour(blog::Level level) {
    switch (level) {
        case blog::Level::Trace: return "\x1b[35m";
        case blog::Level::Debug: return "\x1b[34m";
        case blog::Level::Info: return "\x1b[32m";
        case blog::Level::Warn: return "\x1b[33m";
        case blog::Level::Error: return "\x1b[31m";
    }
    return "\x1b[32m";
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";
constexpr std::string_view RESET = "\x1b[0m";

void append_styled(std::string& out, std::string_view style, std::string_view text) {
    out.append(style);
    out.append(text);
    out.append(RESET);
}

// The body with the target and ":" dimmed and field names italic.
void append_coloured_body(std::string& out, const blog::Event& event) {
    append_styled(out, DIM, event.target);
    append_styled(out, DIM, ":");
    out.push_back(' ');
    brovand_common::text::append_printable(out, event.message);
    bool need_space = !event.message.empty();
    for (const blog::Field& f : event.fields) {
        if (need_space) out.push_back(' ');
        need_space = true;
        append_styled(out, ITALIC, f.name);
        append_styled(out, DIM, "=");
        if (f.kind == blog::FieldKind::Text) {
            brovand_common::text::append_debug_str(out, f.value);
        } else {
            brovand_common::text::append_printable(out, f.value);
        }
    }
}

}  // namespace

// ---- filter ---------------------------------------------------------------

std::expected<Directive, std::string> parse_directive(std::string_view item) {
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::unexpected(std::move(level.error()));
        return Directive{{}, *level};
    }
    const std::string_view target = item.substr(0, eq);
    if (target.empty()) return std::unexpected(std::string("empty target before `=`"));
    auto level = parse_level(item.substr(eq + 1));
    if (!level) return std::unexpected(std::move(level.error()));
    return Directive{std::string(target), *level};
}

void Filter::add(Directive directive) {
    for (auto it = m_directives.begin(); it != m_directives.end(); ++it) {
        if (it->target == directive.target) {
            it->level = directive.level;
            return;
        }
    }
    auto pos = m_directives.begin();
    while (pos != m_directives.end() && pos->target.size() >= directive.target.size()) ++pos;
    m_directives.insert(pos, std::move(directive));
}

std::expected<Filter, std::string> Filter::parse_strict(std::string_view spec) {
    Filter filter;
    std::optional<std::string> failure;
    for_each_item(spec, [&](std::string_view item) {
        if (failure) return;
        auto d = parse_directive(item);
        if (!d) {
            failure = std::move(d.error());
            return;
        }
        filter.add(std::move(*d));
    });
    if (failure) return std::unexpected(std::move(*failure));
    return filter;
}

Filter Filter::parse_lenient(std::string_view spec, std::vector<std::string>& ignored) {
    Filter filter;
    for_each_item(spec, [&](std::string_view item) {
        auto d = parse_directive(item);
        if (!d) {
            ignored.push_back(fmt::format("ignoring `{}`: {}", item, d.error()));
            return;
        }
        filter.add(std::move(*d));
    });
    return filter;
}

bool Filter::enabled(blog::Level level, std::string_view target) const noexcept {
    // Longest target first, so the first match is the most specific.
    for (const Directive& d : m_directives) {
        if (target.starts_with(d.target)) return d.level.has_value() && level >= *d.level;
    }
    return false;
}

std::optional<blog::Level> Filter::max_level() const noexcept {
    std::optional<blog::Level> most;
    for (const Directive& d : m_directives) {
        if (d.level && (!most || *d.level < *most)) most = d.level;
    }
    return most;
}

std::string default_filter_string(std::string_view log_level) {
    std::string out;
    // The owner-credential store, the configuration migration and the pool
    // client's job and share filters log under names of their own; what they
    // say (a store moved aside, a lockout, a migrated file, a pool job or
    // share skipped) is what an operator must see by default.
    for (std::string_view target : {"brovand", "brovand_hal", "brovand_asic", "brovand_stratum", "brovand_thermal",
                                    "brovand_diagnostics", "brovand_api", "boot", "auth_persistence", "auth_perms",
                                    "auth_session_store", "auth_ratelimit", "config_migrate", "stratum_v1"}) {
        if (!out.empty()) out.push_back(',');
        out.append(target);
        out.push_back('=');
        out.append(log_level);
    }
    // The HTTP stack's protocol, middleware and routing layers are chatty
    // below warn.
    out.append(",brovand_api::http=warn,brovand_api::middleware=warn,brovand_api::router=warn");
    return out;
}

Filter filter_from_env(const std::optional<std::string>& value, std::string_view log_level,
                       LineWriter& diagnostics) {
    if (value) {
        // Set but empty: an explicit "log nothing".
        if (value->empty()) return Filter{};
        auto strict = Filter::parse_strict(*value);
        if (strict) return std::move(*strict);
    }
    std::vector<std::string> ignored;
    Filter filter = Filter::parse_lenient(default_filter_string(log_level), ignored);
    for (std::string& line : ignored) {
        line.push_back('\n');
        (void)diagnostics.write(line);
    }
    return filter;
}

bool colour_from_env(const std::optional<std::string>& no_color) { return !no_color || no_color->empty(); }

// ---- timestamps -----------------------------------------------------------

LogClock::LogClock(const clk::Clock& clock) : m_clock(&clock), m_start(clock.now()) {}

void LogClock::format_timestamp(std::string& out) const {
    using namespace std::chrono;
    const clk::SystemTime wall = m_clock->wall_now();
    auto inserter = std::back_inserter(out);
    if (!clk::wall_clock_is_set(wall)) {
        const clk::Duration elapsed = std::max(clk::Duration::zero(), m_clock->now() - m_start);
        const auto secs = duration_cast<seconds>(elapsed);
        const auto millis = duration_cast<milliseconds>(elapsed - secs);
        fmt::format_to(inserter, "+{}.{:03}s", secs.count(), millis.count());
        return;
    }
    const auto day = floor<days>(wall);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> tod{duration_cast<nanoseconds>(wall - day)};
    // A nanosecond wall clock ends in 2262, so the year always has four digits.
    fmt::format_to(inserter, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                   tod.minutes().count(), tod.seconds().count(), tod.subseconds().count() / 1000);
}

// ---- outputs --------------------------------------------------------------

Status write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno));
        }
        if (n == 0) return brovand_common::fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status FdWriter::write(std::string_view bytes) { return write_all_fd(m_fd, bytes); }

// ---- subscriber -----------------------------------------------------------

LineSubscriber::LineSubscriber(Filter filter, LogClock clock, bool colour, std::unique_ptr<LineWriter> out,
                               std::shared_ptr<LineWriter> err)
    : m_filter(std::move(filter)),
      m_clock(clock),
      m_colour(colour),
      m_out(std::move(out)),
      m_err(std::move(err)) {}

std::optional<blog::Level> LineSubscriber::max_level() const noexcept { return m_filter.max_level(); }

bool LineSubscriber::enabled(blog::Level level, std::string_view target) const noexcept {
    return m_filter.enabled(level, target);
}

void LineSubscriber::format_line(std::string& out, const blog::Event& event) const {
    if (m_colour) {
        out.append(DIM);
        m_clock.format_timestamp(out);
        out.append(RESET);
        out.push_back(' ');
        append_styled(out, level_colour(event.level), padded_level(event.level));
        out.push_back(' ');
        append_coloured_body(out, event);
    } else {
        m_clock.format_timestamp(out);
        out.push_back(' ');
        out.append(padded_level(event.level));
        out.push_back(' ');
        blog::append_body(out, event);
    }
    out.push_back('\n');
}

void LineSubscriber::on_event(const blog::Event& event) noexcept {
    // One buffer per thread: after the first lines, formatting allocates
    // nothing.
    thread_local std::string line;
    line.clear();
    format_line(line, event);
    Status st = m_out->write(line);
    if (!st) {
        (void)m_err->write(fmt::format("Unable to write a log line to standard output: {}\n",
                                       st.error().display_chain()));
    }
}

EnvValues read_env() {
    return EnvValues{brovand_common::env::var(FILTER_ENV), brovand_common::env::var(NO_COLOR_ENV)};
}

std::unique_ptr<LineSubscriber> build_subscriber(const EnvValues& env, std::string_view log_level,
                                                 const clk::Clock& clock, std::unique_ptr<LineWriter> out,
                                                 std::shared_ptr<LineWriter> err) {
    Filter filter = filter_from_env(env.filter, log_level, *err);
    return std::make_unique<LineSubscriber>(std::move(filter), LogClock(clock), colour_from_env(env.no_color),
                                            std::move(out), std::move(err));
}

void warn_if_clock_unset(const clk::Clock& clock) {
    if (clk::wall_clock_is_set(clock.wall_now())) return;
    BROVAND_WARN("boot",
                 "log timestamps are uptime-relative (+SSSS.mmm) (no RTC / time not yet synced); they switch to "
                 "wall-clock automatically once SNTP (S41ntp) steps the clock");
}

void init(std::string_view log_level, const brovand_common::fs::Root& root) {
    // Lives as long as the installed subscriber: the rest of the process.
    static const clk::RealClock real_clock;

    auto err = std::make_shared<FdWriter>(STDERR_FILENO);
    const EnvValues env = read_env();
    Filter filter = filter_from_env(env.filter, log_level, *err);

    std::unique_ptr<LineWriter> out;
    auto ring = persistent_log_ring::open(root);
    if (!ring) {
        (void)err->write("persistent log ring unavailable; continuing with stdout logging: " +
                         ring.error().display_chain() + "\n");
    } else if (*ring) {
        out = std::make_unique<persistent_log_ring::RingTeeWriter>(std::move(*ring), STDOUT_FILENO);
    }
    if (!out) out = std::make_unique<FdWriter>(STDOUT_FILENO);

    auto subscriber = std::make_unique<LineSubscriber>(std::move(filter), LogClock(real_clock),
                                                       colour_from_env(env.no_color), std::move(out), err);
    Status installed = blog::install(std::move(subscriber));
    if (!installed) {
        const std::string message = "Unable to install global subscriber: " + installed.error().display_chain();
        brovand_common::panic::run_hook({message, ""});
        std::abort();
    }
    warn_if_clock_unset(real_clock);
}

}  // namespace brovand::logging
