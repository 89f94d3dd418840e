// The restart that follows a thermal stop: only once a hash-board sensor
// reads below hot_temp_c, never three times over within an hour, with the
// count kept in a file across daemon restarts.
#include <brovand/supervision/thermal_restart.hpp>

#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace brovand::thermal_restart {
namespace {

using brovand_common::runtime::Task;
using brovand_common::sim::TempRoot;
using brovand_common::sim::TestClock;
using namespace std::chrono_literals;

// A fixed Unix-style time in seconds, so that each age in the tests can be read straight from the
// subtraction: NOW - 3599 is one second inside the hour.
constexpr std::uint64_t NOW = 1'800'000'000;
constexpr float NAN_C = std::numeric_limits<float>::quiet_NaN();

TEST(ThermalRestartPolicy, DecidesFromTheHottestFiniteReadingAndTheLastHoursRestarts) {
    struct Case {
        const char* name;
        std::vector<float> temps;
        // Times of earlier restarts in the same seconds as NOW, with no order required: the rows
        // list the newest first, while the history file holds the oldest first.
        std::vector<std::uint64_t> history;
        Verdict verdict;
    };
    // The rows sit on both sides of each limit. A reading of 65.0 is not below 65, so it waits.
    // Three restarts aged 100, 2000 and 3599 s spend the budget, but with the oldest at exactly
    // 3600 s just two count and a restart is allowed. The last row pins the order of the checks:
    // at 80 degrees with three recent restarts the answer is BudgetSpent, not KeepWaiting.
    const Case cases[] = {
        {"cool boards, no restart yet", {40.0F, 55.0F}, {}, Verdict::Restart},
        {"one board still at hot", {40.0F, 65.0F}, {}, Verdict::KeepWaiting},
        {"dead sensors", {}, {}, Verdict::KeepWaiting},
        {"only non-finite readings", {NAN_C}, {}, Verdict::KeepWaiting},
        {"a NaN beside a cool reading", {NAN_C, 50.0F}, {}, Verdict::Restart},
        {"two restarts this hour", {40.0F}, {NOW - 100, NOW - 3000}, Verdict::Restart},
        {"three restarts this hour", {40.0F}, {NOW - 100, NOW - 2000, NOW - 3599}, Verdict::BudgetSpent},
        {"three, the oldest an hour ago", {40.0F}, {NOW - 100, NOW - 2000, NOW - 3600}, Verdict::Restart},
        {"budget spent while still hot", {80.0F}, {NOW, NOW, NOW}, Verdict::BudgetSpent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide(c.temps, 65, c.history, NOW), c.verdict);
    }
}

TEST(ThermalRestartPolicy, HistoryKeepsOnlyTheLastHourAndSkipsGarbage) {
    TempRoot tree;
    tree.mkdir("/data");
    // The path comes back without the root in front, which is why the same string can be handed to
    // tree.write below.
    EXPECT_EQ(history_path(tree.root()), "/data/brova/thermal_restarts");
    // A history file that does not exist yet reads as no restarts, not as an error.
    EXPECT_TRUE(load_history(tree.root()).empty());
    // Three lines for three fates: text that is no number, a restart 7200 s old that is past the
    // hour, and one 60 s old that must survive.
    tree.write("/data/brova/thermal_restarts", "garbage\n" + std::to_string(NOW - 7200) + "\n" +
                                                  std::to_string(NOW - 60) + "\n");
    ASSERT_TRUE(record_restart(tree.root(), NOW).has_value());
    // The bad first line did not stop the reading of those after it, and the new restart comes
    // last.
    EXPECT_EQ(load_history(tree.root()), (std::vector<std::uint64_t>{NOW - 60, NOW}));
}

// State that outlives a single watch: the temp root keeps the history file between calls of run(),
// which is how a later watch sees the earlier restarts. The clock is built from io, so io has to
// stay declared before it.
struct WatchRig {
    boost::asio::io_context io;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(io);
    TempRoot tree;
    std::vector<float> temps;
    std::vector<std::pair<std::string, std::uint64_t>> restarts;
    brovand_common::sync::CancellationToken shutdown;

    // The callbacks capture this, so the rig must outlive the watch. read_temps returns the
    // current value of temps at each call, which lets a script change the boards' readings while
    // the watch runs.
    CoolDownWatch watch() {
        return CoolDownWatch{.root = tree.root(),
                             .clock = clock,
                             .hot_temp_c = 65,
                             .read_temps = [this] { return temps; },
                             .request_restart =
                                 [this](std::string_view reason, std::uint64_t delay) {
                                     // The reason arrives as a view, so it is copied into a string
                                     // that stays valid after the callback returns.
                                     restarts.emplace_back(std::string(reason), delay);
                                 },
                             .reason = "serial_thermal_restart",
                             .shutdown = shutdown};
    }

    // Runs the watch while `script` plays, then cancels the token.
    void run(std::function<Task<void>(WatchRig*)> script) {
        // The previous run cancelled its token. A new one must be in place before watch() hands it
        // on, or the next watch would start already cancelled.
        shutdown = brovand_common::sync::CancellationToken{};
        auto driver = [](WatchRig* rig, std::function<Task<void>(WatchRig*)> play) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            auto watching = scope.spawn(watch_then_restart(rig->watch()));
            Task<void> playing = play(rig);
            co_await std::move(playing);
            // The cancel comes before the join so that a watch still waiting can end; otherwise
            // the join might not return.
            rig->shutdown.cancel();
            (void)co_await watching.join();
        };
        brovand_common::sim::Budget budget;
        // A ceiling in virtual time, far above the 75 s that the script below takes.
        budget.virtual_time = std::chrono::hours(3);
        ASSERT_TRUE(brovand_common::sim::run_until(io, *clock, driver(this, std::move(script)), budget));
    }
};

// Stopped hot, the unit waits while the boards stay hot or unread, restarts
// once they read cool, and after three restarts within the hour it stays
// down even when cool.
TEST(ThermalRestartPolicy, WatchRestartsOnlyWhenCoolAndAtMostThreeTimesAnHour) {
    WatchRig rig;
    // Four rounds of 30 + 30 + 15 s make 300 s, so the first three restarts are still within the
    // hour at the fourth stop.
    for (int stop = 1; stop <= 4; ++stop) {
        SCOPED_TRACE(stop);
        rig.restarts.clear();
        rig.temps = {80.0F};
        rig.run([](WatchRig* r) -> Task<void> {
            co_await r->clock->sleep(30s);
            EXPECT_TRUE(r->restarts.empty());
            // An empty list stands for sensors that give no reading; it must not pass for cool
            // boards.
            r->temps = {};
            co_await r->clock->sleep(30s);
            EXPECT_TRUE(r->restarts.empty());
            r->temps = {50.0F};
            // The watch has 15 s to notice the cool reading and ask for the restart.
            co_await r->clock->sleep(15s);
        });
        if (stop <= 3) {
            ASSERT_EQ(rig.restarts.size(), 1U);
            EXPECT_EQ(rig.restarts[0], std::make_pair(std::string("serial_thermal_restart"), RESTART_DELAY_S));
        } else {
            EXPECT_TRUE(rig.restarts.empty());
        }
    }
    // The refused fourth restart was not recorded, so the count stays at three.
    EXPECT_EQ(load_history(rig.tree.root()).size(), 3U);
}

}  // namespace
}  // namespace brovand::thermal_restart
