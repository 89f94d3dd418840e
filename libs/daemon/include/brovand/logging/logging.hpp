#pragma once
// The daemon's one log subscriber: which events pass (the filter), what a
// line looks like, and where lines go (standard output, plus the persistent
// log ring when it is open). The same bytes reach the console and the ring
// files the web API serves, so the line format is fixed:
//
//   2024-05-01T12:34:56.123456Z  WARN brovand::restart: Scheduled daemon restart reason="a \"b\"" delay_s=5
//
// init() installs it once per process. The pieces are built separately so
// tests can assemble a subscriber around their own clock and writers without
// installing anything.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/log.hpp>

namespace brovand::logging {

namespace blog = brovand_common::log;

// Names of the environment switches read by init().
inline constexpr std::string_view FILTER_ENV = "BROVAND_LOG";
inline constexpr std::string_view NO_COLOR_ENV = "NO_COLOR";

// ---- filter ---------------------------------------------------------------

// `target=level` or a bare level (empty target: every target). No level
// (nullopt) is "off".
struct Directive {
    std::string target;
    std::optional<blog::Level> level;
    friend bool operator==(const Directive&, const Directive&) = default;
};

// Which events pass. The directive with the longest target that is a prefix
// of the event's target decides; an event no directive matches is dropped.
class Filter {
public:
    Filter() = default;  // no directives: nothing passes

    // Every item must parse; the first that does not gives its error text.
    [[nodiscard]] static std::expected<Filter, std::string> parse_strict(std::string_view spec);
    // Items that do not parse are skipped; each adds "ignoring `item`: reason"
    // to `ignored`.
    [[nodiscard]] static Filter parse_lenient(std::string_view spec, std::vector<std::string>& ignored);

    [[nodiscard]] bool enabled(blog::Level level, std::string_view target) const noexcept;
    // The most verbose level any directive lets through; nullopt when none does.
    [[nodiscard]] std::optional<blog::Level> max_level() const noexcept;
    // Longest target first; a repeated target keeps the later directive.
    [[nodiscard]] const std::vector<Directive>& directives() const { return m_directives; }

private:
    void add(Directive directive);
    std::vector<Directive> m_directives;
};

// One item of a filter: "target=level" or "level", level words in any ASCII
// case. Error: the reason the item does not parse.
[[nodiscard]] std::expected<Directive, std::string> parse_directive(std::string_view item);

// The filter used when BROVAND_LOG gives none: our own targets and "boot" at
// `log_level` (inserted verbatim), the HTTP stack capped at warn.
[[nodiscard]] std::string default_filter_string(std::string_view log_level);

// The filter for a BROVAND_LOG value (nullopt: unset or not valid UTF-8).
// A set, non-empty value that parses wholly is the filter; one bad item drops
// the whole value silently for the default string. Set but empty: nothing
// passes. The default string's bad items are reported on `diagnostics` as
// "ignoring `item`: reason\n".
class LineWriter;
[[nodiscard]] Filter filter_from_env(const std::optional<std::string>& value, std::string_view log_level,
                                     LineWriter& diagnostics);

// Colour is on unless NO_COLOR is set to a non-empty value.
[[nodiscard]] bool colour_from_env(const std::optional<std::string>& no_color);

// ---- timestamps -----------------------------------------------------------

// The subscriber's timer. Started at set-up; each line reads the wall clock
// anew, so lines switch to wall-clock time once the clock has been stepped.
class LogClock {
public:
    explicit LogClock(const brovand_common::clock::Clock& clock);

    // Wall clock set: "2024-05-01T12:34:56.123456Z" (UTC, microseconds).
    // Not set (before 2020 or before the epoch): time since the start as
    // "+5.003s" (whole seconds, then milliseconds).
    void format_timestamp(std::string& out) const;

private:
    const brovand_common::clock::Clock* m_clock;
    brovand_common::clock::Instant m_start;
};

// ---- outputs --------------------------------------------------------------

// Where formatted lines go. write() gets one whole line and writes all of it.
class LineWriter {
public:
    virtual ~LineWriter() = default;
    [[nodiscard]] virtual brovand_common::Status write(std::string_view bytes) = 0;
};

// A file descriptor (standard output, standard error): writes all bytes,
// retrying interrupted and partial writes.
class FdWriter final : public LineWriter {
public:
    explicit FdWriter(int fd) : m_fd(fd) {}
    [[nodiscard]] brovand_common::Status write(std::string_view bytes) override;

private:
    int m_fd;
};

// Writes all of `bytes` to `fd`; the operating system's error otherwise.
[[nodiscard]] brovand_common::Status write_all_fd(int fd, std::string_view bytes);

// ---- subscriber -----------------------------------------------------------

// Formats each passing event once and hands the line to `out`. A failed
// write is reported on `err` and the line is dropped.
class LineSubscriber final : public blog::Subscriber {
public:
    LineSubscriber(Filter filter, LogClock clock, bool colour, std::unique_ptr<LineWriter> out,
                   std::shared_ptr<LineWriter> err);

    [[nodiscard]] std::optional<blog::Level> max_level() const noexcept override;
    [[nodiscard]] bool enabled(blog::Level level, std::string_view target) const noexcept override;
    void on_event(const blog::Event& event) noexcept override;

    // The bytes of one line for `event`, line feed included.
    void format_line(std::string& out, const blog::Event& event) const;

private:
    Filter m_filter;
    LogClock m_clock;
    bool m_colour;
    std::unique_ptr<LineWriter> m_out;
    std::shared_ptr<LineWriter> m_err;
};

// The environment values the set-up reads.
struct EnvValues {
    std::optional<std::string> filter;    // BROVAND_LOG
    std::optional<std::string> no_color;  // NO_COLOR
};
[[nodiscard]] EnvValues read_env();

// The subscriber init() would install, from explicit inputs. `err` receives
// the filter diagnostics now and failed writes later.
[[nodiscard]] std::unique_ptr<LineSubscriber> build_subscriber(const EnvValues& env, std::string_view log_level,
                                                               const brovand_common::clock::Clock& clock,
                                                               std::unique_ptr<LineWriter> out,
                                                               std::shared_ptr<LineWriter> err);

// Emits the "boot" WARN that timestamps are uptime-relative when the wall
// clock is not set; nothing otherwise.
void warn_if_clock_unset(const brovand_common::clock::Clock& clock);

// Sets up logging for the process: filter from BROVAND_LOG (or the default
// string with `log_level`), the persistent log ring under `root` unless
// switched off, colour per NO_COLOR, then installs the subscriber and checks
// the wall clock. Call once, early; a second call (or any earlier install)
// is a fault and panics with "Unable to install global subscriber".
void init(std::string_view log_level, const brovand_common::fs::Root& root);

}  // namespace brovand::logging
