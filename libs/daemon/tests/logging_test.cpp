/*
 * Checks the daemon's log output from event to finished line: layout, escaping, colour,
 * timestamps, level filter and the one-time process set-up. A Harness puts a subscriber with a
 * test clock in the facade's scoped slot, so the log macros run through the real filter and
 * formatter, and the finished bytes land in a Sink that the test compares whole. A second Sink
 * collects what the logger says about its own trouble, such as failed writes and bad directives.
 * Filter and timestamp tests also call those parts directly, without a subscriber. Set-up that can
 * happen once per process runs in death-test children, whose exit code, stderr and files the
 * parent inspects.
 */
#include <brovand/logging/logging.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <brovand_common/log_mask.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

namespace {

namespace logging = brovand::logging;
namespace blog = brovand_common::log;
using brovand_common::clock::SystemTime;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using brovand_common::sim::TestClock;
using namespace std::chrono_literals;

// Builds a wall time from seconds since the Unix epoch plus nanoseconds; negative seconds give a
// time before 1970.
SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
    return SystemTime(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

constexpr std::int64_t MAY_2024 = 1714566896;  // 2024-05-01T12:34:56Z

// The whole line with its newline. The "+0.000s" prefix holds only if the test clock has not been
// advanced since the subscriber was built.
constexpr std::string_view CLOCK_WARNING =
    "+0.000s  WARN boot: log timestamps are uptime-relative (+SSSS.mmm) (no RTC / time not yet synced); they "
    "switch to wall-clock automatically once SNTP (S41ntp) steps the clock\n";

// What a subscriber wrote; shared so the test reads it after handing the
// writer over.
struct Sink {
    std::mutex mutex;
    std::string text;
    // Returns a copy made under the lock, so the caller holds no reference into text that a writer
    // may still be growing.
    [[nodiscard]] std::string get() {
        std::lock_guard lock(mutex);
        return text;
    }
};

// Shares ownership of the sink, because the writer itself is moved into the subscriber while the
// test goes on reading the text.
class SinkWriter final : public logging::LineWriter {
public:
    explicit SinkWriter(std::shared_ptr<Sink> sink) : m_sink(std::move(sink)) {}
    brovand_common::Status write(std::string_view bytes) override {
        std::lock_guard lock(m_sink->mutex);
        m_sink->text.append(bytes);
        return {};
    }

private:
    std::shared_ptr<Sink> m_sink;
};

class BrokenPipeWriter final : public logging::LineWriter {
public:
    brovand_common::Status write(std::string_view) override {
        // EPIPE is 32 on Linux, which is where "Broken pipe (os error 32)" in the failed-write
        // test comes from.
        return std::unexpected(brovand_common::Error::from_errno(EPIPE));
    }
};

// A subscriber built as init() builds it, around a test clock and in-memory
// outputs, that receives the facade's events for the test's scope.
class Harness {
public:
    // The log level goes into the default filter when env holds no filter. A null out_writer means
    // that lines are captured in `out`; a test that passes its own writer finds `out` empty.
    explicit Harness(const logging::EnvValues& env, std::string_view log_level = "info",
                     std::unique_ptr<logging::LineWriter> out_writer = nullptr)
        : clock(io) {
        if (!out_writer) out_writer = std::make_unique<SinkWriter>(out);
        subscriber = logging::build_subscriber(env, log_level, clock, std::move(out_writer),
                                               std::make_shared<SinkWriter>(err));
        // From here the log macros reach this subscriber. The one it displaces is kept for the
        // destructor, so harnesses that overlap must end in reverse order.
        m_previous = blog::test_support::exchange_scoped_subscriber(subscriber.get());
    }
    // The destructor body runs before the members are destroyed, so the facade has let go of the
    // subscriber by the time it is freed.
    ~Harness() { blog::test_support::exchange_scoped_subscriber(m_previous); }
    // A copy would put the previous subscriber back a second time, when its own scope ends.
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Declaration order matters: the clock is constructed from io, and the subscriber, declared
    // after both of them and the sinks, is destroyed before them.
    boost::asio::io_context io;
    TestClock clock;
    std::shared_ptr<Sink> out = std::make_shared<Sink>();
    std::shared_ptr<Sink> err = std::make_shared<Sink>();
    std::unique_ptr<logging::LineSubscriber> subscriber;

private:
    // Not owned; only held to be put back.
    blog::Subscriber* m_previous = nullptr;
};

const logging::EnvValues PLAIN{std::nullopt, "1"};  // default filter, colour off

TEST(LogLine, ShowsTimestampLevelTargetMessageAndFields) {
    Harness h(PLAIN);
    h.clock.set_wall(at(MAY_2024, 123'456'789));
    const std::string reason = "a \"b\"";
    BROVAND_WARN("brovand::restart", "Scheduled daemon restart via init.d", blog::text("reason", reason),
                 blog::field("delay_s", 5));
    // The nanoseconds are cut to microseconds, not rounded: 123'456'789 shows as .123456, not
    // .123457. The text field is quoted with its inner quotes escaped, while the number stands
    // bare.
    EXPECT_EQ(h.out->get(),
              "2024-05-01T12:34:56.123456Z  WARN brovand::restart: Scheduled daemon restart via init.d "
              "reason=\"a \\\"b\\\"\" delay_s=5\n");
}

// A pool's or a peer's text formatted into a message or a shown value stays
// on its line and sends no escape to a terminal, in plain and coloured lines.
TEST(LogLine, OutsideTextCannotStartALineOrReachTheTerminalRaw) {
    const std::string pool_text = "hi\nFAKE ERROR brovand::daemon: forged\r\x1b[2J\x07 \"q\" \\ caf\xc3\xa9\xc2\x9b";
    const std::string shown = R"(hi\nFAKE ERROR brovand::daemon: forged\r\u{1b}[2J\u{7} "q" \ café\u{9b})";
    for (const bool colour : {false, true}) {
        SCOPED_TRACE(colour);
        Harness h(colour ? logging::EnvValues{std::nullopt, std::nullopt} : PLAIN);
        BROVAND_WARN("brovand::x", "MESSAGE FROM POOL OPERATOR: {}", pool_text, blog::display("why", pool_text));
        const std::string line = h.out->get();
        // The one newline allowed is the terminator of the line itself.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_NE(line.find("MESSAGE FROM POOL OPERATOR: " + shown), std::string::npos) << line;
        // The field comes last and its value is shown unquoted, so the escaped text must be
        // followed directly by the line end, in colour too.
        EXPECT_NE(line.find(shown + "\n"), std::string::npos) << line;
        // A coloured line carries escapes of its own, so the search is for the clear-screen
        // sequence from the input rather than for any ESC byte.
        EXPECT_EQ(line.find("\x1b[2J"), std::string::npos);
    }
}

TEST(LogLine, LevelsArePaddedToFiveAndFieldsKeepTheirForm) {
    Harness h(PLAIN, "trace");
    h.clock.set_wall(at(MAY_2024));
    BROVAND_TRACE("brovand::x", "t");
    BROVAND_DEBUG("brovand::x", "d");
    BROVAND_INFO("brovand::x", "i {}", 1);
    // With an empty message the fields follow the target after a single space. The same 70.0
    // prints as 70 through display() and as 70.0 through field().
    BROVAND_WARN("brovand::x", "", blog::display("shown", 70.0), blog::field("debugged", 70.0));
    BROVAND_ERROR("brovand::x", "e");
    EXPECT_EQ(h.out->get(),
              "2024-05-01T12:34:56.000000Z TRACE brovand::x: t\n"
              "2024-05-01T12:34:56.000000Z DEBUG brovand::x: d\n"
              "2024-05-01T12:34:56.000000Z  INFO brovand::x: i 1\n"
              "2024-05-01T12:34:56.000000Z  WARN brovand::x: shown=70 debugged=70.0\n"
              "2024-05-01T12:34:56.000000Z ERROR brovand::x: e\n");
}

TEST(LogLine, ColourStylesEachPartAndNoColorTurnsItOff) {
    Harness h({std::nullopt, ""});  // NO_COLOR set but empty: colour stays on
    BROVAND_WARN("brovand::x", "m", blog::field("k", 1));
    // The padding blank of " WARN" lies inside the yellow span, and the field name is italic. The
    // date is the test clock's starting wall time, since this test sets none.
    EXPECT_EQ(h.out->get(),
              "\x1b[2m2026-01-01T00:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mbrovand::x\x1b[0m\x1b[2m:"
              "\x1b[0m m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m1\n");

    struct Case {
        std::optional<std::string> no_color;  // nullopt: unset
        bool colour;
    };
    // Only a non-empty, readable value turns colour off: "1" does, while "" does not, and neither
    // does "\xff", which is not valid UTF-8.
    for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"1", false}, Case{"\xff", true}}) {
        SCOPED_TRACE(c.no_color.value_or("<unset>"));
        // The override must still be alive when read_env() runs below, so it is bound to a
        // variable instead of being left a temporary.
        auto env = c.no_color ? EnvOverride("NO_COLOR", *c.no_color) : EnvOverride::unset("NO_COLOR");
        EXPECT_EQ(logging::colour_from_env(logging::read_env().no_color), c.colour);
    }
}

// A failed write does not stop the logger: the second event is tried again and gets its own
// report, so two events give two identical lines.
TEST(LogLine, FailedWriteIsReportedOnStderrForEachLine) {
    Harness h(PLAIN, "info", std::make_unique<BrokenPipeWriter>());
    BROVAND_INFO("brovand::x", "one");
    BROVAND_INFO("brovand::x", "two");
    EXPECT_EQ(h.err->get(),
              "Unable to write a log line to standard output: Broken pipe (os error 32)\n"
              "Unable to write a log line to standard output: Broken pipe (os error 32)\n");
}

TEST(LogClock, FormatsWallClockOrTimeSinceStart) {
    struct Case {
        SystemTime wall;
        std::chrono::nanoseconds since_start;
        std::string_view expected;
    };
    // The switch lies at 1577836800, the start of 2020 in UTC. One nanosecond earlier still prints
    // the time since start, and the boundary itself prints the date. Both forms cut off extra
    // digits: 61 s + 7'999'999 ns gives +61.007s, and 1'999 ns gives .000001.
    const Case cases[] = {
        {at(1577836799), 5003ms, "+5.003s"},
        {at(1577836799, 999'999'999), 0ns, "+0.000s"},
        {at(-10), 61s + 7'999'999ns, "+61.007s"},
        {at(1577836800), 5003ms, "2020-01-01T00:00:00.000000Z"},
        {at(1709251199, 1'999), 0ns, "2024-02-29T23:59:59.000001Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        boost::asio::io_context io;
        TestClock clock(io);
        // Has to be built before the clock advances, because the elapsed time is counted from its
        // construction.
        const logging::LogClock log_clock(clock);
        clock.advance(c.since_start);
        // Set after the advance, so that the wall time is exactly the case's value when the
        // timestamp is formatted.
        clock.set_wall(c.wall);
        std::string out;
        log_clock.format_timestamp(out);
        EXPECT_EQ(out, c.expected);
    }
}

// The form is chosen anew for each line, so a clock step between two events changes the second
// line without rebuilding the subscriber.
TEST(LogClock, LinesTurnToWallClockOnceTheClockIsStepped) {
    Harness h(PLAIN);
    h.clock.set_wall(at(1000));
    h.clock.advance(5003ms);
    BROVAND_INFO("brovand::x", "before");
    h.clock.set_wall(at(MAY_2024));
    BROVAND_INFO("brovand::x", "after");
    EXPECT_EQ(h.out->get(),
              "+5.003s  INFO brovand::x: before\n"
              "2024-05-01T12:34:56.000000Z  INFO brovand::x: after\n");
}

TEST(LogClock, WarnsOnceAtStartOnlyBelowTheSetThreshold) {
    // The last second before the threshold and a time before 1970 both warn; the threshold itself
    // does not. The first element names its type so that the braced pairs after it can convert to
    // it.
    for (const auto& [secs, expected] : {std::pair<std::int64_t, std::string_view>{1577836799, CLOCK_WARNING},
                                         {-1, CLOCK_WARNING},
                                         {1577836800, ""}}) {
        SCOPED_TRACE(secs);
        Harness h(PLAIN);
        h.clock.set_wall(at(secs));
        logging::warn_if_clock_unset(h.clock);
        EXPECT_EQ(h.out->get(), expected);
    }
}

// ---- filter ---------------------------------------------------------------

struct Probe {
    std::string_view target;
    blog::Level level;
    bool passes;
};

// Uses EXPECT, so one wrong probe does not hide the others; the trace names the target and level
// that failed.
void expect_probes(const logging::Filter& filter, std::initializer_list<Probe> probes) {
    for (const Probe& p : probes) {
        SCOPED_TRACE(testing::Message() << p.target << " at " << blog::level_name(p.level));
        EXPECT_EQ(filter.enabled(p.level, p.target), p.passes);
    }
}

using blog::Level;

TEST(LogFilter, DefaultStringPassesOurTargetsAtTheLevelAndCapsTheHttpStack) {
    auto err = std::make_shared<Sink>();
    SinkWriter diagnostics(err);
    const logging::Filter filter = logging::filter_from_env(std::nullopt, "info", diagnostics);
    // A target that no directive covers, such as asio, is off even at Error, as the default string
    // has no bare level. The HTTP targets have longer directives that cap them at Warn, which win
    // over the one for brovand_api.
    expect_probes(filter, {
                              {"brovand", Level::Info, true},
                              {"brovand::runtime::api", Level::Info, true},
                              {"brovand::runtime::api", Level::Debug, false},
                              {"brovand_hal::gpio", Level::Info, true},
                              {"brovand_asic", Level::Warn, true},
                              {"brovand_stratum::v2", Level::Info, true},
                              {"brovand_thermal", Level::Info, true},
                              {"brovand_diagnostics", Level::Error, true},
                              {"brovand_api::routes", Level::Info, true},
                              {"boot", Level::Info, true},
                              {"boot", Level::Debug, false},
                              {"brovand_api::http", Level::Info, false},
                              {"brovand_api::http::conn", Level::Warn, true},
                              {"brovand_api::middleware", Level::Error, true},
                              {"brovand_api::router", Level::Info, false},
                              {"asio", Level::Error, false},
                              {"grpc", Level::Error, false},
                          });
    // The highest level that any directive lets through, so the caps at Warn do not lower it.
    EXPECT_EQ(filter.max_level(), Level::Info);
    EXPECT_EQ(err->get(), "");
}

TEST(LogFilter, VariableParsesStrictlyAndLongestTargetDecides) {
    // Empty items between commas are skipped, level names ignore case, and the bare "Warn" applies
    // to targets that no other item matches. Targets match as plain prefixes, not at "::" borders:
    // brovand::restarter falls under brovand::restart=off, which beats the shorter brovand=DEBUG.
    auto filter = logging::Filter::parse_strict(",brovand=DEBUG,brovand::restart=off,,Warn,brovand_hal=trace,");
    ASSERT_TRUE(filter.has_value()) << filter.error();
    expect_probes(*filter, {
                               {"brovand::main", Level::Debug, true},
                               {"brovand::main", Level::Trace, false},
                               {"brovand::restart", Level::Error, false},
                               {"brovand::restarter", Level::Error, false},
                               {"brovand_hal::uio", Level::Trace, true},
                               {"hyper", Level::Warn, true},
                               {"hyper", Level::Info, false},
                           });
    EXPECT_EQ(filter->max_level(), Level::Trace);

    struct Bad {
        std::string_view item;
        std::string_view reason;
    };
    // The split is at the first "=", so "a=b=info" leaves "b=info" as the level. An item without
    // "=" is read as a level, and blanks are not trimmed.
    for (const Bad& b : {Bad{"brovand=loud", "unknown level `loud`"}, Bad{"loud", "unknown level `loud`"},
                         Bad{"=info", "empty target before `=`"}, Bad{"brovand=", "unknown level ``"},
                         Bad{"a=b=info", "unknown level `b=info`"}, Bad{" info", "unknown level ` info`"}}) {
        SCOPED_TRACE(b.item);
        auto d = logging::parse_directive(b.item);
        ASSERT_FALSE(d.has_value());
        EXPECT_THAT(d.error(), testing::StartsWith(std::string(b.reason)));
    }
}

TEST(LogFilter, EnvironmentValueChoosesTheFilter) {
    struct Case {
        std::string_view name;
        std::optional<std::string> value;
        std::initializer_list<Probe> probes;
        // Holds nullopt when no level passes for any target.
        std::optional<Level> max;
    };
    // A valid value replaces the default string instead of adding to it: with "brovand=debug",
    // boot is silent even at Error.
    const Case cases[] = {
        {"unset",
         std::nullopt,
         {{"brovand::x", Level::Info, true},
          {"brovand::x", Level::Debug, false},
          {"auth_persistence", Level::Warn, true},
          {"auth_ratelimit", Level::Warn, true},
          {"config_migrate", Level::Info, true},
          {"stratum_v1", Level::Warn, true},
          {"hyper", Level::Info, false}},
         Level::Info},
        {"valid", "brovand=debug", {{"brovand::x", Level::Debug, true}, {"boot", Level::Error, false}}, Level::Debug},
        // One bad item drops the whole value, silently.
        {"one bad item",
         "brovand=debug,brovand_hal=loud",
         {{"brovand::x", Level::Debug, false}, {"brovand_hal", Level::Info, true}},
         Level::Info},
        // Set but empty: nothing at all passes.
        {"empty", "", {{"brovand::x", Level::Error, false}, {"boot", Level::Error, false}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.value ? EnvOverride("BROVAND_LOG", *c.value) : EnvOverride::unset("BROVAND_LOG");
        auto err = std::make_shared<Sink>();
        SinkWriter diagnostics(err);
        const logging::Filter filter = logging::filter_from_env(logging::read_env().filter, "info", diagnostics);
        expect_probes(filter, c.probes);
        EXPECT_EQ(filter.max_level(), c.max);
        EXPECT_EQ(err->get(), "");
    }
}

TEST(LogFilter, EmptyVariableSilencesEvenTheClockWarning) {
    Harness h({std::string(), "1"});
    // Time 0 is below the threshold, so the warning is really issued here and it is the filter
    // that stops it.
    h.clock.set_wall(at(0));
    logging::warn_if_clock_unset(h.clock);
    BROVAND_ERROR("brovand::x", "e");
    EXPECT_EQ(h.out->get(), "");
}

TEST(LogFilter, BadLogLevelIsReportedPerDirectiveAndOnlyTheCapsRemain) {
    // The level is put into the default string's directives, so "verbose" spoils each one that
    // takes it. Unlike a bad variable, which is dropped whole, this drops only the bad directives,
    // and the HTTP caps survive because they carry their own level.
    Harness h(PLAIN, "verbose");
    std::string expected;
    // Listed in the order of the default string, since the reports are compared as one text.
    for (std::string_view target : {"brovand", "brovand_hal", "brovand_asic", "brovand_stratum", "brovand_thermal",
                                    "brovand_diagnostics", "brovand_api", "boot", "auth_persistence", "auth_perms",
                                    "auth_session_store", "auth_ratelimit", "config_migrate", "stratum_v1"}) {
        expected += fmt::format(
            "ignoring `{}=verbose`: unknown level `verbose`, expected one of `off`, `error`, `warn`, `info`, "
            "`debug`, `trace`\n",
            target);
    }
    EXPECT_EQ(h.err->get(), expected);
    BROVAND_ERROR("brovand::x", "silent");
    BROVAND_WARN("brovand_api::http", "capped");
    BROVAND_INFO("brovand_api::router", "below the cap");
    // The Info event was logged after this one, so it would end the text if the cap let it
    // through.
    EXPECT_THAT(h.out->get(), testing::EndsWith(" WARN brovand_api::http: capped\n"));
    EXPECT_EQ(h.subscriber->max_level(), Level::Warn);
}

// ---- process-wide set-up (in a forked child: it installs once per process) ----

class LoggingInitDeathTest : public testing::Test {
protected:
    TempRoot root;
    // Set in the parent before the child starts, so that variables from the environment the tests
    // run in cannot change what init() does.
    EnvOverride filter = EnvOverride::unset("BROVAND_LOG");
    EnvOverride no_color{"NO_COLOR", "1"};
    EnvOverride ring_dir = EnvOverride::unset("BROVAOS_LOG_RING_DIR");
    EnvOverride ring_off = EnvOverride::unset("BROVAOS_LOG_RING_DISABLE");
};

TEST_F(LoggingInitDeathTest, InstallsTheSubscriberWithTheRingUnderTheRoot) {
    // std::_Exit skips destructors, so the child does not delete the shared temporary root, and
    // the ring must already have reached its files by then for the parent to read it.
    EXPECT_EXIT(
        {
            logging::init("info", root.root());
            BROVAND_INFO("brovand::init_test", "through the ring");
            BROVAND_DEBUG("brovand::init_test", "filtered");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    const std::string cursor = root.read("/tmp/brova/log/brovand-log-ring.cursor.json");
    ASSERT_THAT(cursor, testing::StartsWith("{\"active_index\":0,\"offsets\":["));
    // A sequence of 1 shows that only the Info line was stored; the Debug event was filtered
    // before the ring.
    EXPECT_THAT(cursor, testing::EndsWith("\"sequence\":1}"));
    std::ifstream in(root.path("/tmp/brova/log/brovand-log-ring0.log"), std::ios::binary);
    // Filled with zeros beforehand, so the text ends at the first NUL whether the ring file is
    // shorter than the buffer or padded with zeros itself.
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_THAT(head.substr(0, head.find('\0')), testing::EndsWith(" INFO brovand::init_test: through the ring\n"));
}

TEST_F(LoggingInitDeathTest, RingErrorIsReportedAndStdoutLoggingContinues) {
    // A regular file at this path makes creating the directory fail. The child must still exit
    // with 0, and the message names the path without the temporary root.
    root.write("/tmp/brova/log", "a file where the directory belongs");
    EXPECT_EXIT(
        {
            logging::init("info", root.root());
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "^persistent log ring unavailable; continuing with stdout logging: creating log ring dir /tmp/brova/log: ");
}

TEST_F(LoggingInitDeathTest, SecondInstallPanics) {
    // Both calls run in the child, so the parent never gets a global subscriber that would affect
    // later tests.
    EXPECT_DEATH(
        {
            logging::init("info", root.root());
            logging::init("info", root.root());
        },
        "Unable to install global subscriber");
}

// The exit code carries the result out of the child, so all the conditions are folded into 0 or 1:
// the switch starts unset, the first set succeeds, the second is refused, and the value is still
// false.
TEST(LogMaskDeathTest, FirstValueStaysForTheProcess) {
    // In a child: the switch can be set once per process.
    EXPECT_EXIT(
        {
            const bool unset_before = !blog::mask_logs().has_value();
            const bool first = blog::set_mask_logs(false);
            const bool second = blog::set_mask_logs(true);
            std::_Exit(unset_before && first && !second && blog::mask_logs() == false ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
