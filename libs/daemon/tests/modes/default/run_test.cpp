#include <brovand/modes/default/boot_api.hpp>
#include <brovand/modes/default/bringup_supervision.hpp>
#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/fpga_bringup.hpp>
#include <brovand/modes/default/run.hpp>
#include <brovand/modes/default/runtime_seed.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "parked_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand::daemon::BoardBringUp;
using brovand::daemon::BringUpOutcome;
using brovand::daemon::DaemonContext;
using brovand::daemon::test::parked_thread;
using brovand_common::runtime::Task;
using brovand_common::sim::CapturedEvent;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using brovand_common::sim::TestClock;

constexpr const char* IDLE_FIRST = "Mining auto-start disabled — skipping hardware bring-up and starting "
                                   "dashboard/API in idle-first mode";
constexpr const char* IDLE_FIRST_ONLINE =
    "API servers online in idle-first mode — dashboard is available, mining hardware is still offline";
constexpr const char* BRINGUP_FAILED =
    "HARDWARE BRING-UP FAILED — running graceful hardware-safe-off teardown, then falling back to MANAGEMENT-ONLY "
    "(API/dashboard stay reachable; mining disabled until the operator acts). The daemon will NOT hang and will "
    "NOT crash on a failed bring-up.";
constexpr const char* GATE_WARN =
    "TD-003 destructive-write gate: platform is an Experimental feature / In development or lacks exact board "
    "identity; parking management-only before I2C, fan, FPGA, voltage, ASIC init, or hash dispatch";

// A board that does what the test says: fail at once, hang, or come up
// after a delay with one live chain. It may start an init heartbeat thread
// first, registered in the context as bring-up does.
class ScriptedBoard final : public BoardBringUp {
public:
    enum class Script { Fail, Hang, UpAfterDelay };

    ScriptedBoard(Script script, bool heartbeat) : m_script(script), m_heartbeat(heartbeat) {}

    Task<BringUpOutcome> bring_up(std::shared_ptr<DaemonContext> context) override {
        return body(context, m_script, m_heartbeat, calls, heartbeat_stopped);
    }

    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> heartbeat_stopped = std::make_shared<std::atomic<bool>>(false);

private:
    static Task<BringUpOutcome> body(std::shared_ptr<DaemonContext> context, Script script, bool heartbeat,
                                     std::shared_ptr<std::atomic<int>> calls,
                                     std::shared_ptr<std::atomic<bool>> stopped) {
        calls->fetch_add(1);
        if (heartbeat) context->bringup_threads.adopt("init-heartbeat", parked_thread(stopped));
        switch (script) {
            case Script::Fail:
                co_return brovand_common::fail("no hash boards answered");
            case Script::Hang:
                co_await context->seams.clock->sleep(1h);
                co_return brovand_common::fail("bring-up woke from its hang");
            case Script::UpAfterDelay: {
                co_await context->seams.clock->sleep(20s);
                context->chip_id = 0x1398;
                brovand::daemon::FpgaChainSlot slot;
                slot.alive = true;
                slot.frequency_mhz = 525;
                slot.chain_id = 1;
                slot.chip_count = 63;
                context->chains.push_back(slot);
                context->chain_positions.push_back(0);
                co_return BringUpOutcome{};
            }
        }
        co_return BringUpOutcome{};
    }

    Script m_script;
    bool m_heartbeat;
};

brovand::config::BrovandConfig ready_config() {
    brovand::config::BrovandConfig config;
    config.mining.enabled = true;
    // Loopback only: a refused connection, never the network.
    config.pool.url = "stratum+tcp://127.0.0.1:9";
    config.pool.worker = "rig1";
    // Loopback ephemeral ports: a test never takes a real port.
    config.api.http_bind = "127.0.0.1";
    config.api.http_port = 0;
    config.api.cgminer_port = 0;
    return config;
}

struct RunRecord {
    std::optional<brovand_common::Status> result;
    // What the management-only state says when the run parked.
    std::optional<std::string> parked_reason;
    std::vector<CapturedEvent> events;
    // Seen at the moment the stop was requested.
    bool threads_empty_at_stop = false;
    bool heartbeat_stopped_at_stop = false;

    [[nodiscard]] std::size_t index_of(std::string_view message) const {
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].message == message) return i;
        }
        return events.size();
    }
    [[nodiscard]] bool logged(std::string_view message) const { return index_of(message) < events.size(); }
    [[nodiscard]] const CapturedEvent* event(std::string_view message) const {
        const std::size_t i = index_of(message);
        return i < events.size() ? &events[i] : nullptr;
    }
    [[nodiscard]] std::size_t count(std::string_view message) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.message == message ? 1 : 0;
        return n;
    }
};

// Runs the default run over a temp root on the test clock; the daemon's
// stop token is cancelled after `stop_after` of virtual time.
RunRecord run_default(brovand::config::BrovandConfig config, std::shared_ptr<BoardBringUp> board,
                      std::chrono::seconds stop_after, const TempRoot& tmp) {
    boost::asio::io_context io;
    auto clock = std::make_shared<TestClock>(io);
    brovand::daemon::DaemonSeams seams;
    seams.hw.root = tmp.root();
    seams.hw.clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    seams.clock = clock;
    seams.board = std::move(board);
    brovand_common::sync::CancellationToken shutdown;
    std::shared_ptr<DaemonContext> context =
        DaemonContext::create(std::move(config), "/data/brovand.toml", shutdown, std::move(seams));

    RunRecord record;
    auto driver = [](std::shared_ptr<DaemonContext> ctx, brovand_common::sync::CancellationToken token,
                     std::shared_ptr<TestClock> c, std::chrono::seconds wait,
                     RunRecord* out) -> Task<brovand_common::Status> {
        brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
        auto handle = scope.spawn(brovand::daemon::run(ctx));
        co_await c->sleep(wait);
        out->threads_empty_at_stop = ctx->bringup_threads.empty();
        token.cancel();
        auto joined = co_await handle.join();
        // What the run left running ends here, while the clock still runs.
        if (brovand_common::runtime::TaskScope* tasks = ctx->tasks_if_any()) {
            tasks->cancel();
            Task<void> ending = tasks->join_all();
            co_await std::move(ending);
        }
        if (!joined) co_return brovand_common::fail("the run did not end normally");
        co_return std::move(*joined);
    };
    CaptureSubscriber capture(brovand_common::log::Level::Debug);
    auto ended = brovand_common::sim::run_until(io, *clock, driver(context, shutdown, clock, stop_after, &record));
    if (ended && *ended) record.result = std::move(**ended);
    record.events = capture.events();
    record.parked_reason = context->parked_reason;
    return record;
}

TEST(SimDaemonRun, NotMiningReadyServesIdleFirstWithoutTouchingTheBoard) {
    struct Case {
        const char* name;
        bool enabled;
        const char* worker;
    };
    for (const Case c : {Case{"mining disabled", false, "rig1"}, Case{"blank worker", true, "   "}}) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        brovand::config::BrovandConfig config = ready_config();
        config.mining.enabled = c.enabled;
        config.pool.worker = c.worker;
        auto board = std::make_shared<ScriptedBoard>(ScriptedBoard::Script::Fail, false);
        const RunRecord run = run_default(config, board, 5s, tmp);
        ASSERT_TRUE(run.result.has_value());
        EXPECT_TRUE(run.result->has_value()) << run.result->error().display_chain();
        EXPECT_EQ(board->calls->load(), 0);
        EXPECT_FALSE(run.logged("=== HARDWARE INITIALIZATION ==="));
        EXPECT_FALSE(run.logged("=== GRACEFUL SHUTDOWN SEQUENCE ==="));
        EXPECT_LT(run.index_of(IDLE_FIRST), run.index_of(IDLE_FIRST_ONLINE));
        EXPECT_LT(run.index_of(IDLE_FIRST_ONLINE), run.index_of("Idle-first API mode stopping"));
        EXPECT_EQ(run.count("Idle-first API mode stopping"), 1U);
    }
}

TEST(SimDaemonRun, DestructiveWriteGateParksBeforeAnyDevice) {
    TempRoot tmp;
    brovand::config::BrovandConfig config = ready_config();
    config.mining.model = "S17 Pro";
    auto board = std::make_shared<ScriptedBoard>(ScriptedBoard::Script::UpAfterDelay, true);
    const RunRecord run = run_default(config, board, 5s, tmp);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_TRUE(run.result->has_value());
    EXPECT_EQ(board->calls->load(), 0);
    const CapturedEvent* gate = run.event(GATE_WARN);
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->level, brovand_common::log::Level::Warn);
    EXPECT_EQ(gate->field("model"), "Antminer S17 / S17 Pro");
    EXPECT_EQ(gate->field("source"), "config-model");
    EXPECT_EQ(gate->field("config_model"), "Some(\"S17 Pro\")");
    EXPECT_LT(run.index_of(GATE_WARN), run.index_of(IDLE_FIRST));
    EXPECT_EQ(run.parked_reason, "Parked management-only: mining on Antminer S17 / S17 Pro (from config-model) is "
                                 "still gated on this firmware (TD-003)");
    EXPECT_FALSE(run.logged("=== HARDWARE INITIALIZATION ==="));
    EXPECT_FALSE(run.logged("=== GRACEFUL SHUTDOWN SEQUENCE ==="));
}

TEST(SimDaemonRun, ProductionBoardPathRunsTheFpgaBringUpAndGoesOnWithNoChainOpened) {
    TempRoot tmp;
    EnvOverride limit = EnvOverride::unset("BROVA_INIT_TIMEOUT_SECS");
    // No board seam: the FPGA bring-up itself. The bare root has no UIO
    // blocks, so every chain fails to open and the run mines nothing.
    const RunRecord run = run_default(ready_config(), nullptr, 5s, tmp);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_TRUE(run.result->has_value()) << run.result->error().display_chain();
    EXPECT_EQ(run.event(BRINGUP_FAILED), nullptr);
    const std::size_t phase4 = run.index_of("--- Phase 4: FPGA Chain Setup (Memory-Mapped UIO) ---");
    EXPECT_LT(run.index_of("=== HARDWARE INITIALIZATION ==="), phase4);
    EXPECT_LT(phase4, run.index_of("No FPGA chains could be opened — no mining possible"));
    EXPECT_LT(run.index_of("No FPGA chains could be opened — no mining possible"), run.index_of("=== ALL SYSTEMS GO ==="));
    EXPECT_EQ(run.count("=== GRACEFUL SHUTDOWN SEQUENCE ==="), 1U);
}

TEST(SimDaemonRun, InitTimeoutCancelsBringUpAndStopsItsHeartbeatThread) {
    TempRoot tmp;
    EnvOverride limit("BROVA_INIT_TIMEOUT_SECS", "5");
    auto board = std::make_shared<ScriptedBoard>(ScriptedBoard::Script::Hang, true);
    // The stop comes long after the limit and the teardown (about 9.5 s).
    const RunRecord run = run_default(ready_config(), board, 60s, tmp);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_TRUE(run.result->has_value()) << run.result->error().display_chain();
    EXPECT_EQ(board->calls->load(), 1);
    const CapturedEvent* failed = run.event(BRINGUP_FAILED);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->field("timeout_s"), "10");
    EXPECT_EQ(failed->field("error"), brovand::daemon::init_timeout_error(10s));
    EXPECT_LT(run.index_of(BRINGUP_FAILED), run.index_of("=== GRACEFUL SHUTDOWN SEQUENCE ==="));
    EXPECT_LT(run.index_of("=== SHUTDOWN COMPLETE ==="), run.index_of(IDLE_FIRST_ONLINE));
    EXPECT_FALSE(run.logged("bring-up woke from its hang"));
    // The init heartbeat did not outlive the cancelled bring-up: the
    // teardown stopped and joined it while the daemon stayed up.
    EXPECT_TRUE(run.threads_empty_at_stop);
    EXPECT_TRUE(board->heartbeat_stopped->load());
}

// The scripted board leaves no I2C service behind, so the run stops at the
// dispatcher wiring with its error once bring-up has finished; the stop that
// came meanwhile did not cut bring-up short. (The end-to-end unit covers the
// whole stop with its graceful shutdown.)
// A stop during bring-up cuts it short: the boards are powered down at once
// and the run ends cleanly without starting the mining runtime.
TEST(SimDaemonRun, StopDuringBringUpCutsItShortAndPowersDown) {
    TempRoot tmp;
    EnvOverride limit = EnvOverride::unset("BROVA_INIT_TIMEOUT_SECS");
    auto board = std::make_shared<ScriptedBoard>(ScriptedBoard::Script::UpAfterDelay, false);
    // Stop at 5 s; bring-up needs 20 s.
    const RunRecord run = run_default(ready_config(), board, 5s, tmp);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_TRUE(run.result->has_value()) << run.result->error().display_chain();
    EXPECT_EQ(board->calls->load(), 1);
    EXPECT_TRUE(run.logged("Stop requested during hardware bring-up — bring-up abandoned, powering the hash boards down"));
    EXPECT_LT(run.index_of("Stop requested during hardware bring-up — bring-up abandoned, powering the hash boards down"),
              run.index_of("=== SHUTDOWN COMPLETE ==="));
    EXPECT_FALSE(run.logged("BROVA_OS boot phase: chains enumerated (init() complete)"));
    EXPECT_FALSE(run.logged("=== ALL SYSTEMS GO ==="));
    EXPECT_FALSE(run.logged(BRINGUP_FAILED));
    EXPECT_FALSE(run.logged(IDLE_FIRST));
}

TEST(DaemonBootState, PoolProtocolVersionAndIdentity) {
    struct Case {
        std::optional<std::string> protocol;
        std::string shown;
        std::string source;
    };
    const Case cases[] = {
        {"sv2", "sv2", "config"},
        {"v2", "v2", "config"},
        {"SV2", "SV2", "honest_default"},
        {std::nullopt, "sv1", "honest_default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        brovand::config::BrovandConfig config = ready_config();
        config.pool.protocol = c.protocol;
        config.mode.active = "Heater";
        const brovand_api::MinerState state = brovand::daemon::boot_miner_state(config, "1.2.3", "Disabled");
        EXPECT_EQ(state.pool.protocol, c.shown);
        EXPECT_FALSE(state.pool.encrypted);
        EXPECT_EQ(state.pool.encrypted_source, c.source);
        EXPECT_EQ(state.pool.status, "Disabled");
        EXPECT_EQ(state.pool.worker, "rig1");
        EXPECT_EQ(state.operating_mode, brovand_api_types::OperatingMode::Home);
        EXPECT_EQ(state.data_sources.hashrate, "honest_default");
    }

    TempRoot tmp;
    EXPECT_EQ(brovand::daemon::read_firmware_version(tmp.root()), "unknown");
    tmp.write("/etc/brovaos-version", "1.2.3\n");
    EXPECT_EQ(brovand::daemon::read_firmware_version(tmp.root()), "1.2.3");

}

// The management-only API shows what the mining run would: the samples the
// history file holds, an identity that says it is unresolved, the configured
// calibration, a curtailment cell, and the pipeline snapshot when it is on.
TEST(DaemonBootState, IdleFirstStateCarriesHistoryIdentityCalibrationAndSnapshot) {
    TempRoot tmp;
    tmp.mkdir("/data");
    brovand::history::HistoryStore saved;
    for (std::uint64_t t : {1000U, 1300U, 1600U}) {
        brovand::history::HistorySample sample;
        sample.timestamp = t;
        sample.hashrate_ghs = 100.0;
        saved.push(sample);
    }
    ASSERT_TRUE(saved.save(tmp.root(), brovand::history::history_path(tmp.root())));

    // 0: mining ready (a gated model); 1: boards kept off for their
    // temperature, with the pipeline snapshot on; 2: a bring-up that failed
    // otherwise; 3: mining switched off; 4: no worker; 5: a file that could
    // not be used (its management-only default is switched off, the file
    // may not be).
    for (const int variant : {0, 1, 2, 3, 4, 5}) {
        SCOPED_TRACE(variant);
        const bool snapshot = variant == 1;
        brovand::config::BrovandConfig config = ready_config();
        brovand_autotuner::power_budget::PowerCalibration calibration;
        calibration.enabled = true;
        calibration.multiplier = 1.07;
        config.power.calibration = calibration;
        config.mining.pipeline_snapshot.enabled = snapshot;
        if (variant == 3) config.mining.enabled = false;
        if (variant == 4) config.pool.worker = " ";
        if (variant == 5) config.mining.enabled = false;

        boost::asio::io_context io;
        auto clock = std::make_shared<TestClock>(io);
        brovand::daemon::DaemonSeams seams;
        seams.hw.root = tmp.root();
        seams.clock = clock;
        std::shared_ptr<DaemonContext> context = DaemonContext::create(
            config, variant == 5 ? std::string(brovand::config::SOURCE_INVALID_PRIMARY) : "/data/brovand.toml",
            brovand_common::sync::CancellationToken(), std::move(seams));
        // A bring-up that kept its boards off for their temperature, with
        // the fans left at a thermal stop's duty.
        std::optional<brovand_hal::sim::FanBlocks> fan_blocks;
        if (snapshot) {
            context->energise_refusal = "HASH BOARD TOO HOT TO SWITCH ON — chain 6";
            fan_blocks.emplace(tmp, brovand_hal::sim::FanBlocks::Layout{});
            auto opened = brovand_hal::fan::FanController::open_with_variant(tmp.root(), 0, false);
            ASSERT_TRUE(opened.has_value());
            context->fan_controller = std::make_shared<brovand_hal::fan::FanController>(std::move(*opened));
            context->fan_controller->set_pwm(30);
        }
        if (variant == 2) context->bringup_failure = "HARDWARE BRING-UP FAILED — init did not complete within 90s";
        if (variant == 0) context->parked_reason = "Parked management-only: mining on X is still gated";
        std::shared_ptr<brovand::history::HistoryStore> history =
            brovand::history::HistoryStore::load(tmp.root(), brovand::history::history_path(tmp.root()));

        std::shared_ptr<brovand_api::AppState> state;
        auto build = [&]() -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            state = brovand::daemon::idle_first_app_state(context, scope, *history);
            co_await clock->sleep(1s);
            scope.cancel();
            Task<void> ending = scope.join_all();
            co_await std::move(ending);
        };
        ASSERT_TRUE(brovand_common::sim::run_until(io, *clock, build()));

        ASSERT_TRUE(state);
        const auto identity = state->hardware_info->get();
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(identity->control_board, "Idle-first boot");
        EXPECT_EQ(identity->chip_type, "Uninitialized");
        // Unresolved, yet the restart and the mining switch stay open.
        EXPECT_TRUE(state->identity_awaits_bring_up);
        EXPECT_EQ(state->history_rows->rows.size(), 3U);
        ASSERT_TRUE(state->power_calibration);
        EXPECT_DOUBLE_EQ(state->power_calibration->get().multiplier, 1.07);
        EXPECT_TRUE(state->curtailment);
        EXPECT_EQ(state->mining_pipeline_snapshot_rx.has_value(), snapshot);
        // It says why it is not mining, where it knows.
        const std::optional<std::string> reasons[] = {context->parked_reason, context->energise_refusal,
                                                      context->bringup_failure,
                                                      std::string(brovand::daemon::MINING_SWITCHED_OFF_REASON),
                                                      std::string(brovand::daemon::MINING_NOT_CONFIGURED_REASON),
                                                      std::string(brovand::daemon::CONFIG_INVALID_REASON)};
        EXPECT_EQ(state->runtime_rx.borrow()->mining_stopped_reason, reasons[variant]);
        // The fans show the duty they run at, not the placeholder's zero.
        EXPECT_EQ(state->runtime_rx.borrow()->fans.pwm_percent, snapshot ? 30 : 0);
    }
}

TEST(DaemonRuntimeSeed, BootFanSpeedAndChains) {
    struct Case {
        std::uint8_t fan_min;
        std::uint8_t fan_max;
        brovand::daemon::BootFanSpeed want;
    };
    for (const Case c : {Case{0, 80, {10, 80}}, Case{90, 120, {90, 100}}, Case{60, 40, {40, 40}}, Case{0, 5, {10, 5}}}) {
        SCOPED_TRACE(testing::Message() << int(c.fan_min) << "/" << int(c.fan_max));
        EXPECT_EQ(brovand::daemon::boot_fan_speed(c.fan_min, c.fan_max), c.want);
    }

    std::vector<brovand::daemon::FpgaChainSlot> slots(2);
    slots[0].alive = true;
    slots[0].chain_id = 6;
    slots[0].frequency_mhz = 650;
    slots[0].chip_count = 63;
    slots[0].voltage_mv = 9400;
    slots[1].chain_id = 7;
    const std::vector<brovand_api::ChainState> chains = brovand::daemon::chain_states_of(slots);
    ASSERT_EQ(chains.size(), 2U);
    EXPECT_EQ(chains[0].status, "Active");
    EXPECT_EQ(chains[0].id, 6);
    EXPECT_EQ(chains[0].frequency_mhz, 650);
    EXPECT_EQ(chains[0].chips, 63);
    EXPECT_EQ(chains[0].voltage_mv, 9400);  // bring-up's set-point
    EXPECT_FALSE(chains[0].temp_c.has_value());
    EXPECT_EQ(chains[1].status, "Idle");

    brovand::daemon::DaemonSeams seams;
    std::shared_ptr<DaemonContext> context =
        DaemonContext::create(ready_config(), "defaults", brovand_common::sync::CancellationToken(), seams);
    context->chains = slots;
    EXPECT_EQ(context->chains_alive(), 1U);
    EXPECT_EQ(brovand::daemon::mining_seed_state(*context, "unknown").fans, brovand_api::FanState{});

    // The API's first state shows the fans as bring-up left them, not stopped.
    brovand_common::sim::TempRoot tmp;
    brovand_hal::sim::FanBlocks fan_blocks(tmp, brovand_hal::sim::FanBlocks::Layout{});
    auto opened = brovand_hal::fan::FanController::open_with_variant(tmp.root(), 0, false);
    ASSERT_TRUE(opened.has_value());
    context->fan_controller = std::make_shared<brovand_hal::fan::FanController>(std::move(*opened));
    context->fan_controller->set_pwm(100);
    fan_blocks.set_tach(0, 90);
    fan_blocks.set_tach(1, 95);
    const brovand_api::MinerState seed = brovand::daemon::mining_seed_state(*context, "unknown");
    EXPECT_EQ(seed.pool.status, "Connecting");
    EXPECT_EQ(seed.chains, chains);
    EXPECT_EQ(seed.fans.pwm_percent, 100);
    EXPECT_EQ(seed.fans.rpm, 95u * 60);
    EXPECT_FALSE(seed.fans.per_fan.empty());
    EXPECT_FALSE(context->heartbeat_stop.is_cancelled());
}

}  // namespace
