#include <brovand_common/log.hpp>
#include <brovand_common/sim/death_test_style.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lg = brovand_common::log;
using brovand_common::sim::CaptureSubscriber;
using lg::Level;

namespace {

TEST(LogBody, WritesEachFieldForm) {
    struct Case {
        const char* name;
        lg::Event event;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"text quoted with escapes",
         {Level::Info, "brovand::restart", "Daemon restart already scheduled", {lg::text("reason", "a\"b\\c\n")}},
         "brovand::restart: Daemon restart already scheduled reason=\"a\\\"b\\\\c\\n\""},
        {"display forms",
         {Level::Warn, "boot", "m", {lg::display("delay_s", 5.0), lg::display("path", std::string("/dev/ttyS2")),
                                     lg::display("n", 7u)}},
         "boot: m delay_s=5 path=/dev/ttyS2 n=7"},
        {"debug forms",
         {Level::Info, "boot", "m", {lg::debug("addr", std::optional<std::string>("0x0B")),
                                     lg::debug("none", std::optional<int>()), lg::debug("v", std::vector<double>{61.5, 70.0})}},
         "boot: m addr=Some(\"0x0B\") none=None v=[61.5, 70.0]"},
        {"field picks the form by type",
         {Level::Info, "boot", "m", {lg::field("rail_v", 13.0), lg::field("ok", true), lg::field("uio", 3),
                                     lg::field("model", "APW12")}},
         "boot: m rail_v=13.0 ok=true uio=3 model=\"APW12\""},
        {"no message", {Level::Info, "boot", "", {lg::field("a", 1), lg::field("b", 2)}}, "boot: a=1 b=2"},
        {"no fields", {Level::Info, "boot", "just text", {}}, "boot: just text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lg::format_body(c.event), c.body);
    }
}

TEST(Log, RecordsLevelTargetMessageAndOrderedFields) {
    CaptureSubscriber capture;
    const unsigned t_ms = 1234;
    const int addr = 0x0B;
    BROVAND_INFO("brovand::s19j_hybrid_mining", "[T+{}] Phase 1: PIC init at I2C 0x{:02X}", t_ms, addr,
                 lg::field("t_ms", t_ms), lg::text("addr", fmt::format("0x{:02X}", addr)));
    BROVAND_ERROR("boot", "plain {{braces}}");

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, Level::Info);
    EXPECT_EQ(events[0].target, "brovand::s19j_hybrid_mining");
    EXPECT_EQ(events[0].message, "[T+1234] Phase 1: PIC init at I2C 0x0B");
    ASSERT_EQ(events[0].fields.size(), 2u);
    EXPECT_EQ(events[0].fields[0].name, "t_ms");
    EXPECT_EQ(events[0].fields[1].name, "addr");
    EXPECT_EQ(events[0].field("addr"), "0x0B");
    EXPECT_EQ(events[0].body,
              "brovand::s19j_hybrid_mining: [T+1234] Phase 1: PIC init at I2C 0x0B t_ms=1234 addr=\"0x0B\"");
    EXPECT_EQ(events[1].message, "plain {braces}");
}

TEST(Log, FilteredEventsEvaluateNothing) {
    CaptureSubscriber capture(Level::Warn);
    int evaluated = 0;
    auto touch = [&] {
        ++evaluated;
        return 1;
    };
    BROVAND_DEBUG("boot", "{}", touch(), lg::field("x", touch()));
    BROVAND_INFO("boot", "{}", touch(), lg::field("x", touch()));
    EXPECT_EQ(evaluated, 0);
    EXPECT_FALSE(lg::enabled(Level::Info, "boot"));

    BROVAND_WARN("boot", "{}", touch(), lg::field("x", touch()));
    EXPECT_EQ(evaluated, 2);

    // Lowering the level at run time takes effect at once.
    capture.set_level(Level::Trace);
    BROVAND_TRACE("boot", "t");
    EXPECT_EQ(capture.events().size(), 2u);
}

// Filters by target: only "brovand" and its sub-targets pass.
class TargetFilter final : public lg::Subscriber {
public:
    std::optional<Level> max_level() const noexcept override { return Level::Info; }
    bool enabled(Level, std::string_view target) const noexcept override { return target.starts_with("brovand"); }
    void on_event(const lg::Event& e) noexcept override { seen.push_back(std::string(e.target)); }
    std::vector<std::string> seen;
};

TEST(Log, TargetFilterRunsBeforeFormatting) {
    TargetFilter filter;
    lg::Subscriber* previous = lg::test_support::exchange_scoped_subscriber(&filter);
    int evaluated = 0;
    BROVAND_INFO("hyper::proto", "{}", ++evaluated);
    BROVAND_INFO("brovand::api", "{}", ++evaluated);
    lg::test_support::exchange_scoped_subscriber(previous);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(filter.seen, std::vector<std::string>{"brovand::api"});
}

TEST(Log, NestedCaptureRestoresTheOuterOne) {
    CaptureSubscriber outer;
    {
        CaptureSubscriber inner(Level::Error);
        BROVAND_INFO("boot", "dropped by inner");
        BROVAND_ERROR("boot", "to inner");
        EXPECT_EQ(inner.events().size(), 1u);
    }
    BROVAND_INFO("boot", "to outer");
    ASSERT_EQ(outer.events().size(), 1u);
    EXPECT_EQ(outer.events()[0].message, "to outer");
}

// Counts events; a stand-in for the daemon's line subscriber.
class Counting final : public lg::Subscriber {
public:
    explicit Counting(int* count) : m_count(count) {}
    std::optional<Level> max_level() const noexcept override { return Level::Info; }
    bool enabled(Level, std::string_view) const noexcept override { return true; }
    void on_event(const lg::Event&) noexcept override { ++*m_count; }

private:
    int* m_count;
};

TEST(LogInstallDeathTest, InstallsOnceAndEventsBeforeItVanish) {
    GTEST_FLAG_SET(death_test_style, brovand_common::sim::death_test_style());
    // Runs in a child so the process-wide install does not leak into other tests.
    EXPECT_EXIT(
        {
            static int first = 0;
            static int second = 0;
            if (lg::enabled(Level::Error, "boot")) std::_Exit(10);
            BROVAND_ERROR("boot", "vanishes");
            if (!lg::install(std::make_unique<Counting>(&first))) std::_Exit(11);
            auto again = lg::install(std::make_unique<Counting>(&second));
            if (again || again.error().message() != "a global default trace dispatcher has already been set") {
                std::_Exit(12);
            }
            BROVAND_INFO("boot", "counted");
            BROVAND_DEBUG("boot", "below the level");
            std::_Exit(first == 1 && second == 0 ? 0 : 13);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
