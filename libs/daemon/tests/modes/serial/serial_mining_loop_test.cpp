// The serial mining loop on a virtual clock: pool jobs in, chip reply
// bodies in, shares out, with the share channel, the NoPic fans and the
// board sensors played by the test.
#include <brovand/modes/serial/mining_loop.hpp>

#include <brovand/modes/energise_gate.hpp>
#include <brovand/modes/serial/events.hpp>

#include "../sim_jobs.hpp"

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/steady_fan.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

namespace brovand::serial_mining {
namespace {

using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TestClock;
using brovand_stratum::ShareSubmission;
using namespace std::chrono_literals;

using FakeFan = brovand_hal::sim::SteadyFan;

// Fans whose tachometers read what the test says (0 once stalled), measured
// or not.
struct StallingFan final : brovand_hal::FanBackend {
    explicit StallingFan(bool tach_measured) : measured(tach_measured) {}
    void set_pwm(std::uint8_t percent) override { pwm = percent; }
    std::uint32_t fan_rpm() override { return stalled ? 0 : 3000; }
    std::uint8_t current_pwm_percent() override { return pwm; }
    std::vector<std::pair<std::uint8_t, std::uint32_t>> fan_rpms() override {
        return {{0, fan_rpm()}, {1, fan_rpm()}};
    }
    std::uint8_t fan_count() override { return 2; }
    bool tach_available() override { return measured; }

    bool measured;
    std::atomic<bool> stalled{false};
    std::atomic<std::uint8_t> pwm{0};
};

SerialSelection bm1398() {
    SerialSelection s;
    s.chip_count = 114;
    s.chip_id = 0x1398;
    s.is_bm1398 = true;
    s.response_len = 7;
    s.job_id_step = 4;
    return s;
}

SerialSelection bm1368(bool nopic) {
    SerialSelection s;
    s.chip_count = 108;
    s.chip_id = 0x1368;
    s.is_bm1368 = true;
    s.nopic = nopic;
    s.nonce_difficulty = 128;
    return s;
}

// The reply of the chip to the work with identifier `job_id`.
std::vector<std::uint8_t> reply(const SerialSelection& s, std::uint32_t nonce, std::uint8_t job_id, std::uint8_t idx) {
    std::vector<std::uint8_t> b{static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8),
                                static_cast<std::uint8_t>(nonce >> 16), static_cast<std::uint8_t>(nonce >> 24), idx};
    if (s.is_bm1398) {
        b.push_back(job_id);
        b.push_back(0x80);
    } else {
        b.push_back(static_cast<std::uint8_t>(job_id << 1));
        b.push_back(0);
        b.push_back(0);
        b.push_back(0x80);
    }
    return b;
}

struct LoopRig {
    boost::asio::io_context io;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(io);
    brovand::config::BrovandConfig config;
    SerialSelection selection;
    std::shared_ptr<WorkQueue> queue = std::make_shared<WorkQueue>(16);
    std::pair<brovand_common::sync::mpsc::Sender<std::vector<std::uint8_t>>, FrameReceiver> frames =
        brovand_common::sync::mpsc::channel<std::vector<std::uint8_t>>(256);
    std::pair<brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob>, JobReceiver> jobs =
        brovand_common::sync::mpsc::channel<brovand_stratum::work::StratumJob>(32);
    std::pair<ShareSender, brovand_common::sync::mpsc::Receiver<ShareSubmission>> shares;
    brovand_common::sync::broadcast::Sender<std::string> events = brovand_common::sync::broadcast::channel<std::string>(256).first;
    std::pair<brovand_common::sync::watch::Sender<brovand_api::MinerState>,
              brovand_common::sync::watch::Receiver<brovand_api::MinerState>>
        miner = brovand_common::sync::watch::channel(brovand_api::MinerState{});
    brovand_common::sync::CancellationToken shutdown;
    bool nopic_psu_enabled = false;
    std::shared_ptr<FakeFan> fan = std::make_shared<FakeFan>();
    float temp = 40.0F;
    // When not empty: the Am2 boards by dsPIC address and what each reads
    // (at or below 0: silent), read as the Am2 path reads, awaited.
    std::map<std::uint8_t, float> board_temps;
    int psu_disables = 0;
    // What the supply makes of a disable.
    bool psu_disable_takes = true;
    int temp_reads = 0;
    // When set: what the supply shows of its output when asked.
    std::optional<bool> supply_up;
    int supply_asks = 0;
    std::optional<brovand_common::clock::Instant> ended_at;
    // The loop's own view of time when set (else `clock`), and what opening
    // the fans does besides.
    std::shared_ptr<brovand_common::clock::Clock> loop_clock;
    std::function<void()> on_fan_open;
    // When set: the fans the loop opens instead of `fan`.
    std::shared_ptr<brovand_hal::FanBackend> other_fan;
    // The frequency the chain's init applied (0: none).
    std::uint16_t applied_mhz = 0;

    explicit LoopRig(SerialSelection s, std::size_t share_capacity = 256)
        : selection(s), shares(brovand_common::sync::mpsc::channel<ShareSubmission>(share_capacity)) {
        config.pool.worker = "rig.worker";
        config.mining.frequency_mhz = 500;
    }

    MiningLoopInputs inputs() {
        MiningLoopInputs in{.config = config,
                            .selection = selection,
                            .device = "/dev/ttyS2",
                            .env = {},
                            .clock = loop_clock ? loop_clock : clock,
                            .work_queue = queue,
                            .frames = &frames.second,
                            .jobs = std::move(jobs.second),
                            .shares = shares.first,
                            .events = events,
                            .miner = miner.first,
                            .liveness = std::make_shared<std::atomic<std::uint64_t>>(0),
                            .shutdown = shutdown,
                            .nopic_psu_enabled = &nopic_psu_enabled,
                            .fans = {},
                            .thermal = {},
                            .chain_frequency_mhz = applied_mhz};
        in.thermal.read_temps = [this]() {
            ++temp_reads;
            std::vector<std::pair<std::uint8_t, float>> out;
            if (temp > 0) out.emplace_back(0x48, temp);
            return out;
        };
        in.thermal.psu_disable = [this]() {
            ++psu_disables;
            return psu_disable_takes;
        };
        if (supply_up) {
            in.thermal.supply_up = [this]() -> Task<bool> {
                ++supply_asks;
                co_return *supply_up;
            };
        }
        if (!board_temps.empty()) {
            for (const auto& [addr, t] : board_temps) in.thermal.boards.push_back(addr);
            in.thermal.read_temps_async = [this]() { return read_boards(this); };
        }
        return in;
    }

    static Task<BoardReadings> read_boards(LoopRig* rig) {
        ++rig->temp_reads;
        BoardReadings out;
        for (const auto& [addr, t] : rig->board_temps)
            if (t > 0) out.emplace_back(addr, t);
        co_return out;
    }

    using Script = std::function<Task<void>(LoopRig*)>;

    // The fans as the bring-up starts them, before the loop; their gate
    // waits on a virtual hardware clock.
    brovand_common::Result<StartedFans> start() {
        brovand_hal::HwEnv env;
        env.clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
        return start_fans(config, selection, env, [this]() -> brovand_common::Result<std::shared_ptr<brovand_hal::FanBackend>> {
            if (on_fan_open) on_fan_open();
            if (other_fan) return other_fan;
            return fan;
        });
    }

    // The loop's result over the started fans; `script` plays beside it,
    // then the token is cancelled.
    brovand_common::Result<LoopEnd> run(Script script) {
        auto started = start();
        if (!started) return std::unexpected(std::move(started.error()));
        auto driver = [](LoopRig* rig, Script play, StartedFans fans) -> Task<brovand_common::Result<LoopEnd>> {
            TaskScope scope(co_await boost::asio::this_coro::executor);
            MiningLoopInputs in = rig->inputs();
            in.fans = std::move(fans);
            auto loop = scope.spawn(run_mining_loop(std::move(in)));
            Task<void> playing = play(rig);
            co_await std::move(playing);
            rig->shutdown.cancel();
            auto joined = co_await loop.join();
            rig->ended_at = rig->clock->now();
            if (!joined) co_return brovand_common::fail("loop did not end normally");
            co_return std::move(*joined);
        };
        brovand_common::sim::Budget budget;
        budget.virtual_time = std::chrono::hours(1);
        auto result =
            brovand_common::sim::run_until(io, *clock, driver(this, std::move(script), std::move(*started)), budget);
        if (!result || !*result) return brovand_common::fail("budget spent");
        return std::move(**result);
    }

    std::vector<ShareSubmission> drained_shares() {
        std::vector<ShareSubmission> out;
        while (auto s = shares.second.try_recv()) out.push_back(std::move(*s));
        return out;
    }
};

// The job's third work (extranonce2 02) with the block's nonce meets the
// target; with identifier step k that work carries identifier 2k.
Task<void> mine_block_100000(LoopRig* rig, std::vector<std::vector<std::uint8_t>> replies) {
    (void)co_await rig->jobs.first.send(brovand::test::block_100000_job());
    co_await rig->clock->sleep(400ms);
    for (auto& r : replies) (void)co_await rig->frames.first.send(std::move(r));
    co_await rig->clock->sleep(100ms);
}

TEST(SerialMiningLoop, MatchedNonceBecomesOneShareWithTheWorksFields) {
    LoopRig rig(bm1368(false));
    const SerialSelection s = rig.selection;
    auto ended = rig.run([s](LoopRig* r) {
        return mine_block_100000(r, {reply(s, brovand::test::BLOCK_100000_NONCE, 48, 0)});
    });
    ASSERT_TRUE(ended.has_value()) << ended.error().display_chain();
    EXPECT_EQ(ended->exit, LoopExit::Shutdown);
    const auto shares = rig.drained_shares();
    ASSERT_EQ(shares.size(), 1U);
    brovand::test::expect_block_100000_share(shares[0], "rig.worker");
    // Work went to the chain's queue in the family's payload form.
    ASSERT_GT(rig.queue->size(), 0U);
    auto front = rig.queue->pop_front();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->size(), 84U);
    EXPECT_EQ((*front)[0], 0x21);
}

TEST(SerialMiningLoop, Bm1398WithoutRollingAnswersOnceAtEachMidstateAndMakesOneShare) {
    LoopRig rig(bm1398());
    const SerialSelection s = rig.selection;
    CaptureSubscriber logs;
    const std::uint32_t n = brovand::test::BLOCK_100000_NONCE;
    auto ended = rig.run([s, n](LoopRig* r) {
        return mine_block_100000(r, {reply(s, n, 8, 0), reply(s, n, 8, 1), reply(s, n, 8, 2), reply(s, n, 8, 3)});
    });
    ASSERT_TRUE(ended.has_value()) << ended.error().display_chain();
    EXPECT_EQ(rig.drained_shares().size(), 1U);
    EXPECT_EQ(logs.with_message("Duplicate serial share candidate ignored").size(), 3U);
}

TEST(SerialMiningLoop, ShortAndRegisterRepliesMakeNoShareAndOnlyTheRegisterReplyCounts) {
    LoopRig rig(bm1368(false));
    const SerialSelection s = rig.selection;
    CaptureSubscriber logs;
    auto short_body = reply(s, brovand::test::BLOCK_100000_NONCE, 48, 0);
    short_body.pop_back();
    auto register_reply = reply(s, brovand::test::BLOCK_100000_NONCE, 48, 0);
    register_reply.back() = 0;
    auto miss = reply(s, 0x12345678, 48, 0);
    auto ended = rig.run([&](LoopRig* r) { return mine_block_100000(r, {short_body, register_reply, miss}); });
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(rig.drained_shares().empty());
    EXPECT_TRUE(logs.contains("Nonce #2"));
    EXPECT_FALSE(logs.contains("Nonce #3"));
    EXPECT_TRUE(logs.contains("VALIDATION: meets=false"));
}

TEST(SerialMiningLoop, FullShareChannelStillEndsOnTheTokenWithinATick) {
    LoopRig rig(bm1368(false), 1);
    ASSERT_TRUE(rig.shares.first.try_send(ShareSubmission{}).has_value());
    const SerialSelection s = rig.selection;
    CaptureSubscriber logs;
    std::optional<brovand_common::clock::Instant> cancelled_at;
    auto ended = rig.run([&](LoopRig* r) -> Task<void> {
        Task<void> mining = mine_block_100000(r, {reply(s, brovand::test::BLOCK_100000_NONCE, 48, 0)});
        co_await std::move(mining);
        cancelled_at = r->clock->now();
    });
    ASSERT_TRUE(ended.has_value()) << ended.error().display_chain();
    EXPECT_EQ(ended->exit, LoopExit::Shutdown);
    EXPECT_TRUE(logs.contains("Shutdown"));
    ASSERT_TRUE(cancelled_at && rig.ended_at);
    EXPECT_LE(*rig.ended_at - *cancelled_at, 250ms);
}

TEST(SerialMiningLoop, DangerousTemperatureWhileTheShareWaitsStopsMining) {
    LoopRig rig(bm1368(true), 1);
    ASSERT_TRUE(rig.shares.first.try_send(ShareSubmission{}).has_value());
    const SerialSelection s = rig.selection;
    std::optional<LoopEnd> seen;
    auto ended = rig.run([&](LoopRig* r) -> Task<void> {
        Task<void> mining = mine_block_100000(r, {reply(s, brovand::test::BLOCK_100000_NONCE, 48, 0)});
        co_await std::move(mining);
        r->temp = 90.0F;
        co_await r->clock->sleep(3s);
    });
    ASSERT_TRUE(ended.has_value()) << ended.error().display_chain();
    EXPECT_EQ(ended->exit, LoopExit::ThermalStop);
    EXPECT_EQ(ended->stop_message, "DANGEROUS TEMP — emergency PSU disable!");
    EXPECT_EQ(ended->cause, ThermalStopCause::Dangerous);
    EXPECT_EQ(rig.psu_disables, 1);
    EXPECT_EQ(rig.fan->pwm, 30);
    EXPECT_TRUE(rig.nopic_psu_enabled);
}

// At the dangerous temperature the NoPic supply goes off with the stop, so
// the fans may drop to the stop duty; the Am2 rails go off only in the
// teardown after the loop, and until then the fans stay at the cap, as they
// do over a NoPic supply that refused to go off.
TEST(SerialMiningLoop, DangerousStopLowersTheFansOnlyWhereTheSupplyIsAlreadyOff) {
    struct Case {
        const char* name;
        SerialSelection selection;
        bool supply_takes_disable;
        std::uint8_t fan_pwm;
    };
    // An am2 board's cap is `fan_max_pwm`; a NoPic board's 64 here.
    const Case cases[] = {
        {"NoPic", bm1368(true), true, 30},
        {"NoPic, supply refuses", bm1368(true), false, 64},
        {"Am2", bm1398(), true, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSubscriber logs;
        LoopRig rig(c.selection);
        rig.config.thermal.fan_max_pwm = 100;
        rig.psu_disable_takes = c.supply_takes_disable;
        rig.temp = 95.0F;
        auto ended = rig.run([](LoopRig* r) -> Task<void> { co_await r->clock->sleep(3s); });
        ASSERT_TRUE(ended.has_value()) << ended.error().display_chain();
        EXPECT_EQ(ended->cause, ThermalStopCause::Dangerous);
        EXPECT_EQ(rig.psu_disables, 1);
        EXPECT_EQ(rig.fan->pwm, c.fan_pwm);
        EXPECT_EQ(logs.contains("NoPic PSU disable failed at the stop — the boards may still be powered; fans stay at "
                                "the cap and the teardown tries again"),
                  !c.supply_takes_disable);
    }
}

// Every hash-board sensor dies mid-run, on each kind of board the serial
// mode powers: the next thermal tick runs the fans at the cap, mining goes
// on through the 30 s grace, then the rails go off and the stop says why
// (a stop that allows no automatic restart).
TEST(SerialMiningLoop, SensorsDyingMidRunRunTheFansAtTheCapThenStopAfterTheGrace) {
    struct Case {
        const char* name;
        SerialSelection selection;
        std::uint8_t fan_max_pwm;
        std::uint8_t cap;
        std::string_view message;
    };
    const Case cases[] = {
        {"NoPic BM1368", bm1368(true), 100, 64, events::BOARD_TEMPS_MISSING_MESSAGE},
        {"BM1368 not marked NoPic", bm1368(false), 90, 90, events::BOARD_TEMPS_MISSING_MESSAGE},
        {"AM2 BM1398", bm1398(), 80, 80, events::AM2_BOARD_TEMPS_MISSING_MESSAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig(c.selection);
        rig.config.thermal.fan_max_pwm = c.fan_max_pwm;
        rig.config.thermal.fan_min_pwm = 10;
        rig.temp = 40.0F;
        auto ended = rig.run([&](LoopRig* r) -> Task<void> {
            co_await r->clock->sleep(10s);
            EXPECT_LT(r->fan->pwm, c.cap);
            r->temp = 0;
            co_await r->clock->sleep(2s);
            EXPECT_EQ(r->fan->pwm, c.cap);
            co_await r->clock->sleep(16s);
            EXPECT_EQ(r->psu_disables, 0);
            co_await r->clock->sleep(10s);
        });
        ASSERT_TRUE(ended.has_value()) << ended.error().display_chain();
        EXPECT_EQ(ended->exit, LoopExit::ThermalStop);
        EXPECT_EQ(ended->cause, ThermalStopCause::SensorsLost);
        EXPECT_EQ(ended->stop_message, c.message);
        EXPECT_EQ(rig.psu_disables, 1);
        EXPECT_EQ(rig.fan->pwm, c.cap);
    }
}

// On the Am2 path each powered board must read on its own: one whose LM75s
// fall silent while the others still read sends the fans to the cap at once
// and stops the run after the grace, unless it reads again before.
TEST(SerialMiningLoop, OneAm2BoardSilentWhileAnotherReadsIsBlind) {
    struct Case {
        const char* name;
        // When the silent board reads again; none: never.
        std::optional<std::chrono::seconds> back_after;
        LoopExit exit;
    };
    const Case cases[] = {
        {"silent for good", std::nullopt, LoopExit::ThermalStop},
        {"back within the grace", 8s, LoopExit::Shutdown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig(bm1398());
        rig.config.thermal.fan_max_pwm = 80;
        rig.config.thermal.fan_min_pwm = 10;
        rig.board_temps = {{0x20, 40.0F}, {0x21, 41.0F}, {0x22, 42.0F}};
        auto ended = rig.run([&](LoopRig* r) -> Task<void> {
            co_await r->clock->sleep(10s);
            EXPECT_LT(r->fan->pwm, 80);
            r->board_temps[0x21] = 0;
            co_await r->clock->sleep(2s);
            EXPECT_EQ(r->fan->pwm, 80);
            if (c.back_after) {
                co_await r->clock->sleep(*c.back_after - 2s);
                r->board_temps[0x21] = 41.0F;
                co_await r->clock->sleep(4s);
                EXPECT_LT(r->fan->pwm, 80);
            }
            co_await r->clock->sleep(30s);
        });
        ASSERT_TRUE(ended.has_value()) << ended.error().display_chain();
        EXPECT_EQ(ended->exit, c.exit);
        EXPECT_GT(rig.temp_reads, 0);
        if (c.exit == LoopExit::ThermalStop) {
            EXPECT_EQ(ended->cause, ThermalStopCause::SensorsLost);
            EXPECT_EQ(ended->stop_message, events::AM2_BOARD_TEMPS_MISSING_MESSAGE);
            EXPECT_EQ(rig.psu_disables, 1);
            EXPECT_EQ(rig.fan->pwm, 80);
        } else {
            EXPECT_EQ(rig.psu_disables, 0);
        }
    }
}

// The boards' supply loses its output: the sensors and the chain fall
// silent at once and the supply shows no output, and the second such tick
// stops the run with the rails off and a reason naming the supply, well
// before the sensors' grace. Dead sensors beside a supply that still shows
// its output, or a chain that still replies, are only missing sensors.
TEST(SerialMiningLoop, SilentSensorsChainAndSupplyAreALostSupply) {
    struct Case {
        const char* name;
        SerialSelection selection;
        bool supply_up;
        bool chain_replies;
        ThermalStopCause cause;
        std::string_view message;
    };
    const Case cases[] = {
        {"Am2: every dsPIC silent", bm1398(), false, false, ThermalStopCause::SupplyLost,
         events::AM2_SUPPLY_LOST_MESSAGE},
        {"Amlogic: the PMBus reports no output", bm1368(false), false, false, ThermalStopCause::SupplyLost,
         events::AMLOGIC_SUPPLY_LOST_MESSAGE},
        {"Am2: a dsPIC still answers", bm1398(), true, false, ThermalStopCause::SensorsLost,
         events::AM2_BOARD_TEMPS_MISSING_MESSAGE},
        {"Amlogic: the chain still replies", bm1368(false), false, true, ThermalStopCause::SensorsLost,
         events::BOARD_TEMPS_MISSING_MESSAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig(c.selection);
        rig.config.thermal.fan_max_pwm = 90;
        rig.supply_up = c.supply_up;
        auto ended = rig.run([&](LoopRig* r) -> Task<void> {
            co_await r->clock->sleep(10s);
            EXPECT_EQ(r->supply_asks, 0) << "asked while the sensors read";
            r->temp = 0;
            for (int s = 0; s < 25; ++s) {
                if (c.chain_replies) (void)co_await r->frames.first.send(reply(r->selection, 0x1234, 0, 0));
                co_await r->clock->sleep(1s);
                if (s == 5) {
                    EXPECT_EQ(r->psu_disables, c.cause == ThermalStopCause::SupplyLost ? 1 : 0);
                }
            }
            co_await r->clock->sleep(10s);
        });
        ASSERT_TRUE(ended.has_value()) << ended.error().display_chain();
        EXPECT_EQ(ended->exit, LoopExit::ThermalStop);
        EXPECT_EQ(ended->cause, c.cause);
        EXPECT_EQ(ended->stop_message, c.message);
        EXPECT_EQ(rig.psu_disables, 1);
        EXPECT_EQ(rig.fan->pwm, 90);
    }
}

// Every fan stops under a commanded duty while the sensors still read: the
// third such tick cuts the PSU and ends the run naming the fans (a stop with
// no automatic restart). Fans whose speed is only synthesized prove nothing
// either way and never stop the run.
TEST(SerialMiningLoop, EveryFanStalledStopsTheRunWhereTheTachsAreMeasured) {
    for (const bool measured : {true, false}) {
        SCOPED_TRACE(measured ? "measured" : "synthesized");
        LoopRig rig(bm1398());
        auto fans = std::make_shared<StallingFan>(measured);
        rig.other_fan = fans;
        auto ended = rig.run([&](LoopRig* r) -> Task<void> {
            co_await r->clock->sleep(10s);
            fans->stalled = true;
            co_await r->clock->sleep(3s);
            EXPECT_EQ(r->psu_disables, 0) << "one tick proves nothing";
            co_await r->clock->sleep(5s);
            EXPECT_EQ(r->psu_disables, measured ? 1 : 0);
        });
        ASSERT_TRUE(ended.has_value()) << ended.error().display_chain();
        if (measured) {
            EXPECT_EQ(ended->exit, LoopExit::ThermalStop);
            EXPECT_EQ(ended->cause, ThermalStopCause::FanFailure);
            EXPECT_EQ(ended->stop_message, events::FAN_FAILURE_MESSAGE);
            EXPECT_GT(fans->pwm, 0);
        } else {
            EXPECT_EQ(ended->exit, LoopExit::Shutdown);
        }
    }
}

// A measured tachometer holds its reader for a counting window: the fans are
// read once a thermal tick, off the loop, and the status shows that read
// rather than reading them again.
TEST(SerialMiningLoop, FansAreReadOnceATickAndTheStatusShowsTheLastRead) {
    struct CountingFan final : brovand_hal::FanBackend {
        void set_pwm(std::uint8_t percent) override { pwm = percent; }
        std::uint32_t fan_rpm() override { return 2400; }
        std::uint8_t current_pwm_percent() override { return pwm; }
        std::vector<std::pair<std::uint8_t, std::uint32_t>> fan_rpms() override {
            ++reads;
            return {{0, 2400}, {1, 2500}};
        }
        std::uint8_t fan_count() override { return 2; }
        bool tach_available() override { return true; }
        std::atomic<int> reads{0};
        std::atomic<std::uint8_t> pwm{0};
    };
    LoopRig rig(bm1398());
    auto fans = std::make_shared<CountingFan>();
    rig.other_fan = fans;
    auto ended = rig.run([](LoopRig* r) -> Task<void> { co_await r->clock->sleep(11s); });
    ASSERT_TRUE(ended.has_value()) << ended.error().display_chain();
    EXPECT_GT(fans->reads.load(), 0);
    // The bring-up's fan gate reads them once before the loop starts.
    EXPECT_LE(fans->reads.load(), rig.temp_reads + 1);
    const brovand_api::MinerState st = *rig.miner.second.borrow();
    ASSERT_EQ(st.fans.per_fan.size(), 2U);
    EXPECT_EQ(st.fans.per_fan[0].rpm, 2400U);
    EXPECT_EQ(st.fans.per_fan[1].rpm, 2500U);
    EXPECT_EQ(st.fans.rpm, 2400U);
}

TEST(SerialMiningLoop, MissingTemperaturesStopOnlyAfterTheGraceAndThreeTicks) {
    LoopRig rig(bm1368(true));
    rig.temp = 0;
    auto ended = rig.run([](LoopRig* r) -> Task<void> {
        co_await r->clock->sleep(29s);
        EXPECT_EQ(r->psu_disables, 0);
        co_await r->clock->sleep(10s);
    });
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->exit, LoopExit::ThermalStop);
    EXPECT_EQ(ended->cause, ThermalStopCause::SensorsLost);
    EXPECT_EQ(rig.psu_disables, 1);
}

// An AM2 board without a fan block still gets its temperature guard (its
// fans default to full speed); a passthrough run powers nothing and reads
// nothing.
TEST(SerialMiningLoop, Am2BoardWithoutFanBlockStillStopsOnDangerAndPassthroughReadsNothing) {
    {
        LoopRig rig(bm1398());
        rig.fan.reset();
        rig.temp = 95.0F;
        auto ended = rig.run([](LoopRig* r) -> Task<void> { co_await r->clock->sleep(3s); });
        ASSERT_TRUE(ended.has_value()) << ended.error().display_chain();
        EXPECT_EQ(ended->exit, LoopExit::ThermalStop);
        EXPECT_EQ(ended->cause, ThermalStopCause::Dangerous);
    }
    {
        LoopRig rig(bm1398());
        rig.config.mining.passthrough = true;
        auto ended = rig.run([](LoopRig* r) -> Task<void> { co_await r->clock->sleep(5s); });
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(ended->exit, LoopExit::Shutdown);
        EXPECT_EQ(rig.temp_reads, 0);
    }
}

TEST(SerialMiningLoop, NopicFlagIsOnlyEverSetNeverCleared) {
    // A BM1368 board not marked NoPic had its Amlogic PSU switched on by
    // the bring-up: the loop must not forget it.
    LoopRig rig(bm1368(false));
    rig.nopic_psu_enabled = true;
    auto ended = rig.run([](LoopRig* r) -> Task<void> { co_await r->clock->sleep(1s); });
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(rig.nopic_psu_enabled);
}

// The thermal tick comes first in the pass: even the first status shows the
// board's own temperature (also on a BM1368 board not marked NoPic).
TEST(SerialMiningLoop, FirstStatusTickPublishesZeroAndTheChain) {
    LoopRig rig(bm1368(false));
    auto ended = rig.run([](LoopRig* r) -> Task<void> { co_await r->clock->sleep(100ms); });
    ASSERT_TRUE(ended.has_value());
    const brovand_api::MinerState st = *rig.miner.second.borrow();
    ASSERT_EQ(st.chains.size(), 1U);
    EXPECT_EQ(st.chains[0].status, "active");
    EXPECT_EQ(st.chains[0].chips, 108);
    EXPECT_EQ(st.chains[0].frequency_mhz, 500);
    EXPECT_EQ(st.chains[0].temp_source, std::optional<std::string>("board_sensor"));
    EXPECT_EQ(st.chains[0].temp_c, std::optional<float>(40.0F));
    EXPECT_EQ(st.hashrate_ghs, 0.0);

    // Sensors silent from the start: no temperature, never 0 °C.
    LoopRig silent(bm1368(false));
    silent.temp = 0;
    auto blind = silent.run([](LoopRig* r) -> Task<void> { co_await r->clock->sleep(100ms); });
    ASSERT_TRUE(blind.has_value());
    const brovand_api::MinerState unread = *silent.miner.second.borrow();
    ASSERT_EQ(unread.chains.size(), 1U);
    EXPECT_EQ(unread.chains[0].temp_c, std::nullopt);
    EXPECT_EQ(unread.chains[0].temp_source, std::nullopt);
}

// The chain shows the frequency its init applied, the configured one only
// where the chips kept theirs.
TEST(SerialMiningLoop, TheChainShowsTheFrequencyItsInitApplied) {
    for (const auto& [applied, shown] : {std::pair<std::uint16_t, std::uint16_t>{597, 597}, {0, 700}}) {
        LoopRig rig(bm1368(false));
        rig.config.mining.frequency_mhz = 700;
        rig.applied_mhz = applied;
        auto ended = rig.run([](LoopRig* r) -> Task<void> { co_await r->clock->sleep(100ms); });
        ASSERT_TRUE(ended.has_value()) << ended.error().display_chain();
        const brovand_api::MinerState st = *rig.miner.second.borrow();
        ASSERT_EQ(st.chains.size(), 1U);
        EXPECT_EQ(st.chains[0].frequency_mhz, shown) << applied;
    }
}

// Mines block 100000, then the pool goes: its switch flushes the job. What
// the loop published 5 s after the nonce and 11 s after the flush.
Task<void> mine_then_lose_the_pool(LoopRig* rig, SerialSelection s, std::vector<brovand_api::MinerState>* seen) {
    std::vector<std::vector<std::uint8_t>> replies;
    replies.push_back(reply(s, brovand::test::BLOCK_100000_NONCE, 48, 0));
    co_await mine_block_100000(rig, std::move(replies));
    co_await rig->clock->sleep(5s);
    seen->push_back(*rig->miner.second.borrow());
    brovand_stratum::work::StratumJob flush;
    flush.clean_jobs = true;
    (void)co_await rig->jobs.first.send(std::move(flush));
    co_await rig->clock->sleep(11s);
    seen->push_back(*rig->miner.second.borrow());
}

// While the chain mines the hashrate follows its nonces; once no work
// reaches the chips for a full status period, nothing shows as hashing.
TEST(SerialMiningLoop, NoWorkForAStatusPeriodShowsNoHashrate) {
    LoopRig rig(bm1368(false));
    const SerialSelection s = rig.selection;
    std::vector<brovand_api::MinerState> seen;
    auto ended = rig.run([s, &seen](LoopRig* r) { return mine_then_lose_the_pool(r, s, &seen); });
    ASSERT_TRUE(ended.has_value()) << ended.error().display_chain();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_GT(seen[0].hashrate_ghs, 0.0);
    ASSERT_EQ(seen[0].chains.size(), 1U);
    EXPECT_EQ(seen[0].chains[0].status, "mining");
    EXPECT_EQ(seen[1].hashrate_ghs, 0.0);
    EXPECT_EQ(seen[1].hashrate_5s_ghs, 0.0);
    ASSERT_EQ(seen[1].chains.size(), 1U);
    EXPECT_EQ(seen[1].chains[0].status, "active");
    EXPECT_EQ(seen[1].chains[0].hashrate_ghs, 0.0);
}

TEST(SerialMiningLoop, FanCapFollowsTheDegradedTachSwitch) {
    struct Row {
        std::optional<std::string> env;
        std::uint8_t max;
        std::uint8_t cap;
    };
    for (const Row& row : {Row{std::nullopt, 100, 64}, Row{std::nullopt, 50, 50}, Row{"TRUE", 100, 100},
                           Row{"1", 100, 100}, Row{"yes", 100, 64}, Row{"2", 100, 64}}) {
        auto env = row.env ? brovand_common::sim::EnvOverride("BROVA_AM3_AML_ACCEPT_DEGRADED_TACH", *row.env)
                           : brovand_common::sim::EnvOverride::unset("BROVA_AM3_AML_ACCEPT_DEGRADED_TACH");
        EXPECT_EQ(fan_cap(true, row.max), row.cap) << row.env.value_or("(unset)") << " " << int(row.max);
        EXPECT_EQ(fan_cap(false, row.max), row.max);
    }
    EXPECT_EQ(fan_curve_pwm(25.0F, 10, 64, 55), 10);
    EXPECT_EQ(fan_curve_pwm(60.0F, 10, 64, 55), 64);
    EXPECT_EQ(fan_curve_pwm(31.0F, 10, 64, 31), 64);
}

// Before any power the fans must be seen to turn: measured tachometers that
// still read 0 RPM 3 s after the cap was commanded refuse the bring-up; a fan
// that spins up within the window clears it, and speeds that are only
// synthesized are not judged.
TEST(SerialMiningLoop, StartFansRefusesPowerWhileEveryMeasuredFanStandsStill) {
    struct Row {
        const char* name;
        bool measured;
        // When the fans begin to turn; nullopt: never.
        std::optional<std::chrono::milliseconds> turns_at;
        bool refused;
    };
    for (const Row& row : {Row{"stalled", true, std::nullopt, true}, Row{"spins up", true, 1400ms, false},
                           Row{"turning", true, 0ms, false}, Row{"synthesized", false, std::nullopt, false}}) {
        SCOPED_TRACE(row.name);
        auto hw = std::make_shared<brovand_hal::sim::FakeHwClock>();
        auto fans = std::make_shared<StallingFan>(row.measured);
        fans->stalled = !row.turns_at || *row.turns_at > 0ms;
        const auto start = hw->now();
        hw->on_sleep([&](brovand_hal::HwClock::Instant now) {
            if (row.turns_at && now - start >= *row.turns_at) fans->stalled = false;
        });
        brovand_hal::HwEnv env;
        env.clock = hw;
        brovand::config::BrovandConfig config;
        CaptureSubscriber logs(brovand_common::log::Level::Info);
        const FanOpener open = [&]() -> brovand_common::Result<std::shared_ptr<brovand_hal::FanBackend>> {
            return std::shared_ptr<brovand_hal::FanBackend>(fans);
        };
        auto started = start_fans(config, bm1398(), env, open);
        ASSERT_EQ(started.has_value(), !row.refused);
        if (row.refused) {
            EXPECT_EQ(started.error().display_chain(), brovand::modes::FAN_RPM_GATE_REFUSAL);
            EXPECT_TRUE(logs.contains(brovand::modes::FAN_RPM_GATE_REFUSAL));
            EXPECT_EQ(hw->slept(), 3s);
        } else if (row.turns_at) {
            EXPECT_TRUE(logs.contains("Fan RPM gate cleared before the first rail"));
            EXPECT_EQ(hw->slept(), *row.turns_at);
        } else {
            EXPECT_EQ(hw->slept(), 0ms);
        }
        EXPECT_GT(fans->pwm, 0) << "the fans stay commanded either way";
    }
}

TEST(SerialMiningLoop, DuplicateSetPrunesOnlyOldGenerations) {
    DuplicateSet set;
    for (std::uint32_t i = 0; i < 4097; ++i) ASSERT_TRUE(set.insert(i % 2048, i, 0, 2047));
    EXPECT_EQ(set.size(), 4097U);
    EXPECT_FALSE(set.insert(5, 5, 0, 2047));
    DuplicateSet later;
    for (std::uint32_t i = 0; i < 4096; ++i) ASSERT_TRUE(later.insert(i, i, 0, 4096));
    ASSERT_TRUE(later.insert(4096, 1, 0, 4096));
    EXPECT_EQ(later.size(), 2049U);
}

// Keys stay found through every prune (the table is rebuilt in place), and a
// burst of shares in a few generations keeps the set within its table.
TEST(SerialMiningLoop, DuplicateSetFindsEveryKeptKeyThroughPrunesAndStaysBounded) {
    DuplicateSet set;
    std::uint64_t current = 0;
    for (std::uint64_t g = 0; g < 3000; ++g) {
        current = g + 1;
        ASSERT_TRUE(set.insert(g, static_cast<std::uint32_t>(g * 7), 0, current));
        ASSERT_TRUE(set.insert(g, static_cast<std::uint32_t>(g * 7), 1, current));
    }
    ASSERT_LE(set.size(), 4097U);
    for (std::uint64_t g = current - 2000; g < 3000; ++g) {
        EXPECT_FALSE(set.insert(g, static_cast<std::uint32_t>(g * 7), 0, current)) << g;
        EXPECT_FALSE(set.insert(g, static_cast<std::uint32_t>(g * 7), 1, current)) << g;
    }

    DuplicateSet burst;
    for (std::uint32_t i = 0; i < 7000; ++i) {
        const std::uint64_t g = i / 50;
        ASSERT_TRUE(burst.insert(g, i, 0, g + 1));
        ASSERT_LE(burst.size(), DuplicateSet::MAX_KEYS);
    }
    // The newest generation's keys are all still there.
    for (std::uint32_t i = 6950; i < 7000; ++i) EXPECT_FALSE(burst.insert(139, i, 0, 140)) << i;
}

TEST(SerialMiningLoop, DecodesEachFamilysReplyLayout) {
    const std::vector<std::uint8_t> body{0x0f, 0x2b, 0x57, 0x10, 0x02, 0xFC, 0x12, 0x34, 0x80};
    const ChipResponse a = decode_response(bm1398(), body);
    EXPECT_EQ(a, (ChipResponse{0x10572b0f, 2, 0xFC, 0, false}));
    SerialSelection b1366;
    b1366.is_bm1366 = true;
    EXPECT_EQ(decode_response(b1366, body), (ChipResponse{0x10572b0f, 2, 0xF8, 0x1234, true}));
    EXPECT_EQ(decode_response(bm1368(true), body), (ChipResponse{0x10572b0f, 2, 0x78, 0x1234, true}));
}

// The rig's clock seen `skew` later: the loop's time can jump (a slow fan
// start) while every wait still runs on the rig's virtual clock.
class SkewedClock final : public brovand_common::clock::Clock {
public:
    explicit SkewedClock(std::shared_ptr<TestClock> inner) : m_inner(std::move(inner)) {}
    [[nodiscard]] brovand_common::clock::Instant now() const override { return m_inner->now() + skew; }
    [[nodiscard]] brovand_common::clock::SystemTime wall_now() const override { return m_inner->wall_now() + skew; }
    brovand_common::clock::Duration skew{};

protected:
    void async_wait_until(const brovand_common::clock::Executor& executor, brovand_common::clock::Instant deadline,
                          brovand_common::runtime::detail::WaitHandler handler) override {
        Forward::wait(*m_inner, executor, deadline - skew, std::move(handler));
    }

private:
    // Reaches the inner clock's wait through the base class.
    struct Forward : brovand_common::clock::Clock {
        static void wait(brovand_common::clock::Clock& clock, const brovand_common::clock::Executor& executor,
                         brovand_common::clock::Instant deadline, brovand_common::runtime::detail::WaitHandler handler) {
            (clock.*&Forward::async_wait_until)(executor, deadline, std::move(handler));
        }
    };
    std::shared_ptr<TestClock> m_inner;
};

TEST(SerialMiningLoop, MissingTemperatureGraceCountsFromMiningStartNotFromTheFanStart) {
    // Opening the fans takes 25 s, before any board is powered: with no
    // board temperature the stop is due 30 s after mining started, not 5 s
    // into the loop as if the fan start had been time the board ran blind.
    LoopRig rig(bm1368(true));
    rig.temp = 0;
    auto skewed = std::make_shared<SkewedClock>(rig.clock);
    rig.loop_clock = skewed;
    rig.on_fan_open = [skewed] { skewed->skew += 25s; };
    CaptureSubscriber logs;
    auto ended = rig.run([](LoopRig* r) -> Task<void> {
        co_await r->clock->sleep(29s);
        EXPECT_EQ(r->psu_disables, 0);
        co_await r->clock->sleep(10s);
    });
    ASSERT_TRUE(ended.has_value()) << ended.error().display_chain();
    EXPECT_EQ(ended->exit, LoopExit::ThermalStop);
    EXPECT_EQ(ended->cause, ThermalStopCause::SensorsLost);
    const auto stop = logs.with_message(
        "No valid Amlogic board temperatures after startup grace — shutting down NoPic mining for safety");
    ASSERT_EQ(stop.size(), 1U);
    EXPECT_EQ(stop[0].field("grace_s"), "30");
    EXPECT_EQ(ended->stop_message, stop[0].message);
}

}  // namespace
}  // namespace brovand::serial_mining
