#include <brovand/modes/default/tasks/autotuner_publishers.hpp>
#include <brovand/modes/default/tasks/autotuner_task.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/live.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand::daemon {
namespace {

namespace bsync = brovand_common::sync;
namespace tuner = brovand_autotuner::tuner;
namespace telemetry = brovand_autotuner::telemetry;
namespace power_budget = brovand_autotuner::power_budget;
using brovand_common::runtime::select;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TestClock;
using namespace std::chrono_literals;

constexpr std::string_view START = "Auto-tuner: Mining stable, beginning per-chip characterization...";
constexpr std::string_view STOP = "Auto-tuner stopping before characterization started";

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Stands in for the engine: notes when it was called, then stays (as the
// background monitor does) until the stop.
Task<void> note_run(std::shared_ptr<std::optional<brovand_common::clock::Instant>> started,
                    std::shared_ptr<std::size_t> chains_seen, std::shared_ptr<TestClock> clock,
                    std::vector<tuner::TuningChainInfo> chains, bsync::CancellationToken cancel) {
    *started = clock->now();
    *chains_seen = chains.size();
    co_await cancel.cancelled();
}

// A gate scenario. Before each gate tick k (at 5k s) `before_tick(k)` may
// change the inputs; the scenario ends with the stop after `ticks` ticks.
struct GateRig {
    boost::asio::io_context io;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(io);
    CaptureSubscriber capture;
    // The daemon started 100 s before the task: uptime = 100 + seconds since.
    brovand_common::clock::Instant start = clock->now();
    brovand_common::clock::Instant daemon_start = start - 100s;
    SharedCell32 board = std::make_shared<std::atomic<std::uint32_t>>(0);
    SharedCell32 stamp = std::make_shared<std::atomic<std::uint32_t>>(0);
    SharedCell32 die = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::size_t chain_descriptors = 1;
    std::pair<bsync::watch::Sender<brovand_api::MinerState>, bsync::watch::Receiver<brovand_api::MinerState>> runtime =
        bsync::watch::channel(brovand_api::MinerState{});
    std::pair<bsync::watch::Sender<telemetry::AutotunerStatus>, bsync::watch::Receiver<telemetry::AutotunerStatus>>
        status = bsync::watch::channel(telemetry::AutotunerStatus::runtime_unavailable());
    std::shared_ptr<std::optional<brovand_common::clock::Instant>> started =
        std::make_shared<std::optional<brovand_common::clock::Instant>>();
    std::shared_ptr<std::size_t> chains_seen = std::make_shared<std::size_t>(0);
    std::function<void(int)> before_tick = [](int) {};
    // Optional: the API's live-command channel and an engine stand-in.
    std::optional<brovand_autotuner::LiveTunerCommandReceiver> live;
    FullTuningRun engine;

    void set_hashrate(double ghs) {
        runtime.first.send_modify([ghs](brovand_api::MinerState& s) { s.hashrate_5s_ghs = ghs; });
    }

    AutotunerTaskInputs inputs() {
        auto [commands_tx, commands_rx] = bsync::mpsc::channel<brovand_api_types::dispatcher::DispatcherCommand>(8);
        auto [stats_tx, stats_rx] = bsync::mpsc::channel<brovand_autotuner::chip_stats::ChipStatsSnapshot>(8);
        std::vector<tuner::TuningChainInfo> chains(chain_descriptors);
        for (std::size_t i = 0; i < chains.size(); ++i) chains[i].chain_id = static_cast<std::uint8_t>(i);
        auto started_at = started;
        auto seen = chains_seen;
        auto clk = clock;
        return AutotunerTaskInputs{
            .config = {},
            .seed_freq_mhz = 500,
            .chip_name = "BM1362",
            .pic_type = brovand_asic::PicType::DsPic33EP,
            .skus = {},
            .calibration = nullptr,
            .status = status.first,
            .efficiency = std::nullopt,
            .chip_health = std::nullopt,
            .characterization = std::nullopt,
            .live_commands = std::move(live),
            .commands = commands_tx,
            .chip_stats = std::move(stats_rx),
            .chains = std::move(chains),
            .board_temperature_cells = {board},
            .board_temperature_times = {stamp},
            .die_temperature = die,
            .daemon_start = daemon_start,
            .runtime = runtime.second,
            .clock = clock,
            .root = {},
            .run_full_tuning = engine ? engine : [started_at, seen, clk](tuner::AutoTuner&, std::vector<tuner::TuningChainInfo> c,
                                                       tuner::StatsReceiver, tuner::CommandSender,
                                                       bsync::CancellationToken cancel) {
                return note_run(started_at, seen, clk, std::move(c), std::move(cancel));
            }};
    }

    // The seconds after the task's start at which the run began, if it did.
    std::optional<std::chrono::seconds> run(int ticks) {
        bsync::CancellationToken token;
        auto body = [](GateRig* rig, bsync::CancellationToken tok, int n) -> Task<void> {
            TaskScope scope(co_await boost::asio::this_coro::executor);
            auto task = scope.spawn(autotuner_task(tok, rig->inputs()));
            for (int k = 1; k < n; ++k) {
                co_await rig->clock->sleep_until(rig->start + k * AUTOTUNER_GATE_PERIOD - 1s);
                rig->before_tick(k);
            }
            co_await rig->clock->sleep_until(rig->start + n * AUTOTUNER_GATE_PERIOD - 1s);
            tok.cancel();
            (void)co_await task.join();
        };
        before_tick(0);
        auto done = brovand_common::sim::run_until(io, *clock, body(this, token, ticks));
        EXPECT_TRUE(done.has_value());
        if (!*started) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::seconds>(**started - start);
    }
};

TEST(AutotunerGate, StartsOnTheSecondStableTickAndPublishesInitializedFirst) {
    GateRig rig;
    rig.die->store(bits(45.0F));
    rig.set_hashrate(1000.0);
    EXPECT_EQ(rig.run(6), 5s);
    EXPECT_EQ(*rig.chains_seen, 1U);
    EXPECT_EQ(rig.capture.with_message(START).size(), 1U);
    EXPECT_FALSE(rig.capture.contains(STOP));
    EXPECT_EQ(rig.status.second.borrow()->message, "Autotuner initialized");
}

// The engine gets each chain at the voltage the state shows when tuning
// begins (bring-up's deferred reduction lowered it since the chain list was
// made), not at the one bring-up left.
TEST(AutotunerTask, TheEngineGetsTheChainsAtTheirVoltageNow) {
    GateRig rig;
    rig.die->store(bits(45.0F));
    rig.chain_descriptors = 2;
    std::vector<std::uint16_t> seen_mv;
    rig.engine = [&seen_mv](tuner::AutoTuner&, std::vector<tuner::TuningChainInfo> chains, tuner::StatsReceiver,
                            tuner::CommandSender, bsync::CancellationToken cancel) -> Task<void> {
        for (const auto& chain : chains) seen_mv.push_back(chain.voltage_mv);
        co_await cancel.cancelled();
    };
    rig.runtime.first.send_modify([](brovand_api::MinerState& s) {
        s.hashrate_5s_ghs = 1000.0;
        brovand_api::ChainState lowered;
        lowered.id = 0;
        lowered.voltage_mv = 8798;
        brovand_api::ChainState unknown;
        unknown.id = 1;
        s.chains = {lowered, unknown};
    });
    EXPECT_EQ(rig.run(6), std::nullopt);  // the stand-in does not note the start
    // Chain 1 shows no voltage: it keeps the one it was handed (none here).
    EXPECT_EQ(seen_mv, (std::vector<std::uint16_t>{8798, 0}));
}

TEST(AutotunerGate, DieTemperatureMustLieStrictlyBetween0And125) {
    struct Case {
        float die_c;
        bool starts;
    };
    for (const Case& c : {Case{0.0F, false}, Case{125.0F, false}, Case{124.9F, true}, Case{0.1F, true}}) {
        SCOPED_TRACE(c.die_c);
        GateRig rig;
        rig.die->store(bits(c.die_c));
        rig.set_hashrate(1000.0);
        EXPECT_EQ(rig.run(6).has_value(), c.starts);
    }
}

TEST(AutotunerGate, BoardTemperaturesCountWhileFresh) {
    // Ticks read uptimes 100 and 105; a stamp of 75 is 30 s old at the
    // second tick, 74 is 31 s old.
    struct Case {
        const char* name;
        float temp_c;
        std::uint32_t stamp_s;
        std::size_t descriptors;
        bool starts;
    };
    const Case cases[] = {
        {"30 s old", 80.0F, 75, 1, true},
        {"31 s old", 80.0F, 74, 1, false},
        {"stamp ahead of the clock", 80.0F, 500, 1, true},
        {"150 C", 150.0F, 100, 1, false},
        {"never stamped", 80.0F, 0, 1, false},
        {"no chain descriptors", 80.0F, 100, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GateRig rig;
        rig.board->store(bits(c.temp_c));
        rig.stamp->store(c.stamp_s);
        rig.chain_descriptors = c.descriptors;
        rig.set_hashrate(1000.0);
        const auto started = rig.run(4);
        EXPECT_EQ(started.has_value(), c.starts);
        if (c.starts) {
            EXPECT_EQ(*started, 5s);
        }
    }
}

TEST(AutotunerGate, OneUnstableTickRestartsTheCount) {
    GateRig rig;
    rig.die->store(bits(45.0F));
    rig.set_hashrate(1000.0);
    // Stable, unstable, stable, stable.
    rig.before_tick = [&rig](int k) { rig.set_hashrate(k == 1 ? 0.0 : 1000.0); };
    EXPECT_EQ(rig.run(6), 15s);
}

TEST(AutotunerGate, NeverStartsWithoutTemperaturesAndStopsOnShutdown) {
    for (int ticks : {1, 40}) {
        SCOPED_TRACE(ticks);
        GateRig rig;
        rig.set_hashrate(1000.0);
        EXPECT_EQ(rig.run(ticks), std::nullopt);
        EXPECT_EQ(rig.capture.with_message(STOP).size(), 1U);
        EXPECT_FALSE(rig.capture.contains(START));
        EXPECT_EQ(rig.status.second.borrow()->message, "Autotuner initialized");
    }
}

// Both kinds of live command reach the engine; its ack goes back whole for
// a mode change, and a selection's answer echoes the command's texts with
// accepted read as applied, else deferred. A dropped ack drops the caller's.
TEST(AutotunerTask, LiveCommandsOfBothKindsReachTheEngineAndItsAcksAnswerTheCaller) {
    using Api = brovand_autotuner::LiveTunerCommand;
    using Status = brovand_autotuner::LiveTunerAckStatus;
    const brovand_autotuner::config::TunerMode mode{brovand_autotuner::config::TunerMode::PowerTarget{1500}};
    struct Case {
        const char* name;
        bool selection;
        // None: the engine drops the ack sender.
        std::optional<Status> engine_answer;
    };
    const Case cases[] = {
        {"mode applied", false, Status::AppliedLive},  {"mode deferred", false, Status::Deferred},
        {"mode rejected", false, Status::Rejected},    {"mode dropped", false, std::nullopt},
        {"selection accepted", true, Status::AppliedLive}, {"selection kept", true, Status::Deferred},
        {"selection dropped", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GateRig rig;
        rig.die->store(bits(45.0F));
        rig.set_hashrate(1000.0);
        auto [api_tx, api_rx] = bsync::mpsc::channel<Api>(4);
        rig.live = std::move(api_rx);
        auto seen = std::make_shared<std::optional<tuner::LiveTunerCommand>>();
        const std::optional<Status> answer = c.engine_answer;
        rig.engine = [seen, answer](tuner::AutoTuner& context, std::vector<tuner::TuningChainInfo>,
                                    tuner::StatsReceiver, tuner::CommandSender,
                                    bsync::CancellationToken cancel) -> Task<void> {
            return [](std::shared_ptr<tuner::LiveCommandReceiver> rx, decltype(seen) got, std::optional<Status> reply,
                      bsync::CancellationToken stop) -> Task<void> {
                if (rx) {
                    auto command = co_await rx->recv();
                    if (command) {
                        if (auto* change = std::get_if<tuner::LiveTunerCommand::TargetModeChange>(&*command)) {
                            if (reply) {
                                (void)change->reply.send(tuner::LiveTunerAck{
                                    .mode = change->mode, .message = "engine says", .applied = *reply == Status::AppliedLive,
                                    .outcome = *reply});
                            }
                        } else {
                            auto& pick = std::get<tuner::LiveTunerCommand::SiliconProfileSelection>(*command);
                            if (reply) {
                                (void)pick.reply.send(tuner::SiliconSelectionAck{
                                    .message = "engine says", .accepted = *reply == Status::AppliedLive});
                            }
                        }
                        *got = std::move(*command);
                    }
                }
                co_await stop.cancelled();
            }(context.live_commands, seen, answer, std::move(cancel));
        };
        auto [mode_tx, mode_rx] = bsync::oneshot::channel<brovand_autotuner::LiveTunerAck>();
        auto [pick_tx, pick_rx] = bsync::oneshot::channel<brovand_autotuner::SiliconProfileAck>();
        const std::vector<tuner::SiliconPresetRow> rows{{0, 650, 8.8F}, {1, 700, 9.1F}};
        if (c.selection) {
            ASSERT_TRUE(api_tx
                            .try_send(Api::SiliconProfileCommand{"antminer_s9", "b1", "antminer_s9__b1__bm1387__datasheet",
                                                                 rows, std::move(pick_tx)})
                            .has_value());
        } else {
            ASSERT_TRUE(api_tx.try_send(Api::TargetModeCommand{mode, std::move(mode_tx)}).has_value());
        }
        (void)rig.run(4);
        // The command waited for the engine, which starts on the second tick.
        ASSERT_TRUE(seen->has_value());
        if (c.selection) {
            const auto& pick = std::get<tuner::LiveTunerCommand::SiliconProfileSelection>(**seen);
            EXPECT_EQ(pick.key_first, "antminer_s9");
            EXPECT_EQ(pick.key_second, "b1");
            EXPECT_EQ(pick.selection, "antminer_s9__b1__bm1387__datasheet");
            EXPECT_EQ(pick.rows, rows);
            auto got = pick_rx.try_recv();
            if (!c.engine_answer) {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error().kind, bsync::oneshot::TryRecvError::Kind::closed);
                continue;
            }
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, (brovand_autotuner::SiliconProfileAck{"antminer_s9__b1__bm1387__datasheet", "antminer_s9",
                                                                  "b1", "engine says",
                                                                  *c.engine_answer == Status::AppliedLive,
                                                                  *c.engine_answer}));
        } else {
            EXPECT_EQ(std::get<tuner::LiveTunerCommand::TargetModeChange>(**seen).mode, mode);
            auto got = mode_rx.try_recv();
            if (!c.engine_answer) {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error().kind, bsync::oneshot::TryRecvError::Kind::closed);
                continue;
            }
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, (brovand_autotuner::LiveTunerAck{mode, "engine says",
                                                             *c.engine_answer == Status::AppliedLive,
                                                             *c.engine_answer}));
        }
    }
}

// The engine reads its commands only between tuning cycles. Mode changes
// sent while it tunes never hold up their callers (the API's channel here
// has room for two): each one replaces the one waiting, whose caller is
// told so, and once the engine reads again it gets the one it already held
// and then the latest.
TEST(AutotunerTask, ModeChangesWhileTheEngineTunesNeverBlockTheirCallersAndTheLatestWins) {
    using Api = brovand_autotuner::LiveTunerCommand;
    using brovand_autotuner::config::TunerMode;
    GateRig rig;
    rig.die->store(bits(45.0F));
    rig.set_hashrate(1000.0);
    auto [api_tx, api_rx] = bsync::mpsc::channel<Api>(2);
    rig.live = std::move(api_rx);
    auto taken = std::make_shared<std::vector<TunerMode>>();
    rig.engine = [taken, clk = rig.clock](tuner::AutoTuner& context, std::vector<tuner::TuningChainInfo>,
                                          tuner::StatsReceiver, tuner::CommandSender,
                                          bsync::CancellationToken cancel) -> Task<void> {
        return [](std::shared_ptr<tuner::LiveCommandReceiver> rx, decltype(taken) got, decltype(clk) c,
                  bsync::CancellationToken stop) -> Task<void> {
            co_await c->sleep(60s);  // tuning
            while (rx) {
                auto woke = co_await select(stop.cancelled(), rx->recv());
                if (woke.index() == 0 || !std::get<1>(woke)) co_return;
                auto& change = std::get<tuner::LiveTunerCommand::TargetModeChange>(*std::get<1>(woke));
                got->push_back(change.mode);
                const auto applied = brovand_autotuner::LiveTunerAckStatus::AppliedLive;
                (void)change.reply.send(
                    tuner::LiveTunerAck{.mode = change.mode, .message = "engine says", .applied = true, .outcome = applied});
            }
        }(context.live_commands, taken, clk, std::move(cancel));
    };
    std::vector<bsync::oneshot::Receiver<brovand_autotuner::LiveTunerAck>> answers;
    int refused = 0;
    // One change a gate tick from the third on, while the engine tunes.
    rig.before_tick = [&](int k) {
        if (k < 3 || k > 8) return;
        auto [ack_tx, ack_rx] = bsync::oneshot::channel<brovand_autotuner::LiveTunerAck>();
        const TunerMode mode{TunerMode::PowerTarget{static_cast<std::uint32_t>(1000 + k)}};
        if (!api_tx.try_send(Api::TargetModeCommand{mode, std::move(ack_tx)})) ++refused;
        answers.push_back(std::move(ack_rx));
    };
    (void)rig.run(20);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(*taken, (std::vector<TunerMode>{TunerMode{TunerMode::PowerTarget{1003}},
                                              TunerMode{TunerMode::PowerTarget{1008}}}));
    ASSERT_EQ(answers.size(), 6u);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        auto got = answers[i].try_recv();
        ASSERT_TRUE(got.has_value());
        const bool ran = i == 0 || i + 1 == answers.size();
        EXPECT_EQ(got->applied, ran);
        EXPECT_EQ(got->message, ran ? "engine says" : "superseded by a newer target mode before the autotuner took it");
    }
}

TEST(AutotunerTask, VoltageControlTexts) {
    EXPECT_EQ(voltage_control_text(brovand_asic::PicType::NoPic), "nopic");
    EXPECT_EQ(voltage_control_text(brovand_asic::PicType::DsPic33EP), "dspic");
    EXPECT_EQ(voltage_control_text(brovand_asic::PicType::Pic16F1704), "pic16");
}

// ---- publishers ---------------------------------------------------------------

nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text); }

TEST(AutotunerPublishers, StatusFreshness) {
    struct Case {
        bool live;
        std::uint64_t last_update_s;
        std::optional<std::uint64_t> now_s;
        std::uint64_t age;
        bool stale;
        bool live_out;
    };
    const Case cases[] = {
        {true, 1000, 1016, 16, true, false},
        {true, 1000, 1015, 15, false, true},
        {false, 1000, 9000, 8000, false, false},
        {true, 2000, 1000, 0, false, true},  // clock behind the update
        {true, 1000, std::nullopt, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        telemetry::AutotunerStatus status = telemetry::AutotunerStatus::runtime_unavailable();
        status.live_runtime = c.live;
        status.last_update_s = c.last_update_s;
        const nlohmann::json event = parse(autotuner_status_event(status, c.now_s));
        EXPECT_EQ(event["type"], "autotuner_status");
        const nlohmann::json& payload = event["payload"];
        EXPECT_EQ(payload["age_s"], c.age);
        EXPECT_EQ(payload["stale"], c.stale);
        EXPECT_EQ(payload["live_runtime"], c.live_out);
        EXPECT_TRUE(payload["resume_state"].is_null());
    }
}

TEST(AutotunerPublishers, EfficiencyIsAlwaysMarkedAsAnEstimateWithSortedKeys) {
    power_budget::EfficiencySnapshot snap;
    snap.timestamp = 0;
    snap.power_basis = "measured";
    snap.modeled = false;
    snap.total_power_w = 3000.0;
    power_budget::ChainEfficiency chain;
    chain.chain_id = 1;
    chain.voltage_mv = 13700;
    chain.board_temp_c = 85.3F;
    chain.chips.push_back(power_budget::ChipEfficiency{.chip_index = 0, .freq_mhz = 500});
    snap.chains.push_back(chain);
    const std::string text = efficiency_event(snap, 1'700'000'000);
    EXPECT_EQ(text.rfind("{\"payload\":{\"age_s\":0,\"chains\":[{\"board_temp_c\":85.30000305175781,"
                         "\"chain_id\":1,\"chips\":[{\"chip_index\":0,",
                         0),
              0U)
        << text;
    const nlohmann::json payload = parse(text)["payload"];
    EXPECT_EQ(payload["power_basis"], "estimated");
    EXPECT_EQ(payload["modeled"], true);
    EXPECT_EQ(payload["stale"], false);
    EXPECT_EQ(payload["live_runtime"], true);
    EXPECT_EQ(payload["source"], "runtime");
    EXPECT_EQ(payload["last_update_s"], 0);
    EXPECT_EQ(payload["message"], "Efficiency snapshot is sourced from the live autotuner background monitor.");
    EXPECT_NE(text.find("\"type\":\"autotuner_efficiency\"}"), std::string::npos);

    snap.timestamp = 100;
    const nlohmann::json old = parse(efficiency_event(snap, 116))["payload"];
    EXPECT_EQ(old["stale"], true);
    EXPECT_EQ(old["live_runtime"], false);
    EXPECT_EQ(old["age_s"], 16);
}

TEST(AutotunerPublishers, ChipHealthPayload) {
    telemetry::ChipHealthSnapshot health;
    health.updated_at_unix_s = 500;
    brovand_autotuner::chip_health::ChipHealth chip;
    chip.chain_id = 2;
    chip.chip_index = 7;
    chip.freq_mhz = 480;
    health.chips.push_back(chip);
    const nlohmann::json payload = parse(chip_health_event(health, 510))["payload"];
    EXPECT_EQ(payload["total_chips"], 1);
    EXPECT_EQ(payload["age_s"], 10);
    EXPECT_EQ(payload["stale"], false);
    EXPECT_EQ(payload["message"], "Chip health is sourced from the live autotuner background monitor.");
    const nlohmann::json& first = payload["chips"][0];
    EXPECT_EQ(first["chain_id"], 2);
    EXPECT_EQ(first["chip_index"], 7);
    EXPECT_EQ(first["freq_mhz"], 480);
    EXPECT_TRUE(first["estimated_days_to_warning"].is_null());
    EXPECT_FALSE(first.contains("status"));
}

TEST(AutotunerPublishers, PublishOnlyChangesAfterCreationAndEndWhenTheSenderGoes) {
    boost::asio::io_context io;
    auto clock = std::make_shared<TestClock>(io);
    auto [events_tx, events_rx_unused] = bsync::broadcast::channel<std::string>(64);
    auto events_rx = events_tx.subscribe();
    auto [eff_tx, eff_rx] = bsync::watch::channel(std::optional<power_budget::EfficiencySnapshot>{});
    // A value already in the channel when the receiver is made counts as seen.
    power_budget::EfficiencySnapshot seen;
    seen.timestamp = 1;
    (void)eff_tx.send(seen);
    auto receiver = eff_tx.subscribe();

    auto body = [](bsync::watch::Sender<std::optional<power_budget::EfficiencySnapshot>> tx,
                   EfficiencyReceiver rx, LiveEventSender events, std::shared_ptr<TestClock> clk) -> Task<void> {
        TaskScope scope(co_await boost::asio::this_coro::executor);
        auto task = scope.spawn(efficiency_publisher(bsync::CancellationToken{}, events, std::move(rx), clk.get()));
        co_await clk->sleep(1s);
        (void)tx.send(std::nullopt);  // absent: nothing is sent
        co_await clk->sleep(1s);
        power_budget::EfficiencySnapshot next;
        next.timestamp = 2;
        (void)tx.send(next);
        co_await clk->sleep(1s);
        { auto drop = std::move(tx); }
        (void)co_await task.join();
    };
    auto done = brovand_common::sim::run_until(io, *clock, body(std::move(eff_tx), std::move(receiver), events_tx, clock));
    ASSERT_TRUE(done.has_value());
    auto first = events_rx.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(parse(*first)["payload"]["timestamp"], 2);
    EXPECT_FALSE(events_rx.try_recv().has_value());
}

}  // namespace
}  // namespace brovand::daemon
