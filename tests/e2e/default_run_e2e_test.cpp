// The default mining run whole, in-process over a simulated Zynq unit on
// virtual time: async main with the unit's device seams and the daemon's own
// FPGA bring-up, a V1 pool on loopback, SIGTERM through the fake signal
// source.

#include "sim_process.hpp"

#include <brovand_e2e/sim_unit.hpp>
#include <brovand_e2e/unit_run.hpp>

#include <brovand/modes/default/grpc_plane.hpp>
#include <brovand/modes/default/tasks/runtime_health.hpp>
#include <brovand_api/cgminer/commands.hpp>
#include <brovand_api/routes/diagnostics/reports.hpp>
#include <brovand_api/routes/system/system_views.hpp>
#include <brovand_api/routes/history/stats.hpp>
#include <brovand_api/routes/status/status.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/prometheus.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_asic/sim/sim_pic16.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/loopback_http.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fake_watchdog.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>
#include <brovand_hal/sim/sim_uio.hpp>
#include <brovand_hal/psu/apw.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_common::log::Level;
using brovand_common::sim::EnvOverride;
using brovand_e2e::SimUnit;
using brovand_e2e::SimUnitConfig;
using brovand_e2e::UnitRun;
using brovand_e2e::UnitRunOptions;

constexpr const char* DAEMON = "brovand::daemon";
constexpr const char* ALL_DOWN =
    "All hash boards powered down, fans commanded to idle, watchdog disarmed. Safe to unplug or restart.";
constexpr const char* STOPPED_CLEANLY = "brovand stopped cleanly — all hardware safely powered down";
constexpr const char* BRINGUP_FAILED =
    "HARDWARE BRING-UP FAILED — running graceful hardware-safe-off teardown, then falling back to MANAGEMENT-ONLY "
    "(API/dashboard stay reachable; mining disabled until the operator acts). The daemon will NOT hang and will "
    "NOT crash on a failed bring-up.";
constexpr const char* MANAGEMENT_ONLY =
    "mining init failed — entering MANAGEMENT-ONLY mode. Hardware was already safely powered down by the mode's "
    "pre-bail teardown (voltage cut, fans ≤ PWM 30, resets asserted). The API/dashboard/onboarding wizard stay "
    "reachable so the operator can configure, skip, or re-flash the unit. Mining is disabled until operator action; "
    "the process will NOT exit and will NOT re-attempt hardware bring-up.";
constexpr const char* NO_WATCHDOG =
    "Watchdog not available — miner will not auto-recover from crashes (this is OK for development)";

// A board target still in development stops mining before the run starts.
constexpr const char* BOARD_TARGET_GATE =
    "mining startup blocked by board-target gate: platform is an Experimental feature / In development and remains "
    "management-only until promotion gates complete";

// The graceful shutdown's milestones, in the order they must appear.
const std::vector<std::string> SHUTDOWN_ORDER = {
    "=== GRACEFUL SHUTDOWN SEQUENCE ===",
    "Step 5a: Disabling hash board voltages — telling each PIC to cut power to ASIC chips",
    "Step 5b: Stopping PIC heartbeat thread — voltage is safely off",
    "Step 6: Waiting 2s for hash board capacitors to discharge...",
    "Step 8: Cooling down for 5 seconds before reducing fan speed...",
    "=== SHUTDOWN COMPLETE ===",
};

// Whether `wanted` appears in `lines` in order (other lines between).
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    std::size_t at = 0;
    for (const auto& line : lines) {
        if (at < wanted.size() && line == wanted[at]) ++at;
    }
    return at == wanted.size();
}

// Every captured line, to read a failing run by.
void dump(const UnitRun& run) {
    for (const auto& e : run.events) std::fprintf(stderr, "  %s\n", e.body.c_str());
}

// The unit ended safe: every rail off, no heartbeat after Step 5b, fans at
// the idle duty, the SoC watchdog closed with 'V' (or never opened: a run
// that never started mining leaves it alone), the supply's disarmed.
void expect_safe(const SimUnit& unit, const UnitRun& run) {
    EXPECT_EQ(run.at_end.rails_on, 0u);
    ASSERT_TRUE(run.after_step_5b.has_value());
    EXPECT_EQ(run.at_end.heartbeats, run.after_step_5b->heartbeats);
    EXPECT_EQ(run.at_end.fan_pwm, 10u);
    // No live rail went unfed long enough for its controller to cut it.
    EXPECT_LT(unit.longest_heartbeat_gap(), 64s);
    EXPECT_NE(unit.watchdog_state(), "armed");
    if (unit.apw) {
        EXPECT_FALSE(unit.apw->watchdog_armed());
    }
}

// The pool side ended as the shutdown began: no Stratum client line after
// the first voltage cut, and no job ever found the dispatcher gone.
void expect_pool_side_ended_first(const UnitRun& run) {
    const std::size_t step_5a = run.index_of(SHUTDOWN_ORDER[1]);
    ASSERT_LT(step_5a, run.events.size());
    for (std::size_t i = step_5a; i < run.events.size(); ++i) {
        EXPECT_NE(run.events[i].target, "brovand_stratum::v1::client") << run.events[i].body;
    }
    EXPECT_EQ(run.count_prefix("Job channel full or closed"), 0u);
}

// A named unit's configuration ("s19pro": BM1398, dsPIC, APW, model
// "s19pro"; "s9": BM1387, PIC16 over the AXI IIC controller, no model).
SimUnitConfig named(std::string_view name) {
    std::optional<SimUnitConfig> config = brovand_e2e::zynq_unit(name);
    EXPECT_TRUE(config.has_value()) << name;
    return config.value_or(SimUnitConfig{});
}

// The supply's watchdog commands (0x81), with the payload byte.
std::vector<std::pair<brovand_hal::HwClock::Instant, std::uint8_t>> psu_watchdog_frames(const SimUnit& unit) {
    std::vector<std::pair<brovand_hal::HwClock::Instant, std::uint8_t>> out;
    for (const auto& f : unit.apw->frames())
        if (f.cmd == 0x81 && !f.data.empty()) out.emplace_back(f.at, f.data.front());
    return out;
}

TEST(E2eDefaultRun, Bm1398DspicWithApwComesUpMinesAndStopsSafe) {
    SimUnit unit(named("s19pro"));
    UnitRunOptions options;
    options.stop_after = 60s;
    const UnitRun run = brovand_e2e::run_unit(unit, options);

    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    EXPECT_EQ(unit.bring_ups(), 1);
    EXPECT_TRUE(unit.bring_up_done());

    // Boot phases in order, then the hashing runtime.
    EXPECT_TRUE(in_order(run.lines("boot"),
                         {"BROVA_OS boot phase: services start (brovand run() entered)",
                          "BROVA_OS boot phase: chains enumerated (init() complete)",
                          "BROVA_OS boot phase: first work dispatch (mining pipeline starting)"}));
    const auto* enumerated = run.event("BROVA_OS boot phase: chains enumerated (init() complete)");
    ASSERT_NE(enumerated, nullptr);
    EXPECT_EQ(enumerated->field("chains_alive"), "3");
    // The API serves the phases the run passed, each once, the last one live,
    // and each milestone once.
    const nlohmann::json timeline = nlohmann::json::parse(run.boot_timeline_at_stop, nullptr, false);
    ASSERT_EQ(timeline["entries"].size(), 3u) << run.boot_timeline_at_stop;
    const char* const phases[] = {"booting", "starting", "mining"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(phases[i]);
        const nlohmann::json& entry = timeline["entries"][i];
        EXPECT_EQ(entry["phase"], (nlohmann::json{{"kind", "generic"}, {"phase", phases[i]}}));
        if (i < 2) {
            EXPECT_EQ(entry["ended_at_unix_ms"], timeline["entries"][i + 1]["started_at_unix_ms"]);
        }
    }
    EXPECT_TRUE(timeline["entries"][2]["ended_at_unix_ms"].is_null());
    const nlohmann::json phase = nlohmann::json::parse(run.boot_phase_at_stop, nullptr, false);
    EXPECT_EQ(phase["phase"]["phase"], "mining") << run.boot_phase_at_stop;
    EXPECT_EQ(phase["started_at_unix_ms"], timeline["entries"][2]["started_at_unix_ms"]);
    std::vector<brovand_api::boot_phase_tracker::BootPhase> marks;
    for (const auto& mark : run.boot_marks_at_stop) marks.push_back(mark.phase);
    EXPECT_EQ(std::count(marks.begin(), marks.end(), brovand_api::boot_phase_tracker::BootPhase::ServicesStart), 1);
    EXPECT_EQ(std::count(marks.begin(), marks.end(), brovand_api::boot_phase_tracker::BootPhase::ChainsEnumerated),
              1);

    // While it ran: rails on, controllers fed, the SoC watchdog kicked.
    EXPECT_EQ(run.at_stop.rails_on, 3u);
    EXPECT_GT(run.at_stop.heartbeats, 3 * 30);
    EXPECT_GT(unit.watchdog_bytes().size(), 5u);
    EXPECT_TRUE(run.pool_connected);
    // Real nonces from the chips reached the pool and met its difficulty.
    EXPECT_GT(run.pool_valid, 0u);

    // SIGTERM: the shutdown's lines in order, every chain confirmed off.
    EXPECT_TRUE(in_order(run.lines(DAEMON), SHUTDOWN_ORDER));
    EXPECT_EQ(run.count("=== GRACEFUL SHUTDOWN SEQUENCE ==="), 1u);
    EXPECT_TRUE(run.logged(ALL_DOWN));
    EXPECT_TRUE(run.logged(STOPPED_CLEANLY));
    EXPECT_EQ(unit.watchdog_state(), "disarmed");
    expect_safe(unit, run);
    expect_pool_side_ended_first(run);
    // The I2C service's thread has ended when the stop is reported.
    EXPECT_LT(run.index_of("I2C service thread exiting — channel closed"), run.index_of(STOPPED_CLEANLY));
    // The stop came while the pool session waited on its socket: the session,
    // the API servers and every other task of the run ended before async main
    // returned and let go of the clock, channels and state they use.
    EXPECT_THAT(run.tasks_left, ::testing::IsEmpty());
    if (::testing::Test::HasFailure()) dump(run);
}

// While an orderly stop powers the unit down, what the API serves says so:
// the shutdown reason, no hashrate, no pool session and no power reading from
// the start, each chain off (not Active, 0 mV) from its voltage-off
// confirmation on, the fans at each duty the sequence commands; at its end
// "/api/status" and cgminer "devs" show nothing alive.
TEST(E2eDefaultRun, OrderlyStopShowsEachChainOffOnceItsVoltageIsConfirmedOff) {
    for (const char* name : {"s19pro", "s9"}) {
        SCOPED_TRACE(name);
        SimUnit unit(named(name));
        UnitRunOptions options;
        options.stop_after = 40s;
        const UnitRun run = brovand_e2e::run_unit(unit, options);
        ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
        ASSERT_TRUE(run.state_at_stop.has_value());
        EXPECT_GT(run.state_at_stop->hashrate_ghs, 0.0);
        EXPECT_FALSE(run.state_at_stop->mining_stopped_reason.has_value());

        // The cool-down duty Step 7 commanded, as its line gives it.
        constexpr std::string_view STEP_7 = "Step 7: Fans set to PWM ";
        unsigned cooldown = 0;
        for (const auto& e : run.events) {
            if (e.message.starts_with(STEP_7))
                (void)std::from_chars(e.message.data() + STEP_7.size(), e.message.data() + e.message.size(), cooldown);
        }
        EXPECT_GT(cooldown, 10u);
        std::vector<std::uint8_t> off;
        for (const auto& [line, state] : run.states_in_shutdown) {
            SCOPED_TRACE(line);
            EXPECT_EQ(state.mining_stopped_reason, std::optional<std::string>("shutdown"));
            EXPECT_EQ(state.hashrate_ghs, 0.0);
            EXPECT_EQ(state.hashrate_5s_ghs, 0.0);
            EXPECT_EQ(state.pool.status, "disconnected");
            if (state.windows) {
                EXPECT_EQ(state.windows->m1_ghs, 0.0);
            }
            for (const brovand_api::ChainState& chain : state.chains) {
                EXPECT_EQ(chain.hashrate_ghs, 0.0) << int{chain.id};
                if (std::find(off.begin(), off.end(), chain.id) == off.end()) continue;
                EXPECT_EQ(chain.status, brovand_api::CHAIN_DISABLED) << int{chain.id};
                EXPECT_EQ(chain.voltage_mv, 0u) << int{chain.id};
            }
            if (line == "Step 8: Cooling down for 5 seconds before reducing fan speed...") {
                EXPECT_EQ(state.fans.pwm_percent, cooldown);
            }
            if (line == "=== SHUTDOWN COMPLETE ===") {
                EXPECT_EQ(state.fans.pwm_percent, 10u);
            }
            if (const std::optional<std::uint8_t> id = brovand_e2e::chain_confirmed_off(line)) off.push_back(*id);
        }
        EXPECT_EQ(off.size(), 3u);
        ASSERT_FALSE(run.states_in_shutdown.empty());
        EXPECT_EQ(run.states_in_shutdown.back().first, "=== SHUTDOWN COMPLETE ===");

        const nlohmann::json status = nlohmann::json::parse(run.status_at_shutdown_end, nullptr, false);
        ASSERT_TRUE(status.is_object()) << run.status_at_shutdown_end;
        EXPECT_EQ(status["mining_stopped_reason"], "shutdown");
        EXPECT_EQ(status["hashrate_ghs"], 0.0);
        // No reading is taken once the dispatcher stopped: the figure is the
        // model over the chains still powered, none at the end.
        EXPECT_EQ(status["power"]["live_power_available"], false) << status["power"].dump();
        EXPECT_LT(status["power"]["wall_watts"].get<double>(), 100.0) << status["power"].dump();
        EXPECT_TRUE(status["power"]["watt_cap"].is_null()) << status["power"].dump();
        ASSERT_EQ(status["chains"].size(), 3u);
        for (const nlohmann::json& chain : status["chains"]) {
            EXPECT_NE(chain["status"], "Active") << chain.dump();
            EXPECT_EQ(chain["voltage_mv"], 0) << chain.dump();
            EXPECT_EQ(chain["hashrate_ghs"], 0.0) << chain.dump();
        }
        const nlohmann::json devs = nlohmann::json::parse(run.cgminer_devs_at_shutdown_end, nullptr, false);
        ASSERT_TRUE(devs.is_object()) << run.cgminer_devs_at_shutdown_end;
        for (const nlohmann::json& dev : devs["DEVS"]) {
            EXPECT_EQ(dev["Status"], "Dead") << dev.dump();
            EXPECT_EQ(dev["MHS 5s"], 0.0) << dev.dump();
        }
        expect_pool_side_ended_first(run);
        if (::testing::Test::HasFailure()) dump(run);
    }
}

// Bring-up's supply init arms the supply's watchdog and disarms it again:
// nothing feeds it until the run's feeder starts long after. The feeder then
// keeps a start-to-start 10 s cadence (half the supply's 20 s limit) and disarms as soon as the stop comes,
// long before the cool-down that needs the supply's output.
TEST(E2eDefaultRun, PsuWatchdogKeepsItsCadenceAndDisarmsAtTheStop) {
    SimUnit unit(named("s19pro"));
    UnitRunOptions options;
    options.stop_after = 100s;
    const UnitRun run = brovand_e2e::run_unit(unit, options);
    ASSERT_EQ(run.exit_code(), 0);

    const auto frames = psu_watchdog_frames(unit);
    // Bring-up's arm and disarm, then the feeder's arm and feeds, then its
    // disarm at the stop.
    std::size_t first_feed = 0;
    while (first_feed < frames.size() && frames[first_feed].second != 1) ++first_feed;
    ++first_feed;
    ASSERT_LT(first_feed, frames.size());
    EXPECT_EQ(frames[first_feed].second, 0u) << "bring-up left the supply's watchdog armed";
    std::vector<brovand_hal::HwClock::Instant> feeds;
    for (std::size_t i = first_feed; i < frames.size(); ++i)
        if (frames[i].second == 1) feeds.push_back(frames[i].first);
    ASSERT_GE(feeds.size(), 3u);
    // Armed by bring-up, unfed for much longer than the supply waits.
    EXPECT_GT(feeds.front() - frames[first_feed - 1].first, 25s);
    for (std::size_t i = 1; i < feeds.size(); ++i) {
        // The unit's clock moves in steps of 50 ms: a feed lands up to one
        // step after its start.
        EXPECT_GE(feeds[i] - feeds[i - 1], 10s - 50ms);
        EXPECT_LT(feeds[i] - feeds[i - 1], 10s + 500ms);
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().second, 0u);
    EXPECT_GE(frames.back().first, run.at_stop.hw_at);
    EXPECT_LT(frames.back().first - run.at_stop.hw_at, 1s);
    EXPECT_FALSE(unit.apw->watchdog_armed());
}

// The thermal supervisor stops advancing the liveness for a while: the
// kicker withholds its kicks (the SoC would reboot out of the hang) and
// kicks again once the supervisor moves.
TEST(E2eDefaultRun, SupervisorStallWithholdsKicksUntilItMovesAgain) {
    SimUnitConfig config = named("s19pro");
    config.stand_in_supervisor = true;
    config.supervisor_stall_at = 20s;
    config.supervisor_stall_for = 25s;
    SimUnit unit(config);
    UnitRunOptions options;
    options.stop_after = 110s;
    const UnitRun run = brovand_e2e::run_unit(unit, options);
    ASSERT_EQ(run.exit_code(), 0);

    ASSERT_TRUE(run.first_withheld.has_value());
    ASSERT_TRUE(run.last_withheld.has_value());
    EXPECT_GE(run.count_prefix("Watchdog safety liveness has not advanced"), 2u);
    for (const auto& e : run.events) {
        if (e.message.starts_with("Watchdog safety liveness has not advanced")) {
            EXPECT_EQ(e.level, Level::Error);
        }
    }
    // Nothing reached the device while withholding; kicks came back after.
    EXPECT_EQ(run.first_withheld->watchdog_bytes, run.last_withheld->watchdog_bytes);
    EXPECT_GT(run.at_stop.watchdog_bytes, run.last_withheld->watchdog_bytes + 3);
    EXPECT_EQ(unit.watchdog_state(), "disarmed");
    expect_safe(unit, run);
    if (::testing::Test::HasFailure()) dump(run);
}

// The model's cold boot waits 21 s for its chips (Step 5.7): a 10 s limit
// cancels it there, after the controllers switched the rails on.
TEST(E2eDefaultRun, InitTimeoutTearsDownAndServesIdleFirst) {
    EnvOverride limit("BROVA_INIT_TIMEOUT_SECS", "10");
    brovand_common::sim::LoopbackHttpServer sink;
    sink.route("/hook", brovand_common::sim::LoopbackReply{204, "", {}, {}});
    SimUnit unit(named("s19pro"));
    UnitRunOptions options;
    options.stop_after = 40s;
    options.extra_config = brovand_e2e::webhook_config(sink.base_url() + "/hook");
    const UnitRun run = brovand_e2e::run_unit(unit, options);

    ASSERT_EQ(run.exit_code(), 0);
    EXPECT_EQ(unit.bring_ups(), 1);
    EXPECT_FALSE(unit.bring_up_done());
    const auto* failed = run.event(BRINGUP_FAILED);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->level, Level::Error);
    EXPECT_NE(failed->field("error")->find("did not complete within 10s"), std::string::npos);
    // Cut during the chips' boot wait, with every board powered.
    EXPECT_EQ(run.count_prefix("dsPIC initialized on first try"), 3u);
    const std::size_t boot_wait =
        run.index_of("Step 5.7: Waiting 21s for ASIC boot after reset release (retry loop follows if needed)...");
    EXPECT_LT(boot_wait, run.index_of(BRINGUP_FAILED));
    EXPECT_FALSE(run.logged("Initial ASIC boot wait complete — starting enumeration with retry loop"));
    // The teardown ran before the idle-first API; the rails the cancelled
    // bring-up switched on are off and its heartbeat thread is gone.
    EXPECT_LT(run.index_of(BRINGUP_FAILED), run.index_of("=== SHUTDOWN COMPLETE ==="));
    EXPECT_EQ(run.at_stop.rails_on, 0u);
    expect_safe(unit, run);
    EXPECT_FALSE(run.logged("=== ALL SYSTEMS GO ==="));
    // The webhook hears why the unit does not mine, once.
    const std::vector<brovand_common::sim::LoopbackRequest> requests = sink.requests();
    const auto stopped = std::count_if(requests.begin(), requests.end(), [](const auto& request) {
        return brovand_e2e::posted_alert({request}, "mining_stopped").has_value();
    });
    EXPECT_EQ(stopped, 1);
    const std::optional<nlohmann::json> told = brovand_e2e::posted_alert(requests, "mining_stopped");
    ASSERT_TRUE(told.has_value());
    EXPECT_NE(told->value("reason", "").find("did not complete within 10s"), std::string::npos) << told->dump();
    if (::testing::Test::HasFailure()) dump(run);
}

TEST(E2eDefaultRun, NoWatchdogDeviceWarnsCreatesNothingAndStillMines) {
    SimUnitConfig config = named("s19pro");
    config.watchdog_device = false;
    SimUnit unit(config);
    UnitRunOptions options;
    options.stop_after = 50s;
    const UnitRun run = brovand_e2e::run_unit(unit, options);

    ASSERT_EQ(run.exit_code(), 0);
    const auto* warn = run.event(NO_WATCHDOG);
    ASSERT_NE(warn, nullptr);
    EXPECT_EQ(warn->level, Level::Warn);
    EXPECT_TRUE(unit.watchdog_bytes().empty());
    // The node is opened, never made: a file standing in for it would be
    // "armed" with nothing behind it.
    EXPECT_FALSE(std::filesystem::exists(unit.tmp().path("/dev/watchdog")));
    EXPECT_FALSE(run.logged("Watchdog opened at /dev/watchdog — SoC will auto-reboot if brovand crashes"));
    EXPECT_EQ(run.at_stop.rails_on, 3u);
    EXPECT_TRUE(run.logged(STOPPED_CLEANLY));
    expect_safe(unit, run);
}

// Runs the not-mining-ready / gated-board cases of `cases`.
struct IdleCase {
    const char* name;
    bool mining_enabled;
    bool gate_warn;
};

void expect_idle_without_devices(std::initializer_list<IdleCase> cases) {
    for (const IdleCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimUnit unit(named("s19pro"));
        UnitRunOptions options;
        options.mining_enabled = c.mining_enabled;
        options.stop_after = 10s;
        // A board still in development, named by the platform's board target
        // (a configured model of one is refused earlier, by the config check).
        if (c.gate_warn) unit.tmp().write("/etc/brovaos/board_target", "am2s17pro\n");
        const UnitRun run = brovand_e2e::run_unit(unit, options);

        ASSERT_EQ(run.exit_code(), 0);
        EXPECT_EQ(run.logged(BOARD_TARGET_GATE), c.gate_warn);
        EXPECT_EQ(unit.bring_ups(), 0);
        EXPECT_EQ(unit.heartbeats(), 0);
        EXPECT_EQ(unit.adapter->opens(), 0);
        EXPECT_TRUE(unit.mem->mapped().empty());
        EXPECT_TRUE(unit.uio->opened().empty());
        EXPECT_TRUE(unit.watchdog_bytes().empty());
        EXPECT_EQ(unit.fan_pwm(), 0u);
        if (::testing::Test::HasFailure()) dump(run);
    }
}

TEST(E2eDefaultRun, NotMiningReadyTouchesNoDevice) { expect_idle_without_devices({{"mining disabled", false, false}}); }

TEST(E2eDefaultRun, GatedBoardTouchesNoDevice) { expect_idle_without_devices({{"board target S17 Pro", true, true}}); }

// The stop comes 5 s into a cold boot of about 30 s: bring-up goes no
// further and the shutdown runs at once.
TEST(E2eDefaultRun, StopDuringBringUpCutsItShortAndShutsDown) {
    SimUnit unit(named("s19pro"));
    UnitRunOptions options;
    options.stop_after = 5s;
    const UnitRun run = brovand_e2e::run_unit(unit, options);

    ASSERT_EQ(run.exit_code(), 0);
    EXPECT_FALSE(unit.bring_up_done());
    EXPECT_FALSE(run.logged("=== HARDWARE INIT COMPLETE ==="));
    EXPECT_TRUE(in_order(run.lines(DAEMON), SHUTDOWN_ORDER));
    EXPECT_EQ(run.count("=== GRACEFUL SHUTDOWN SEQUENCE ==="), 1u);
    expect_safe(unit, run);
    if (::testing::Test::HasFailure()) dump(run);
}

// The board's controller answers and powers its rail, its chain answers
// nothing: enumeration gives up on it after its retries and its rail is
// switched off once bring-up ends.
TEST(E2eDefaultRun, OneChainWithoutChipsIsSwitchedOffAndTheOtherTwoMine) {
    SimUnitConfig config = named("s9");
    config.chipless = {1};
    SimUnit unit(config);
    UnitRunOptions options;
    options.stop_after = 70s;
    const UnitRun run = brovand_e2e::run_unit(unit, options);

    ASSERT_EQ(run.exit_code(), 0);
    const auto* enumerated = run.event("BROVA_OS boot phase: chains enumerated (init() complete)");
    ASSERT_NE(enumerated, nullptr);
    EXPECT_EQ(enumerated->field("chains_alive"), "2");
    EXPECT_FALSE(unit.models[0]->found_nonces().empty());
    EXPECT_FALSE(unit.models[2]->found_nonces().empty());
    EXPECT_EQ(run.at_stop.rails_on, 2u);
    EXPECT_FALSE(unit.pic16s[1]->rail_on());
    expect_safe(unit, run);
    if (::testing::Test::HasFailure()) dump(run);
}

// A run that fails once the hardware is up: main's teardown runs (without
// the I2C service it cannot cut the rails; it stops feeding the controllers,
// whose own watchdogs cut them), then the unit parks management-only with
// main's API until SIGTERM.
TEST(E2eDefaultRun, NoI2cServiceAfterBringUpTearsDownAndParksManagementOnly) {
    SimUnitConfig config = named("s19pro");
    config.drop_i2c_service = true;
    brovand_common::sim::LoopbackHttpServer sink;
    sink.route("/hook", brovand_common::sim::LoopbackReply{204, "", {}, {}});
    SimUnit unit(config);
    UnitRunOptions options;
    options.stop_after = 60s;
    options.extra_config = brovand_e2e::webhook_config(sink.base_url() + "/hook");
    const UnitRun run = brovand_e2e::run_unit(unit, options);

    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    const std::size_t teardown =
        run.index_of("mining lifecycle errored after hardware init — running graceful hardware-safe-off teardown "
                     "(voltage cut, fans to idle, watchdog disarmed) before reporting the error (no-brick #6)");
    const std::size_t complete = run.index_of("=== SHUTDOWN COMPLETE ===");
    const std::size_t api = run.index_of("API servers online (proxy/hybrid mode) — dashboard on :0, CGMiner API on :0");
    const std::size_t parked = run.index_of(MANAGEMENT_ONLY);
    const std::size_t stopped = run.index_of("brovand (management-only after mining-init failure) stopped cleanly");
    ASSERT_LT(stopped, run.events.size());
    EXPECT_LT(teardown, complete);
    EXPECT_LT(complete, api);
    EXPECT_LT(api, parked);
    EXPECT_LT(parked, stopped);
    // The stop line is the last: whatever the parked unit still ran ended
    // before it.
    EXPECT_EQ(stopped + 1, run.events.size()) << run.events.back().body;
    EXPECT_EQ(run.events[parked].field("mode"), "daemon");
    EXPECT_NE(run.events[parked].field("error").value_or("").find("I2C service not initialized"), std::string::npos);
    EXPECT_FALSE(run.logged(STOPPED_CLEANLY));
    // The webhook hears why the unit stopped.
    const std::optional<nlohmann::json> told = brovand_e2e::posted_alert(sink.requests(), "mining_stopped");
    ASSERT_TRUE(told.has_value());
    EXPECT_NE(told->value("reason", "").find("I2C service not initialized"), std::string::npos) << told->dump();
    // Nothing feeds the controllers while the unit is parked.
    ASSERT_TRUE(run.after_step_5b.has_value());
    EXPECT_EQ(run.at_end.heartbeats, run.after_step_5b->heartbeats);
    EXPECT_TRUE(run.tasks_left.empty());
    if (::testing::Test::HasFailure()) dump(run);
}

TEST(E2eDefaultRun, Bm1387Pic16WithPsuOverrideAndVersionRollingStopsSafe) {
    SimUnit unit(named("s9"));
    UnitRunOptions options;
    options.stop_after = 40s;
    options.mining_extra = "version_rolling = true\nversion_rolling_mask = 0x1FFFE000\n";
    options.extra_config =
        "[power.psu_override]\nenabled = true\nmodel = \"APW3++\"\n";
    const UnitRun run = brovand_e2e::run_unit(unit, options);

    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    EXPECT_TRUE(unit.bring_up_done());
    EXPECT_EQ(run.at_stop.rails_on, 3u);
    EXPECT_TRUE(run.logged("Step 5.0: PSU override active — skipping I2C PSU init (non-smart PSU, no Kovu needed)"));
    // The runtime heartbeat names the PIC16 firmware class bring-up found.
    const auto* detected = run.event("DC-DC disabled on chain 6 — power cycling for clean cold start");
    ASSERT_NE(detected, nullptr);
    const std::string firmware = detected->field("firmware").value_or("Unknown");
    EXPECT_NE(firmware, "Unknown");
    const auto heartbeat = std::find_if(run.events.begin(), run.events.end(), [](const auto& e) {
        return e.message.starts_with("v0.11.0: PIC heartbeat via I2C service");
    });
    ASSERT_NE(heartbeat, run.events.end());
    EXPECT_EQ(heartbeat->field("firmware"), firmware);
    // The declared supply is never probed: nothing on kernel bus 1 selects
    // its address (the hash boards' EEPROMs there are read as usual).
    for (const auto& io : unit.adapter->ioctls()) {
        const bool selects = io.kind == brovand_hal::sim::I2cIoctlRecord::Kind::Slave ||
                             io.kind == brovand_hal::sim::I2cIoctlRecord::Kind::SlaveForce;
        EXPECT_FALSE(io.bus == 1 && selects && io.value == brovand_hal::psu::LEGACY_PSU_ADDR)
            << "the declared supply was probed";
    }
    EXPECT_TRUE(in_order(run.lines(DAEMON), SHUTDOWN_ORDER));
    EXPECT_TRUE(run.logged(STOPPED_CLEANLY));
    expect_safe(unit, run);
}

TEST(E2eDefaultRun, PoolDownAtStartThenUpKeepsRunningAndConnects) {
    SimUnit unit(named("s19pro"));
    UnitRunOptions options;
    // Down until well after the bring-up of about 30 s.
    options.pool_down_for = 45s;
    options.stop_after = 90s;
    const UnitRun run = brovand_e2e::run_unit(unit, options);

    if (run.exit_code() != 0) dump(run);
    ASSERT_EQ(run.exit_code(), 0);
    EXPECT_TRUE(run.pool_connected);
    EXPECT_EQ(run.at_stop.rails_on, 3u);
    EXPECT_TRUE(run.logged(STOPPED_CLEANLY));
    expect_safe(unit, run);
}

// The sample value of the exposition line that starts with `series` and a
// space; none when there is no such line.
std::optional<double> metric_value(const std::string& exposition, const std::string& series) {
    const std::string head = "\n" + series + " ";
    const std::size_t at = exposition.find(head);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + head.size();
    return std::stod(exposition.substr(from, exposition.find('\n', from) - from));
}

// What each interface answered at the moment before the stop.
struct InterfacesSeen {
    brovand_api::MinerState state;
    nlohmann::json status;
    nlohmann::json stats;
    nlohmann::json system_asic;
    nlohmann::json cgminer_stats;
    std::string metrics;
    nlohmann::json mqtt_stats;
    brovand_api_grpc::GrpcReadSnapshot grpc;
};

// What each interface answers at one moment.
void see_interfaces(const brovand_api::AppState& api, InterfacesSeen& seen) {
    seen.state = *api.runtime_rx.borrow();
    const brovand_api::LivePowerState power = api.live_power ? *api.live_power->borrow() : brovand_api::LivePowerState{};
    seen.status = nlohmann::json::parse(brovand_api::rest::get_status(api), nullptr, false);
    seen.stats = nlohmann::json::parse(brovand_api::rest::get_stats(api), nullptr, false);
    seen.system_asic = brovand_api::rest::system_asic_json(brovand_api::rest::take_system_snapshot(api));
    seen.cgminer_stats = brovand_api::cgminer::stats_reply(api);
    seen.metrics = brovand_api_types::prometheus::render(brovand_api::rest::metrics_snapshot(api));
    seen.mqtt_stats = nlohmann::json::parse(brovand::daemon::stats_message(seen.state, power, 0, 0, 0.0), nullptr, false);
    seen.grpc = brovand::daemon::build_read_snapshot(seen.state, {}, power);
}

// The default 1500 W cap throttles a simulated S19 Pro whose model draws far
// more at 650 MHz. Afterwards REST, cgminer, Prometheus, MQTT and gRPC all
// report the frequencies the chips run, with the cap as what holds them,
// and one wall-power figure, labelled a model.
TEST(E2eDefaultRun, PowerCapThrottleReachesEveryInterfaceWithOneWallFigure) {
    SimUnitConfig config = named("s19pro");
    config.modelled_rate = true;
    SimUnit unit(config);
    UnitRunOptions options;
    options.stop_after = 120s;
    InterfacesSeen seen;
    options.at_stop = [&seen](const brovand_api::AppState& api) { see_interfaces(api, seen); };
    const UnitRun run = brovand_e2e::run_unit(unit, options);
    if (run.exit_code() != 0) dump(run);
    ASSERT_EQ(run.exit_code(), 0);
    EXPECT_GT(run.count_prefix("POWER THROTTLE"), 0u);

    const std::vector<brovand_api::ChainState>& chains = seen.state.chains;
    ASSERT_EQ(chains.size(), 3u);
    bool throttled = false;
    for (std::size_t i = 0; i < chains.size(); ++i) {
        const brovand_api::ChainState& c = chains[i];
        SCOPED_TRACE("chain " + std::to_string(c.id));
        const std::string k = std::to_string(i + 1);
        EXPECT_EQ(c.frequency_source, "dispatcher_applied");
        ASSERT_EQ(c.chip_frequency_mhz.size(), c.chips);
        double sum = 0.0;
        for (const std::uint16_t f : c.chip_frequency_mhz) sum += f;
        EXPECT_NEAR(c.frequency_mhz, sum / c.chips, 0.5);
        if (c.frequency_mhz < 650) {
            throttled = true;
            EXPECT_EQ(c.frequency_limited_by, std::optional<std::string>("power_cap"));
        }
        EXPECT_EQ(seen.status["chains"][i]["frequency_mhz"], c.frequency_mhz);
        EXPECT_EQ(seen.status["chains"][i]["frequency_source"], "dispatcher_applied");
        EXPECT_EQ(seen.status["chains"][i]["frequency_limited_by"],
                  c.frequency_limited_by ? nlohmann::json(*c.frequency_limited_by) : nlohmann::json(nullptr));
        EXPECT_EQ(seen.system_asic["asics"][i]["frequency"], c.frequency_mhz) << seen.system_asic.dump();
        EXPECT_EQ(seen.cgminer_stats["STATS"][0]["freq" + k], c.frequency_mhz);
        EXPECT_EQ(seen.cgminer_stats["STATS"][i + 1]["frequency"], c.frequency_mhz);
        EXPECT_EQ(metric_value(seen.metrics, "brovand_chain_frequency_mhz{chain=\"" + std::to_string(c.id) + "\"}"),
                  std::optional<double>(c.frequency_mhz));
        EXPECT_EQ(seen.mqtt_stats["chains"][i]["frequency_mhz"], c.frequency_mhz);
        ASSERT_EQ(seen.grpc.status.chain_frequency_mhz.size(), 3u);
        EXPECT_EQ(seen.grpc.status.chain_frequency_mhz[i], c.frequency_mhz);
    }
    EXPECT_TRUE(throttled);
    // The chips hash at the frequencies the cap left them, which lie between
    // the PLL read-back table's rows: the rate shown is the model's there,
    // not at the 650 MHz the boards started at. The cap may still be
    // stepping down, and the window still counts work of the last few steps.
    const double now_ghs = unit.modelled_hashrate_ghs();
    const double steps_ago_ghs = unit.modelled_hashrate_ghs(3);
    ASSERT_GT(now_ghs, 0.0);
    EXPECT_GE(seen.state.hashrate_5s_ghs, 0.8 * now_ghs);
    EXPECT_LE(seen.state.hashrate_5s_ghs, 1.2 * steps_ago_ghs);
    EXPECT_NEAR(seen.status["hashrate_5s_ghs"].get<double>(), seen.state.hashrate_5s_ghs,
                0.02 * seen.state.hashrate_5s_ghs);

    // One wall figure, within 1 W everywhere, modelled at the throttled
    // frequencies (below the first estimate at 650 MHz) and labelled as the
    // model it is on a unit without a meter.
    const nlohmann::json& power = seen.status["power"];
    const double rest_w = power["wall_watts"].get<double>();
    EXPECT_GT(rest_w, 0.0);
    const auto first_cap = std::find_if(run.events.begin(), run.events.end(), [](const auto& e) {
        return e.message.starts_with("POWER CAP: estimated wall power");
    });
    ASSERT_NE(first_cap, run.events.end());
    EXPECT_LT(rest_w, std::stod(first_cap->field("estimated_w").value_or("0")) - 100.0);
    // The watt-cap block beside it measures the same figure.
    const nlohmann::json& cap = power["watt_cap"];
    ASSERT_TRUE(cap.is_object()) << power.dump();
    EXPECT_NEAR(cap["cap_watts"].get<double>() * cap["utilization_pct"].get<double>() / 100.0, rest_w, 1.0);
    EXPECT_EQ(cap["throttling"], true);
    const std::optional<double> prom_w = metric_value(seen.metrics, "brovand_wall_power_watts{source=\"modelled\"}");
    ASSERT_TRUE(prom_w.has_value()) << seen.metrics;
    EXPECT_NEAR(*prom_w, rest_w, 1.0);
    EXPECT_NEAR(seen.mqtt_stats["wall_watts"].get<double>(), rest_w, 1.0);
    EXPECT_EQ(seen.mqtt_stats["power_modeled"], true);
    EXPECT_NEAR(seen.grpc.status.wall_power_watts, rest_w, 1.0);
    EXPECT_EQ(seen.grpc.status.power_source, "modelled");
    EXPECT_EQ(power["modeled"], true);
    EXPECT_EQ(power["live_power_available"], true);

    // The estimate broken down: one figure per chain, together the board
    // figure less the family's fixed overhead, and the cap's ceiling on
    // each throttled chain, alike on /api/status and /api/stats.
    const nlohmann::json& stats_power = seen.stats["power"];
    ASSERT_TRUE(stats_power["per_chain_watts"].is_array()) << stats_power.dump();
    ASSERT_EQ(stats_power["per_chain_watts"].size(), chains.size()) << stats_power.dump();
    double chain_watts = 0.0;
    for (const nlohmann::json& w : stats_power["per_chain_watts"]) {
        EXPECT_GT(w.get<double>(), 0.0);
        chain_watts += w.get<double>();
    }
    const brovand_autotuner::power_budget::FamilyPowerModel model = brovand_autotuner::power_budget::power_model_for_family(
        brovand_autotuner::power_budget::SharedPowerCalibration{}, 0x1398);
    EXPECT_NEAR(chain_watts, stats_power["watts"].get<double>() - model.static_overhead_w, 1.0) << stats_power.dump();
    EXPECT_EQ(power["per_chain_watts"], stats_power["per_chain_watts"]);
    const nlohmann::json& limits = stats_power["runtime_limits"];
    ASSERT_TRUE(limits.is_array() && !limits.empty()) << stats_power.dump();
    for (std::size_t i = 0; i < chains.size(); ++i) {
        if (!chains[i].frequency_limited_by) continue;
        const auto limit = std::find_if(limits.begin(), limits.end(),
                                        [&](const nlohmann::json& l) { return l["chain_id"] == chains[i].id; });
        ASSERT_NE(limit, limits.end()) << limits.dump();
        EXPECT_EQ((*limit)["dominant_source"], *chains[i].frequency_limited_by);
        EXPECT_GE((*limit)["effective_ceiling_mhz"].get<int>(), chains[i].frequency_mhz);
    }
    EXPECT_EQ(power["runtime_limits"], limits);
    if (::testing::Test::HasFailure()) dump(run);
}

// A unit with a meter (an INA226 on its supply bus, read as the off-grid
// sensor through the I2C service): the meter's watts are the one wall
// figure on every interface, labelled measured.
TEST(E2eDefaultRun, MeteredUnitReportsTheMeterOnEveryInterface) {
    SimUnitConfig config = named("s19pro");
    config.meter_watts = 1300.0;
    SimUnit unit(config);
    const double metered = unit.set_meter_watts(1300.0);
    UnitRunOptions options;
    options.stop_after = 60s;
    options.extra_config = std::string(brovand_e2e::WALL_METER_CONFIG);
    InterfacesSeen seen;
    options.at_stop = [&seen](const brovand_api::AppState& api) { see_interfaces(api, seen); };
    const UnitRun run = brovand_e2e::run_unit(unit, options);
    if (run.exit_code() != 0) dump(run);
    ASSERT_EQ(run.exit_code(), 0);
    EXPECT_TRUE(run.logged("INA226 configured"));

    const nlohmann::json& power = seen.status["power"];
    EXPECT_NEAR(power["wall_watts"].get<double>(), metered, 1.0) << power.dump();
    EXPECT_EQ(power["modeled"], false);
    EXPECT_EQ(power["source_detail"], "adc_measured");
    const std::optional<double> prom_w = metric_value(seen.metrics, "brovand_wall_power_watts{source=\"measured\"}");
    ASSERT_TRUE(prom_w.has_value()) << seen.metrics;
    EXPECT_NEAR(*prom_w, metered, 1.0);
    EXPECT_NEAR(seen.mqtt_stats["wall_watts"].get<double>(), metered, 1.0);
    EXPECT_EQ(seen.mqtt_stats["power_modeled"], false);
    EXPECT_NEAR(seen.grpc.status.wall_power_watts, metered, 1.0);
    EXPECT_EQ(seen.grpc.status.power_source, "measured");
    if (::testing::Test::HasFailure()) dump(run);
}

// A home target of 800 W on the S19 Pro: the wall-power cap lowers every
// chain by frequency alone and stops at the chips' floor, where the model
// still estimates more than 800 W at the boards' voltage. Within five minutes
// the estimate settles at the published floor figure (what the home route
// answers the unit will settle at), and clearing the target from the file
// gives the configured 1500 W cap back and lifts the chains off the floor.
TEST(E2eDefaultRun, HomeTargetBelowTheFloorSettlesThereAndClearingItRestoresTheCap) {
    SimUnit unit(named("s19pro"));
    UnitRunOptions options;
    options.extra_config = "[mode]\nactive = \"home\"\n[home]\ntarget_watts = 800\npreset = \"medium\"\n";
    options.stop_after = 420s;
    struct Seen {
        std::optional<brovand_api::LivePowerState> live;
        std::optional<brovand_api::MinerState> state;
    } settled;
    options.during.push_back({300s, [&settled](SimUnit& u, const brovand_api::AppState* api) {
                                  ASSERT_NE(api, nullptr);
                                  if (api->live_power) settled.live = *api->live_power->borrow();
                                  settled.state = *api->runtime_rx.borrow();
                                  const std::string config = u.tmp().read("/data/brovand.toml");
                                  const std::size_t home = config.find("[home]");
                                  ASSERT_NE(home, std::string::npos);
                                  u.tmp().write("/data/brovand.toml", config.substr(0, home));
                              }});
    const UnitRun run = brovand_e2e::run_unit(unit, options);
    if (run.exit_code() != 0) dump(run);
    ASSERT_EQ(run.exit_code(), 0);

    ASSERT_TRUE(settled.live && settled.state);
    const brovand_api::LivePowerState& live = *settled.live;
    ASSERT_TRUE(live.floor_wall_watts && live.floor_frequency_mhz);
    EXPECT_GT(*live.floor_wall_watts, 800.0 + 25.0) << "800 W is within reach: this run no longer shows the floor";
    EXPECT_EQ(live.source, "estimated");
    EXPECT_NEAR(live.watts, *live.floor_wall_watts, 1.0);
    ASSERT_TRUE(settled.state->watt_cap);
    EXPECT_EQ(settled.state->watt_cap->cap_watts, 800u);
    ASSERT_EQ(settled.state->chains.size(), 3u);
    for (const brovand_api::ChainState& c : settled.state->chains) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.frequency_mhz, *live.floor_frequency_mhz);
        EXPECT_EQ(c.frequency_limited_by, std::optional<std::string>("power_cap"));
    }

    EXPECT_TRUE(run.logged("Power target cleared — the wall-power cap is the configured limit again"));
    ASSERT_TRUE(run.state_at_stop && run.state_at_stop->watt_cap);
    EXPECT_EQ(run.state_at_stop->watt_cap->cap_watts, 1500u);
    for (const brovand_api::ChainState& c : run.state_at_stop->chains) {
        SCOPED_TRACE(c.id);
        EXPECT_GT(c.frequency_mhz, *live.floor_frequency_mhz);
    }
}

// Chips answering at their silicon model's rates: the runtime state every
// interface reads shows the model's work (hardware errors left out) and its
// error fraction as hardware errors; a degraded board raises the errors and
// lowers the work.
TEST(E2eDefaultRun, ModelledChipsShowTheirModelsHashrateAndHardwareErrors) {
    struct Case {
        const char* unit;
        std::vector<std::size_t> degraded;
    };
    std::optional<double> healthy_errors;
    for (const Case& c : {Case{"s19pro", {}}, Case{"s19pro", {1}}, Case{"s9", {}}}) {
        SCOPED_TRACE(testing::Message() << c.unit << (c.degraded.empty() ? "" : " degraded"));
        SimUnitConfig config = named(c.unit);
        config.modelled_rate = true;
        config.degraded_chains = c.degraded;
        SimUnit unit(config);
        UnitRunOptions options;
        options.stop_after = 90s;
        // No power cap in reach: the chips stay at one frequency, so the
        // window's rate is the model's at the frequency they run.
        options.extra_config = "[power]\nmax_watts = 6000\n";
        const UnitRun run = brovand_e2e::run_unit(unit, options);
        if (run.exit_code() != 0) dump(run);
        ASSERT_EQ(run.exit_code(), 0);
        ASSERT_TRUE(run.state_at_stop.has_value());
        const brovand_api::MinerState& state = *run.state_at_stop;
        // The default mode keeps the unit's windows.
        ASSERT_TRUE(state.windows.has_value());
        const brovand_api::HashrateWindows& windows = *state.windows;

        const double expected_ghs = unit.modelled_hashrate_ghs();
        ASSERT_GT(expected_ghs, 0.0);
        // An S9 returns about a dozen nonces a second: its 5-second count
        // varies too much for a 20 % band, its minute does not.
        const double shown = std::string_view(c.unit) == "s9" ? windows.m1_ghs : state.hashrate_5s_ghs;
        EXPECT_NEAR(shown, expected_ghs, 0.2 * expected_ghs);
        double chain_sum = 0.0;
        std::uint64_t errors = 0;
        std::uint64_t work = 0;
        for (const auto& chain : state.chains) {
            chain_sum += chain.hashrate_ghs;
            errors += chain.errors;
            work += chain.nonces;
        }
        EXPECT_NEAR(chain_sum, state.hashrate_5s_ghs, 0.02 * state.hashrate_5s_ghs + 1.0);
        // cgminer's per-device windows are the chains' own and add up to
        // the unit's windows.
        const nlohmann::json devs = nlohmann::json::parse(run.cgminer_devs_at_stop).at("DEVS");
        struct Window {
            const char* member;
            double unit_ghs;
        };
        for (const Window& w : {Window{"MHS 1m", windows.m1_ghs}, Window{"MHS 5m", windows.m5_ghs},
                                Window{"MHS 15m", windows.m15_ghs}}) {
            SCOPED_TRACE(w.member);
            double devs_mhs = 0.0;
            for (const auto& dev : devs) devs_mhs += dev.at(w.member).get<double>();
            ASSERT_GT(w.unit_ghs, 0.0);
            EXPECT_NEAR(devs_mhs, w.unit_ghs * 1000.0, 0.02 * w.unit_ghs * 1000.0);
        }
        ASSERT_GT(work, 0u);
        const double error_fraction = static_cast<double>(errors) / static_cast<double>(work + errors);
        EXPECT_NEAR(error_fraction, unit.modelled_error_fraction(), 0.02);
        if (c.degraded.empty() && !healthy_errors) healthy_errors = error_fraction;
        if (!c.degraded.empty() && healthy_errors) {
            EXPECT_GT(error_fraction, *healthy_errors + 0.02);
            EXPECT_GT(state.chains.at(c.degraded[0]).errors, state.chains.at(0).errors);
            EXPECT_LT(state.chains.at(c.degraded[0]).nonces, state.chains.at(0).nonces);
        }
    }
}

}  // namespace
