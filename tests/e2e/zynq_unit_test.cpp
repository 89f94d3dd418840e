// The default mining run over simulated Zynq units: the daemon's own FPGA
// board bring-up on a control-board tree (markers, plug and reset lines,
// AXI IIC and GPIO pages, UIO chains) with voltage controllers and chip
// chains that answer only while their board is out of reset, on virtual time.

#include <brovand_e2e/sim_unit.hpp>
#include <brovand_e2e/unit_run.hpp>
#include <brovand/modes/default/grpc_plane.hpp>
#include <brovand/modes/default/pic_heartbeat.hpp>
#include <brovand/modes/default/tasks/runtime_health.hpp>
#include <brovand_api/routes/actions/reboot.hpp>
#include <brovand_api/routes/diagnostics/reports.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/prometheus.hpp>

#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/sim_pic16.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/axi_iic_model.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/i2c_models.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>
#include <brovand_hal/sim/sim_uio.hpp>
#include <brovand_hal/sim/uio_page.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_common::sim::EnvOverride;
using brovand_e2e::SimUnit;
using brovand_e2e::SimUnitConfig;
using brovand_e2e::UnitRun;
using brovand_e2e::UnitRunOptions;

constexpr const char* DAEMON = "brovand::daemon";

// Whether `wanted` appears in `lines` in order (other lines between).
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    std::size_t at = 0;
    for (const auto& line : lines) {
        if (at < wanted.size() && line == wanted[at]) ++at;
    }
    return at == wanted.size();
}

void dump(const UnitRun& run) {
    for (const auto& e : run.events) std::fprintf(stderr, "  %s: %s\n", e.target.c_str(), e.message.c_str());
}

// Every rail ended off, and no live rail went unfed long enough for its
// controller's watchdog (64 s) to cut it.
void expect_rails_fed_then_off(const SimUnit& unit, const UnitRun& run) {
    EXPECT_EQ(run.at_end.rails_on, 0u);
    EXPECT_LT(unit.longest_heartbeat_gap(), 64s);
}

void expect_no_eeprom_write(const SimUnit& unit) {
    ASSERT_FALSE(unit.eeproms.empty());
    for (const auto& eeprom : unit.eeproms) EXPECT_TRUE(eeprom->writes().empty());
}

SimUnitConfig unit_config(std::string_view name) {
    std::optional<SimUnitConfig> config = brovand_e2e::zynq_unit(name);
    EXPECT_TRUE(config.has_value()) << name;
    return config.value_or(SimUnitConfig{});
}

UnitRun run_named(SimUnit& unit, std::chrono::seconds stop_after) {
    UnitRunOptions options;
    options.model = unit.config().model;
    options.voltage_mv = unit.config().voltage_mv;
    options.stop_after = stop_after;
    return brovand_e2e::run_unit(unit, options);
}

TEST(ZynqUnit, S9ColdBootBringsEveryBoardUpMinesAndStopsSafe) {
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    SimUnit unit(unit_config("s9"));
    const UnitRun run = run_named(unit, 40s);
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");

    // The bring-up's phases in order, through the cold path to completion.
    EXPECT_TRUE(in_order(run.lines(DAEMON), {
                                                "--- Phase 0: Emergency PIC Heartbeats (hot start safety) ---",
                                                "--- Phase 1: System Identification ---",
                                                "--- Phase 2: Fan Initialization (Quiet Home Mode) ---",
                                                "--- Phase 2b: GPIO Controller Init (AXI Register Access) ---",
                                                "--- Phase 3: Hash Board Detection ---",
                                                "--- Phase 4: FPGA Chain Setup (Memory-Mapped UIO) ---",
                                                "--- Phase 5: Hash Board Reset for 3 cold chain(s) (bosminer-matched sequence) ---",
                                                "--- Phase 7: ASIC Chip Configuration ---",
                                                "=== HARDWARE INIT COMPLETE ===",
                                            }));
    EXPECT_EQ(run.count_prefix("--- Phase 6: ASIC Chip Detection with retry loop"), 1u);
    // Each chain READY before the completion.
    std::size_t ready = 0;
    for (std::size_t i = 0; i < run.index_of("=== HARDWARE INIT COMPLETE ==="); ++i) {
        const std::string& m = run.events[i].message;
        ready += m.starts_with("Chain ") && m.find(" READY — 63 x ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(ready, 3u);
    const auto* enumerated = run.event("BROVA_OS boot phase: chains enumerated (init() complete)");
    ASSERT_NE(enumerated, nullptr);
    EXPECT_EQ(enumerated->field("chains_alive"), "3");
    // Every chain's chips hashed the pool's work.
    EXPECT_TRUE(run.pool_connected);
    for (const auto& model : unit.models) {
        ASSERT_NE(model, nullptr);
        EXPECT_FALSE(model->found_nonces().empty());
    }
    EXPECT_GT(run.pool_valid, 0u) << run.pool_submits << " shares submitted";
    EXPECT_GT(unit.genuine_nonces_found(), 0u) << unit.nonces_found();
    EXPECT_EQ(run.at_stop.rails_on, 3u);
    // The deferred reduction brought each board down from its init voltage,
    // and the chains show the voltage their boards run at.
    for (const auto& pic : unit.pic16s) EXPECT_EQ(pic->dac(), std::optional<std::uint8_t>(109));
    ASSERT_TRUE(run.state_at_stop.has_value());
    ASSERT_EQ(run.state_at_stop->chains.size(), 3u);
    for (const brovand_api::ChainState& chain : run.state_at_stop->chains) {
        EXPECT_EQ(chain.voltage_mv, brovand::daemon::pic16_mv_for_code(109)) << unsigned(chain.id);
    }
    expect_no_eeprom_write(unit);
    // The shutdown cut every rail and left the heartbeats after Step 5b.
    expect_rails_fed_then_off(unit, run);
    ASSERT_TRUE(run.after_step_5b.has_value());
    EXPECT_EQ(run.at_end.heartbeats, run.after_step_5b->heartbeats);
    if (::testing::Test::HasFailure()) dump(run);
}

// The same unit on a Stratum V2 pool whose authority key its URL pins, on
// either kind of channel: the pool rebuilds every share's header from the
// job it sent and hashes it, and refuses one it already took. An extended
// channel's miner rolls its part of the extranonce; a standard channel's
// job is one header, so the miner rolls version bits and then ntime. Either
// way no work item repeats another's header, and no share is sent twice.
TEST(ZynqUnit, S9MinesOnAStratumV2PoolOnEitherChannel) {
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    struct Case {
        const char* channel_type;
        bool extended;
    };
    for (const Case c : {Case{"standard", false}, Case{"extended", true}}) {
        SCOPED_TRACE(c.channel_type);
        SimUnit unit(unit_config("s9"));
        UnitRunOptions options;
        options.model = unit.config().model;
        options.voltage_mv = unit.config().voltage_mv;
        options.stop_after = 60s;
        options.sv2_pool = true;
        options.extra_config = std::string("[sv2]\nchannel_type = \"") + c.channel_type + "\"\n";
        const UnitRun run = brovand_e2e::run_unit(unit, options);
        ASSERT_EQ(run.exit_code(), 0);
        EXPECT_TRUE(run.pool_connected);
        EXPECT_EQ(run.sv2_extended, std::optional<bool>(c.extended));
        EXPECT_GT(run.pool_valid, 0u) << run.pool_submits << " shares submitted";
        EXPECT_EQ(run.pool_duplicates, 0u) << run.pool_valid << " shares taken";
        EXPECT_EQ(run.pool_submits, run.pool_valid + run.pool_duplicates);
        // The unit counts what the pool took, over the encrypted session.
        ASSERT_TRUE(run.state_at_stop.has_value());
        EXPECT_TRUE(run.state_at_stop->pool.encrypted);
        EXPECT_EQ(run.state_at_stop->pool.protocol, "sv2");
        // The pool shown is the one the session dialled (its V1 address is another).
        const std::string& shown = run.state_at_stop->pool.url;
        EXPECT_TRUE(shown.starts_with("stratum2+tcp://127.0.0.1:")) << shown;
        EXPECT_GT(run.state_at_stop->accepted, 0u);
        EXPECT_LE(run.state_at_stop->accepted, run.pool_valid);
        EXPECT_EQ(run.state_at_stop->rejected, 0u);
        expect_rails_fed_then_off(unit, run);
        if (::testing::Test::HasFailure()) dump(run);
    }
}

// SIGTERM in the first heartbeat ticks after bring-up, while the boards
// still wait at their init voltage for the deferred reduction (which would
// switch a rail back on): the reduction is dropped, or withdrawn as the
// shutdown switches each controller off, never applied; the heartbeats go
// on until Step 5b and every rail ends off.
TEST(ZynqUnit, S9StopInTheFirstHeartbeatTicksLeavesEveryRailOff) {
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    SimUnit unit(unit_config("s9"));
    // Bring-up ends at about 8 s, the reduction lands at about 13 s.
    const UnitRun run = run_named(unit, 10s);
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    EXPECT_TRUE(run.logged("=== HARDWARE INIT COMPLETE ==="));
    // The stop came before the reduction was applied: each chain's was
    // dropped at the lockout or withdrawn by its controller's voltage-off.
    const auto* dropped = run.event("Deferred voltage reduction dropped — daemon shutting down");
    const std::size_t withdrawn = run.count("Deferred voltage reduction withdrawn — controller output switched off");
    const std::string dropped_count = dropped ? dropped->field("count").value_or("?") : "0";
    EXPECT_EQ(std::to_string(3 - withdrawn), dropped_count);
    EXPECT_FALSE(run.logged("Deferred voltage reduction applied"));
    EXPECT_EQ(run.at_stop.rails_on, 3u);
    expect_rails_fed_then_off(unit, run);
    ASSERT_TRUE(run.after_step_5b.has_value());
    EXPECT_GT(run.after_step_5b->heartbeats, run.at_stop.heartbeats);
    EXPECT_EQ(run.at_end.heartbeats, run.after_step_5b->heartbeats);
    EXPECT_TRUE(run.logged(
        "All hash boards powered down, fans commanded to idle, watchdog disarmed. Safe to unplug or restart."));
    if (::testing::Test::HasFailure()) dump(run);
}

TEST(ZynqUnit, S19ProColdBootBringsEveryBoardUpOnTheModelAndMines) {
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    EnvOverride lab = EnvOverride::unset("BROVA_AM2_ALLOW_LAB_OVERVOLT");
    SimUnit unit(unit_config("s19pro"));
    const UnitRun run = run_named(unit, 60s);
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");

    EXPECT_TRUE(in_order(run.lines(DAEMON), {
                                                "--- Phase 4: FPGA Chain Setup (Memory-Mapped UIO) ---",
                                                "=== HARDWARE INIT COMPLETE ===",
                                            }));
    const auto* enumerated = run.event("BROVA_OS boot phase: chains enumerated (init() complete)");
    ASSERT_NE(enumerated, nullptr);
    EXPECT_EQ(enumerated->field("chains_alive"), "3");
    EXPECT_EQ(run.at_stop.rails_on, 3u);
    for (const auto& model : unit.models) {
        ASSERT_NE(model, nullptr);
        EXPECT_FALSE(model->found_nonces().empty());
    }
    ASSERT_NE(unit.apw, nullptr);
    expect_no_eeprom_write(unit);
    expect_rails_fed_then_off(unit, run);
    EXPECT_FALSE(unit.apw->watchdog_armed());
    if (::testing::Test::HasFailure()) dump(run);
}

TEST(ZynqUnit, T17IsRefusedManagementOnlyWithNoDeviceReached) {
    SimUnit unit(unit_config("t17"));
    const UnitRun run = run_named(unit, 20s);
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    // The configured x17 model is refused by the configuration check, so
    // the unit comes up management-only before any device is reached.
    EXPECT_NE(run.console.find("mining.enabled is blocked for Antminer T17: this platform is an Experimental feature / "
                               "In development and must boot management-only until its platform promotion gates are "
                               "complete"),
              std::string::npos)
        << run.console;
    EXPECT_TRUE(run.logged(
        "Mining auto-start disabled — skipping hardware bring-up and starting dashboard/API in idle-first mode"));
    // Management-only: the API comes up, the bring-up never starts.
    EXPECT_TRUE(run.logged("API servers started"));
    EXPECT_FALSE(run.logged("=== HARDWARE INITIALIZATION ==="));
    EXPECT_EQ(unit.bring_ups(), 0);
    // No I2C (controllers on bus 0, supply on bus 1), no GPIO page or line,
    // no chain touched.
    EXPECT_EQ(unit.bus0->transfers(), 0u);
    EXPECT_EQ(unit.bus1->transfers(), 0u);
    EXPECT_EQ(unit.adapter->opens(), 0);
    EXPECT_TRUE(unit.mem->mapped().empty());
    EXPECT_TRUE(unit.uio->opened().empty());
    for (const std::uint32_t line : unit.reset_lines) {
        EXPECT_EQ(brovand_hal::sim::gpio_attr(unit.tmp(), line, "value"), "0");
        EXPECT_EQ(brovand_hal::sim::gpio_attr(unit.tmp(), line, "direction"), "in");
    }
    EXPECT_EQ(unit.rails_on(), 0u);
    // The supply's output gate was never raised.
    EXPECT_EQ(brovand_hal::sim::gpio_attr(unit.tmp(), 907, "value"), "0");
    ASSERT_NE(unit.apw, nullptr);
    EXPECT_FALSE(unit.apw->output_on());
    if (::testing::Test::HasFailure()) dump(run);
}

}  // namespace

TEST(ZynqUnit, S9LostChainLeavesTheOtherChainsMiningAndEndsSafe) {
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    SimUnitConfig config = unit_config("s9");
    ASSERT_TRUE(brovand_e2e::apply_fault(config, "chain-lost=J7").has_value());
    SimUnit unit(config);
    const UnitRun run = run_named(unit, 70s);
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");

    EXPECT_TRUE(run.logged("=== HARDWARE INIT COMPLETE ==="));
    const auto* enumerated = run.event("BROVA_OS boot phase: chains enumerated (init() complete)");
    ASSERT_NE(enumerated, nullptr);
    EXPECT_EQ(enumerated->field("chains_alive"), "2");
    EXPECT_FALSE(unit.models[0]->found_nonces().empty());
    EXPECT_TRUE(unit.models[1]->found_nonces().empty());
    EXPECT_FALSE(unit.models[2]->found_nonces().empty());
    EXPECT_EQ(run.at_stop.rails_on, 2u);
    // The lost board's controller stays on the heartbeat's list: its tenth
    // failure in a row sends it to the slow reprobe.
    const auto* backing_off =
        run.event("PIC 0x56 heartbeat failed 10 times — backing off, reprobe every 30s (dead PIC or stuck I2C bus)");
    if (backing_off == nullptr) dump(run);
    ASSERT_NE(backing_off, nullptr);
    EXPECT_EQ(backing_off->level, brovand_common::log::Level::Error);
    // Its voltage-off is not confirmed: the stop says so, and not that all
    // hardware was powered down.
    EXPECT_TRUE(run.logged("Step 5b: Stopping PIC heartbeat thread — voltage NOT confirmed off on every chain; the "
                           "controllers' watchdog cuts it once the heartbeats stop"));
    EXPECT_FALSE(run.logged("Step 5b: Stopping PIC heartbeat thread — voltage is safely off"));
    EXPECT_TRUE(run.logged("brovand stopped — not every chain was confirmed de-energized; the controllers' watchdog "
                           "cuts what is left (see the shutdown warning above)"));
    EXPECT_FALSE(run.logged("brovand stopped cleanly — all hardware safely powered down"));
    expect_rails_fed_then_off(unit, run);
    if (::testing::Test::HasFailure()) dump(run);
}

TEST(ZynqUnit, PsuOffFindsNoControllerAndEndsSafeWithTheApiUp) {
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    SimUnitConfig config = unit_config("s9");
    ASSERT_TRUE(brovand_e2e::apply_fault(config, "psu-off").has_value());
    SimUnit unit(config);
    // Past the bring-up's retries: a stop during them would end the run.
    const UnitRun run = run_named(unit, 150s);
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    EXPECT_TRUE(run.logged("API servers started"));
    for (const auto& model : unit.models) EXPECT_TRUE(model->found_nonces().empty());
    EXPECT_EQ(run.at_stop.rails_on, 0u);
    expect_rails_fed_then_off(unit, run);
    if (::testing::Test::HasFailure()) dump(run);
}

// The model's cold boot with no 12 V: every controller and chain stays
// silent through all their retries.
TEST(ZynqUnit, S19ProPsuOffFindsNoControllerAndEndsSafeWithTheApiUp) {
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    SimUnitConfig config = unit_config("s19pro");
    ASSERT_TRUE(brovand_e2e::apply_fault(config, "psu-off").has_value());
    SimUnit unit(config);
    const UnitRun run = run_named(unit, 150s);
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    EXPECT_TRUE(run.logged("API servers started"));
    for (const auto& model : unit.models) EXPECT_TRUE(model->found_nonces().empty());
    EXPECT_EQ(run.at_stop.rails_on, 0u);
    expect_rails_fed_then_off(unit, run);
    EXPECT_TRUE(
        run.logged("NO PICs initialized — all hash boards failed. Mining cannot proceed without voltage control."));
    EXPECT_FALSE(unit.apw->watchdog_armed());
    if (::testing::Test::HasFailure()) dump(run);
}

TEST(ZynqUnit, FaultNamesAreCheckedAgainstTheUnit) {
    SimUnitConfig s9 = unit_config("s9");
    EXPECT_TRUE(brovand_e2e::apply_fault(s9, "chain-lost=J8").has_value());
    EXPECT_EQ(s9.lost_chains, (std::vector<std::size_t>{2}));
    EXPECT_FALSE(brovand_e2e::apply_fault(s9, "chain-lost=J1").has_value());
    EXPECT_FALSE(brovand_e2e::apply_fault(s9, "chain-lost=J").has_value());
    EXPECT_FALSE(brovand_e2e::apply_fault(s9, "no-such-fault").has_value());
    EXPECT_TRUE(brovand_e2e::apply_fault(s9, "i2c-stuck").has_value());
    EXPECT_TRUE(s9.i2c_stuck);
    EXPECT_TRUE(brovand_e2e::apply_fault(s9, "pic-bootloader=J6").has_value());
    EXPECT_EQ(s9.boot_loader_pics, (std::vector<std::size_t>{0}));
    SimUnitConfig s19 = unit_config("s19pro");
    EXPECT_FALSE(brovand_e2e::apply_fault(s19, "pic-bootloader=J1").has_value());
    EXPECT_TRUE(brovand_e2e::apply_fault(s19, "chain-lost=J1").has_value());
    EXPECT_FALSE(brovand_e2e::zynq_unit("s21").has_value());
}

TEST(ZynqUnit, S9ControllerStuckInItsBootLoaderLeavesItsChainDarkAndTheOthersMining) {
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    SimUnitConfig config = unit_config("s9");
    ASSERT_TRUE(brovand_e2e::apply_fault(config, "pic-bootloader=J8").has_value());
    SimUnit unit(config);
    const UnitRun run = run_named(unit, 40s);
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    EXPECT_TRUE(run.logged("=== HARDWARE INIT COMPLETE ==="));
    EXPECT_FALSE(unit.pic16s[2]->rail_on());
    EXPECT_FALSE(unit.models[0]->found_nonces().empty());
    EXPECT_TRUE(unit.models[2]->found_nonces().empty());
    expect_rails_fed_then_off(unit, run);
    if (::testing::Test::HasFailure()) dump(run);
}

// The bus the controllers hang off is held busy from the start: the
// bring-up's recovery resets the AXI IIC controller and the boards come up.
TEST(ZynqUnit, S9StuckI2cBusIsClearedByTheRecoveryAndTheUnitMines) {
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    SimUnitConfig config = unit_config("s9");
    ASSERT_TRUE(brovand_e2e::apply_fault(config, "i2c-stuck").has_value());
    SimUnit unit(config);
    const UnitRun run = run_named(unit, 30s);
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    EXPECT_GE(unit.axi->soft_resets(), 1);
    EXPECT_TRUE(run.logged("=== HARDWARE INIT COMPLETE ==="));
    const auto* enumerated = run.event("BROVA_OS boot phase: chains enumerated (init() complete)");
    ASSERT_NE(enumerated, nullptr);
    EXPECT_EQ(enumerated->field("chains_alive"), "3");
    EXPECT_EQ(run.at_stop.rails_on, 3u);
    expect_rails_fed_then_off(unit, run);
    if (::testing::Test::HasFailure()) dump(run);
}

// The boards were left running by an earlier runtime and the run takes them
// over as they are: the live rails are fed from the first phase on, and no
// cold path (Phase 5) or chip enumeration (Phase 6) runs.
TEST(ZynqUnit, S9HotStartTakesTheRunningBoardsOverWithoutPhases5Or6) {
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    SimUnitConfig config = unit_config("s9");
    config.left_running = true;
    SimUnit unit(config);
    UnitRunOptions options;
    options.voltage_mv = config.voltage_mv;
    options.mining_extra = "passthrough = true\n";
    options.stop_after = 30s;
    const UnitRun run = brovand_e2e::run_unit(unit, options);
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");

    EXPECT_TRUE(in_order(run.lines(DAEMON), {
                                                "--- Phase 0: Emergency PIC Heartbeats (hot start safety) ---",
                                                "--- Phase 4b: ZERO-CHANGE hot start (preserving inherited live FPGA state) ---",
                                                "=== HARDWARE INIT COMPLETE ===",
                                            }));
    for (const auto& line : run.lines(DAEMON)) {
        EXPECT_FALSE(line.starts_with("--- Phase 5")) << line;
        EXPECT_FALSE(line.starts_with("--- Phase 6")) << line;
    }
    EXPECT_EQ(run.at_stop.rails_on, 3u);
    expect_rails_fed_then_off(unit, run);
    if (::testing::Test::HasFailure()) dump(run);
}

namespace {

// SIGTERM at points through the bring-up: from the signal on, no controller
// gets a voltage set or an output enable, every rail that was on goes off
// within 2 s (plus the shutdown's own capacitor wait), and the run ends
// without starting the mining runtime.
TEST(ZynqUnit, StopDuringBringUpSwitchesNothingOnAndPowersDownAtOnce) {
    struct Case {
        const char* unit;
        std::chrono::seconds stop_after;
        // Rails the bring-up had switched on by then.
        std::size_t rails_on;
    };
    const Case cases[] = {{"s9", 1s, 0}, {"s9", 3s, 3}, {"s19pro", 2s, 0}, {"s19pro", 8s, 3}, {"s19pro", 20s, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.unit) + " stopped after " + std::to_string(c.stop_after.count()) + " s");
        EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
        EnvOverride lab = EnvOverride::unset("BROVA_AM2_ALLOW_LAB_OVERVOLT");
        SimUnit unit(unit_config(c.unit));
        const UnitRun run = run_named(unit, c.stop_after);
        ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
        const std::size_t signal = run.index_of("Received SIGTERM, initiating graceful shutdown");
        ASSERT_LT(signal, run.events.size());
        // The stop came during bring-up, and bring-up went no further.
        EXPECT_TRUE(run.logged("Stop requested during hardware bring-up — bring-up abandoned, powering the hash boards down"));
        EXPECT_FALSE(run.logged("=== HARDWARE INIT COMPLETE ==="));
        EXPECT_FALSE(run.logged("API servers started"));
        EXPECT_FALSE(run.pool_connected);
        EXPECT_EQ(unit.energising_writes_after(run.at_stop.hw_at), 0u);
        EXPECT_EQ(run.at_end.rails_on, 0u);
        if (run.at_stop.rails_on > 0) {
            const auto off = unit.last_rail_off();
            ASSERT_TRUE(off.has_value());
            EXPECT_LE(*off - run.at_stop.hw_at, 2s);
            EXPECT_TRUE(run.logged(
                "All hash boards powered down, fans commanded to idle, watchdog disarmed. Safe to unplug or restart."));
        }
        EXPECT_EQ(run.at_stop.rails_on, c.rails_on);
        if (::testing::Test::HasFailure()) {
            dump(run);
            return;
        }
    }
}

// A board whose chips never answer enumeration is left off: no model-hint
// stand-in, no configuration, its rail off, shown failed with the reason,
// sent no work, while the other two mine.
TEST(ZynqUnit, S19ProLostChainIsLeftOffShownFailedAndSentNoWork) {
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    EnvOverride lab = EnvOverride::unset("BROVA_AM2_ALLOW_LAB_OVERVOLT");
    SimUnitConfig config = unit_config("s19pro");
    ASSERT_TRUE(brovand_e2e::apply_fault(config, "chain-lost=J2").has_value());
    SimUnit unit(config);
    UnitRunOptions options;
    options.model = unit.config().model;
    options.voltage_mv = unit.config().voltage_mv;
    options.stop_after = 90s;
    // What Prometheus, the MQTT state topic and gRPC serve at the stop.
    std::string metrics;
    nlohmann::json mqtt_state;
    brovand_api_grpc::MinerStatus grpc_status;
    options.at_stop = [&](const brovand_api::AppState& api) {
        const brovand_api::MinerState state = *api.runtime_rx.borrow();
        metrics = brovand_api_types::prometheus::render(brovand_api::rest::metrics_snapshot(api));
        mqtt_state = nlohmann::json::parse(brovand::daemon::stats_message(state, {}, 0, 0, 0.0), nullptr, false);
        grpc_status = brovand::daemon::build_read_snapshot(state, {}, {}).status;
    };
    const UnitRun run = brovand_e2e::run_unit(unit, options);
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");

    EXPECT_FALSE(run.logged("Phase 7: using model hint for unenumerated chain during passthrough handoff"));
    const auto* complete = run.event("=== HARDWARE INIT COMPLETE ===");
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(run.count_prefix("2 chain(s) with 228 total ASIC chips at "), 1u);
    const auto* enumerated = run.event("BROVA_OS boot phase: chains enumerated (init() complete)");
    ASSERT_NE(enumerated, nullptr);
    EXPECT_EQ(enumerated->field("chains_alive"), "2");
    EXPECT_EQ(run.count_prefix("Chain 2 READY"), 0u);

    // Its rail is off while the others run; its chips got no work.
    ASSERT_EQ(unit.dspics.size(), 3u);
    EXPECT_EQ(run.at_stop.rails_on, 2u);
    EXPECT_TRUE(unit.engines[1]->work_words().empty());
    EXPECT_FALSE(unit.engines[0]->work_words().empty());
    EXPECT_FALSE(unit.models[0]->found_nonces().empty());
    EXPECT_FALSE(unit.models[2]->found_nonces().empty());

    // Every interface shows it failed, with the reason and no hashrate.
    ASSERT_TRUE(run.state_at_stop.has_value());
    const auto& chains = run.state_at_stop->chains;
    ASSERT_EQ(chains.size(), 3u);
    for (const auto& chain : chains) {
        SCOPED_TRACE(static_cast<int>(chain.id));
        if (chain.id == 2) {
            EXPECT_EQ(chain.status, "Failed");
            ASSERT_TRUE(chain.reason.has_value());
            EXPECT_NE(chain.reason->find("chip enumeration failed"), std::string::npos) << *chain.reason;
            EXPECT_EQ(chain.hashrate_ghs, 0.0);
        } else {
            EXPECT_EQ(chain.status, "Active");
            EXPECT_FALSE(chain.reason.has_value());
        }
    }
    const nlohmann::json status = nlohmann::json::parse(run.status_at_stop, nullptr, false);
    ASSERT_FALSE(status.is_discarded()) << run.status_at_stop;
    bool shown = false;
    for (const auto& chain : status["chains"]) {
        if (chain["id"] != 2) continue;
        shown = true;
        EXPECT_EQ(chain["status"], "Failed");
        EXPECT_NE(chain.value("reason", "").find("chip enumeration failed"), std::string::npos) << chain.dump();
    }
    EXPECT_TRUE(shown) << run.status_at_stop;
    const nlohmann::json devs = nlohmann::json::parse(run.cgminer_devs_at_stop, nullptr, false);
    ASSERT_FALSE(devs.is_discarded()) << run.cgminer_devs_at_stop;
    ASSERT_EQ(devs["DEVS"].size(), 3u) << run.cgminer_devs_at_stop;
    EXPECT_EQ(devs["DEVS"][1]["Status"], "Dead") << devs["DEVS"][1].dump();
    EXPECT_NE(devs["DEVS"][1].value("_BROVAFailure", "").find("chip enumeration failed"), std::string::npos);
    EXPECT_EQ(devs["DEVS"][0]["Status"], "Alive");

    const auto lost = std::find_if(chains.begin(), chains.end(), [](const auto& c) { return c.id == 2; });
    ASSERT_NE(lost, chains.end());
    const std::string reason = lost->reason.value_or("");
    const std::size_t failed_at = metrics.find("\nbrovand_chain_failed{chain=\"2\",reason=\"chip enumeration failed");
    ASSERT_NE(failed_at, std::string::npos) << metrics;
    const std::string failed_line = metrics.substr(failed_at + 1, metrics.find('\n', failed_at + 1) - failed_at - 1);
    EXPECT_TRUE(failed_line.ends_with("\"} 1")) << failed_line;
    EXPECT_EQ(metrics.find("brovand_chain_failed{chain=\"1\""), std::string::npos);
    ASSERT_TRUE(mqtt_state.is_object());
    ASSERT_EQ(mqtt_state["chains"].size(), 3u) << mqtt_state.dump();
    EXPECT_EQ(mqtt_state["chains"][1]["status"], "Failed");
    EXPECT_EQ(mqtt_state["chains"][1].value("reason", ""), reason);
    EXPECT_FALSE(mqtt_state["chains"][0].contains("reason"));
    EXPECT_EQ(grpc_status.chain_alive_count, 2u);
    EXPECT_EQ(grpc_status.chain_failure, (std::vector<std::string>{"", reason, ""}));
    expect_rails_fed_then_off(unit, run);
    if (::testing::Test::HasFailure()) dump(run);
}

// A reboot asked for through the API powers the boards down long before the
// system stops the daemon (here: never, as the runner does nothing). From
// then on the mining has stopped: no work, no retuning, the fans left idle,
// and the interfaces show the unit stopped with its chains off.
TEST(ZynqUnit, S9RebootPowersTheBoardsDownAndEndsTheMiningWhileTheApiServesOn) {
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    SimUnit unit(unit_config("s9"));
    UnitRunOptions options;
    options.model = unit.config().model;
    options.voltage_mv = unit.config().voltage_mv;
    options.stop_after = 100s;
    int asked = 0;
    const auto reboot = [&asked](SimUnit&, const brovand_api::AppState* api) {
        ASSERT_NE(api, nullptr);
        ASSERT_TRUE(api->background_tasks && api->board_power_down);
        api->background_tasks->spawn(
            brovand_api::rest::run_system_reboot(api->root, api->clock, api->runner, api->board_power_down));
        ++asked;
    };
    // The second press comes while the first one's power-down runs.
    options.during.push_back({40s, reboot});
    options.during.push_back({45s, reboot});
    const UnitRun run = brovand_e2e::run_unit(unit, options);
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    ASSERT_EQ(asked, 2);

    // The power-down ran once for both presses, and the stop's own sequence
    // found the rails already off.
    EXPECT_EQ(run.count_prefix("Powering hash boards down before the reboot"), 1u);
    EXPECT_EQ(run.count_prefix("Hash boards already powered down for an earlier reboot request"), 1u);
    EXPECT_TRUE(run.logged("reboot did not take effect after 25s — forcing kernel sysrq reboot"));
    EXPECT_EQ(run.count_prefix("=== SHUTDOWN COMPLETE ==="), 2u);
    EXPECT_TRUE(run.logged("  (voltage worker already ended — an earlier power-down confirmed every chain off, and "
                           "no chain can have been switched on since)"));
    const std::size_t first_complete = run.index_of("=== SHUTDOWN COMPLETE ===");
    ASSERT_LT(first_complete, run.events.size());
    EXPECT_LT(run.index_of("Work dispatcher stopping"), first_complete);
    // Nothing of the mining run spoke after the boards went down: no work
    // sent, no retuning, no thermal decision, no health verdict.
    for (std::size_t i = first_complete + 1; i < run.events.size(); ++i) {
        const auto& e = run.events[i];
        if (e.message == "=== GRACEFUL SHUTDOWN SEQUENCE ===") break;
        EXPECT_EQ(e.target.find("work_dispatcher"), std::string::npos) << e.target << ": " << e.message;
        EXPECT_EQ(e.target.find("thermal"), std::string::npos) << e.target << ": " << e.message;
        EXPECT_EQ(e.target.find("autotuner"), std::string::npos) << e.target << ": " << e.message;
    }

    // Off, and left off, well before the system's stop; the fans at the
    // shutdown's idle duty rather than driven blind to full.
    EXPECT_EQ(run.at_stop.rails_on, 0u);
    EXPECT_EQ(run.at_stop.fan_pwm, 10u);
    ASSERT_TRUE(run.state_at_stop.has_value());
    EXPECT_EQ(run.state_at_stop->mining_stopped_reason, std::optional<std::string>("shutdown"));
    EXPECT_EQ(run.state_at_stop->hashrate_ghs, 0.0);
    ASSERT_EQ(run.state_at_stop->chains.size(), 3u);
    for (const brovand_api::ChainState& chain : run.state_at_stop->chains) {
        SCOPED_TRACE(static_cast<int>(chain.id));
        EXPECT_EQ(chain.status, "Disabled");
        EXPECT_EQ(chain.voltage_mv, 0u);
        EXPECT_EQ(chain.hashrate_ghs, 0.0);
    }
    const nlohmann::json devs = nlohmann::json::parse(run.cgminer_devs_at_stop, nullptr, false);
    ASSERT_FALSE(devs.is_discarded()) << run.cgminer_devs_at_stop;
    for (const auto& dev : devs["DEVS"]) EXPECT_EQ(dev["Status"], "Dead") << dev.dump();
    expect_rails_fed_then_off(unit, run);
    if (::testing::Test::HasFailure()) dump(run);
}

}  // namespace
