/*
 * Checks how pool events turn into what the daemon reports: runtime state, live sync messages, LED
 * commands, boot-phase log and the energy used per share. The first tests call the conversion
 * functions directly and mostly compare exact JSON or numbers. The task tests use Rig, which holds
 * the far ends of all channels and runs the task on a simulated clock. A run sends its events,
 * closes the queue, applies an optional change, and only then cancels the task and joins it.
 */
#include <brovand/daemon/tasks/pool_state.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace brovand::daemon {
namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Task;
using brovand_stratum::PoolConnectionState;
using brovand_stratum::StratumEvent;
namespace bsync = brovand_common::sync;
namespace hw = runtime::hardware_info;

// Without an achieved difficulty the event carries no share at all. NaN still counts as a value
// here, so it gives a share whose difficulty is unusable.
StratumEvent::ShareAccepted accepted(double target, std::optional<double> achieved) {
    StratumEvent::ShareAccepted s{.job_id = "j1", .pool_target_difficulty = target, .share = std::nullopt};
    if (achieved) {
        s.share = brovand_stratum::ShareSubmission{};
        s.share->achieved_difficulty = achieved;
    }
    return s;
}

TEST(PoolState, AcceptedShareIntensityAndLuck) {
    struct Case {
        double target;
        double pool;
        std::optional<double> achieved;
        std::string expected;
    };
    // The intensities fit achieved / target / 24, held between 0.1 and 1.0: 10000 / 1000 / 24 =
    // 0.41666, 30 / 24 is cut to 1.0, and 1.2 / 24 = 0.05 is raised to 0.1. Ratios of 10 and 30
    // are lucky, 1.2 is not. A target of 0 falls back to the pool difficulty, here 512, and to 1.0
    // if that is 0 as well. A missing or NaN difficulty is left out of the message and gives 0.25.
    const std::vector<Case> cases = {
        {1000.0, 0.0, 10000.0,
         R"({"type":"mining_sync","timestamp_ms":5,"event":"lucky_share","count":1,"job_id":"j1","difficulty":10000.0,"target_difficulty":1000.0,"intensity":0.41666666})"},
        {1000.0, 0.0, 30000.0,
         R"({"type":"mining_sync","timestamp_ms":5,"event":"lucky_share","count":1,"job_id":"j1","difficulty":30000.0,"target_difficulty":1000.0,"intensity":1.0})"},
        {1000.0, 0.0, 1200.0,
         R"({"type":"mining_sync","timestamp_ms":5,"event":"share_accepted","count":1,"job_id":"j1","difficulty":1200.0,"target_difficulty":1000.0,"intensity":0.1})"},
        {0.0, 0.0, std::nullopt,
         R"({"type":"mining_sync","timestamp_ms":5,"event":"share_accepted","count":1,"job_id":"j1","target_difficulty":1.0,"intensity":0.25})"},
        {0.0, 512.0, std::numeric_limits<double>::quiet_NaN(),
         R"({"type":"mining_sync","timestamp_ms":5,"event":"share_accepted","count":1,"job_id":"j1","target_difficulty":512.0,"intensity":0.25})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(accepted_share_view(accepted(c.target, c.achieved), c.pool, 5).message.to_json(), c.expected);
    }
}

TEST(PoolState, AuthorizeStateMessage) {
    const auto alive = nlohmann::json::parse(pool_state_sync_text(PoolConnectionState::Alive, 7));
    EXPECT_EQ(alive["authorize_state"], "mining");
    EXPECT_EQ(alive["pool_authorized"], true);
    EXPECT_EQ(alive["event"], "authorize_state");
    const auto failed = nlohmann::json::parse(pool_state_sync_text(PoolConnectionState::AuthFailed, 7));
    EXPECT_EQ(failed["authorize_state"], "authfailed");
    EXPECT_EQ(failed["pool_authorized"], false);
}

TEST(PoolState, ShareEfficiencyOmitsWhatIsNotKnownYet) {
    // Start and last time are equal, so no energy has been counted yet. The rates per kWh are left
    // out of the JSON, as they would need a division by zero.
    hw::ShareAccounting a{.start_ms = 1000, .last_ms = 1000, .power_w = 3600.0, .power_source = "apw"};
    EXPECT_EQ(hw::share_efficiency_snapshot(a).to_json(),
              R"({"window_s":0,"accepted_share_count":0,"accepted_difficulty_sum":0.0,"accepted_pool_target_difficulty_sum":0.0,"estimated_wall_energy_kwh":0.0,"difficulty_source":"pool_target_minimum","power_source":"apw","calibrated":false})");
    a.advance(1000);  // not later: nothing
    a.advance(3'601'000);  // one hour at 3600 W
    a.accepted_share_count = 2;
    a.accepted_difficulty_sum = 7.2;
    const auto e = hw::share_efficiency_snapshot(a);
    EXPECT_EQ(e.window_s, 3600u);
    // 3600 W for 3600 s is 3.6 kWh. Two shares then give 2 / 3.6 per kWh, and a difficulty sum of
    // 7.2 gives 7.2 / 3.6 = 2.0.
    EXPECT_DOUBLE_EQ(e.estimated_wall_energy_kwh, 3.6);
    EXPECT_DOUBLE_EQ(*e.accepted_shares_per_kwh, 2 / 3.6);
    EXPECT_DOUBLE_EQ(*e.accepted_pool_target_difficulty_per_kwh, 2.0);
    // No achieved difficulty was recorded, so the sum stays absent instead of reading as a
    // measured zero.
    EXPECT_FALSE(e.achieved_difficulty_sum);
    EXPECT_FALSE(e.achieved_difficulty_per_kwh);
}

// Owns both ends of each channel, so a test can feed the task and read its output after it has
// stopped. io is declared before clock because the clock is built from it.
struct Rig {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    brovand_common::sim::CaptureSubscriber capture;
    std::pair<bsync::mpsc::Sender<StratumEvent>, StatusReceiver> status = bsync::mpsc::channel<StratumEvent>(64);
    std::pair<bsync::watch::Sender<brovand_api::MinerState>, bsync::watch::Receiver<brovand_api::MinerState>> state =
        bsync::watch::channel(brovand_api::MinerState{});
    std::pair<PowerReadingSender, PowerReadingReceiver> power =
        bsync::watch::channel(PowerReading{.watts = 3600.0, .source = "apw", .calibrated = false, .board_watts = 3300.0});
    std::pair<ShareEfficiencySender, bsync::watch::Receiver<std::optional<hw::ShareEfficiency>>> efficiency =
        bsync::watch::channel(std::optional<hw::ShareEfficiency>{});
    bsync::broadcast::Sender<std::string> sync = bsync::broadcast::channel<std::string>(256).first;
    std::pair<brovand_hal::led::LedCommandSender, brovand_hal::led::LedCommandReceiver> leds =
        brovand_hal::led::led_command_channel();
    std::shared_ptr<brovand_api::boot_phase_tracker::BootPhaseTracker> phases =
        std::make_shared<brovand_api::boot_phase_tracker::BootPhaseTracker>();
    // Kept outside the task and passed by pointer, so the mark outlives a single run of the task.
    std::atomic<bool> first_share{false};

    void run(std::vector<StratumEvent> events, const std::function<void()>& after = {}) {
        // Everything is passed as a parameter and not captured: parameters are kept in the
        // coroutine frame, while captures would depend on the lambda object staying alive.
        auto body = [](Rig* r, std::vector<StratumEvent> script, std::function<void()> then) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            bsync::CancellationToken stop;
            // The status receiver is moved into the task, so a Rig is good for one run. The clock
            // pointer aliases an empty shared_ptr and owns nothing; Rig has to outlive the task,
            // which the join at the end guarantees.
            auto handle = scope.spawn(pool_state_task(
                stop, PoolStateInputs{.status = std::move(r->status.second),
                                      .power = r->power.second,
                                      .runtime = r->state.first,
                                      .efficiency = r->efficiency.first,
                                      .mining_sync = r->sync,
                                      .boot_phases = r->phases,
                                      .leds = r->leds.first,
                                      .clock = std::shared_ptr<brovand_common::clock::Clock>(std::shared_ptr<void>(), &r->clock),
                                      .first_share = &r->first_share}));
            for (auto& event : script) {
                auto sent = co_await r->status.first.send(std::move(event));
                (void)sent;
                // The pause lets the task handle one event before the next is sent, and gives the
                // energy account time to grow.
                co_await r->clock.sleep(1s);
            }
            { auto closed = std::move(r->status.first); }  // the task keeps going
            co_await r->clock.sleep(1s);
            if (then) then();
            // The task keeps running after `then`, so a change made there can reach the account
            // before the stop is requested.
            co_await r->clock.sleep(10s);
            stop.cancel();
            co_await scope.join_all();
        };
        auto done = brovand_common::sim::run_until(io, clock, body(this, std::move(events), after));
        ASSERT_TRUE(done && *done);
    }
};

TEST(SimPoolStateTask, FoldsStatesAndSharesIntoTheRuntimeStateAndLiveViews) {
    Rig rig;
    // Subscribed before the run, so the messages are still queued here once the task has ended.
    auto live = rig.sync.subscribe();
    std::vector<StratumEvent> script;
    script.emplace_back(StratumEvent::StateChanged{PoolConnectionState::Alive});
    // The accepted shares below carry a target of 0, so each counts with this pool difficulty: 2 *
    // 2048 = 4096 in accepted_difficulty_sum. The achieved sum is also 4096, but comes from the
    // first share alone, as the second has none.
    script.emplace_back(StratumEvent::DifficultyChanged{2048.0});
    script.emplace_back(accepted(0.0, 4096.0));
    script.emplace_back(StratumEvent::ShareRejected{.job_id = "j2", .error_code = 23, .error = "low difficulty", .share = {}});
    script.emplace_back(accepted(0.0, std::nullopt));
    script.emplace_back(StratumEvent::PoolMessage{"hello"});
    // A power change after the queue closed still moves the account.
    rig.run(std::move(script), [&] { rig.power.first.send_replace(PowerReading{.watts = 1800.0, .source = "apw", .calibrated = true, .board_watts = 1700.0}); });

    const auto s = *rig.state.second.borrow();
    EXPECT_EQ(s.pool.status, "Alive");
    EXPECT_EQ(s.accepted, 2u);
    EXPECT_EQ(s.rejected, 1u);

    std::vector<std::string> events;
    while (auto m = live.try_recv()) events.push_back(nlohmann::json::parse(*m)["event"]);
    // Four messages for six events: the difficulty change and the pool message give no live
    // message.
    EXPECT_EQ(events, (std::vector<std::string>{"authorize_state", "share_accepted", "share_rejected", "share_accepted"}));

    std::vector<std::size_t> leds;
    while (auto c = rig.leds.second.try_recv()) leds.push_back(c->index());
    EXPECT_EQ(leds.size(), 4u);  // pattern, flash, flash, flash

    const auto eff = *rig.efficiency.second.borrow();
    ASSERT_TRUE(eff);
    EXPECT_EQ(eff->accepted_share_count, 2u);
    EXPECT_DOUBLE_EQ(eff->accepted_difficulty_sum, 4096.0);
    EXPECT_DOUBLE_EQ(*eff->achieved_difficulty_sum, 4096.0);
    // The first reading was not calibrated, so true can only come from the one sent after the
    // queue had closed.
    EXPECT_TRUE(eff->calibrated) << eff->to_json();
    EXPECT_GT(eff->estimated_wall_energy_kwh, 0.0);

    // Two shares were accepted, but only the first may log the boot phase.
    EXPECT_EQ(rig.capture.with_message("BROVA_OS boot phase: first share accepted").size(), 1u);
    EXPECT_TRUE(rig.capture.contains("Pool: Actively receiving jobs and submitting shares — mining!"));
    EXPECT_TRUE(rig.capture.contains("Stratum status handler stopping"));

    // A later run of the task in the same process records no second first share.
    Rig again;
    // Setting the flag beforehand stands for an earlier run in which the first share was already
    // recorded.
    again.first_share = true;
    again.run({accepted(1.0, std::nullopt)});
    EXPECT_FALSE(again.capture.contains("BROVA_OS boot phase: first share accepted"));
}

}  // namespace
}  // namespace brovand::daemon
