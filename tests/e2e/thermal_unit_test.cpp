// Thermal supervision of whole simulated Zynq units, on virtual time: the
// boards, the SoC die and the fans follow a thermal model of the unit that
// the daemon's own devices feed (rails, PLLs, work, fan duty) and read back
// (LM75 or relay sensors, XADC files, tachometers).

#include "sim_process.hpp"

#include <brovand_e2e/sim_unit.hpp>
#include <brovand_e2e/thermal_coupling.hpp>
#include <brovand_e2e/unit_run.hpp>

#include <brovand_api/state.hpp>
#include <brovand_asic/drivers/bm1398.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/loopback_http.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_common::sim::EnvOverride;
using brovand_e2e::SimUnit;
using brovand_e2e::ThermalCoupling;
using brovand_e2e::UnitRun;
using brovand_e2e::UnitRunOptions;
using Sample = ThermalCoupling::Sample;

constexpr std::string_view EMERGENCY =
    "EMERGENCY THERMAL SHUTDOWN — disabling all hash boards. The miner will cool down and attempt to restart.";
constexpr std::string_view RESTARTING =
    "Thermal: Temperature cooled to safe levels — restarting mining. Re-enabling voltage to the platform-safe restart "
    "target.";
constexpr std::string_view ASLEEP = "Curtailment sleep complete — hash boards powered down, low-power standby active";
constexpr std::string_view AWAKE =
    "Curtailment wake complete — voltage restored, dispatcher may resume on next work cycle";
constexpr std::string_view RESTARTED =
    "Thermal restart complete — hash boards re-enabled, work dispatcher will resume on next pool job";

// On a failed case, the run's log and the unit's thermal history go to stderr.
struct DumpOnFailure {
    DumpOnFailure(const UnitRun& r, const ThermalCoupling& t) : run(r), thermal(t) {}
    DumpOnFailure(const DumpOnFailure&) = delete;
    DumpOnFailure& operator=(const DumpOnFailure&) = delete;
    ~DumpOnFailure() {
        if (!::testing::Test::HasFailure()) return;
        for (const auto& e : run.events) std::fprintf(stderr, "  %s: %s\n", e.target.c_str(), e.message.c_str());
        for (const Sample& s : thermal.samples()) {
            std::fprintf(stderr, "  t=%llds rails=%zu board=%.1f die=%.1f fan=%u mining=%d\n",
                         static_cast<long long>(s.at.count() / 1000), s.rails_on, s.max_board_c, s.die_c, s.fan_pwm,
                         s.mining ? 1 : 0);
        }
    }
    const UnitRun& run;
    const ThermalCoupling& thermal;
};

brovand_e2e::SimUnitConfig named(std::string_view name) {
    std::optional<brovand_e2e::SimUnitConfig> config = brovand_e2e::zynq_unit(name);
    EXPECT_TRUE(config.has_value()) << name;
    return config.value_or(brovand_e2e::SimUnitConfig{});
}

UnitRun run_hot(SimUnit& unit, ThermalCoupling& thermal, std::chrono::seconds stop_after,
              std::string_view more_config = {}, std::vector<UnitRunOptions::TimedAction> during = {}) {
    UnitRunOptions options;
    options.model = unit.config().model;
    options.voltage_mv = unit.config().voltage_mv;
    options.stop_after = stop_after;
    options.extra_config = std::string(brovand_e2e::THERMAL_UNIT_CONFIG) + std::string(more_config);
    options.thermal = &thermal;
    options.during = std::move(during);
    return brovand_e2e::run_unit(unit, options);
}

// What the interfaces' power figure said at one second of a run, beside the
// rails and the chains' status.
struct PowerSample {
    std::size_t rails_on = 0;
    bool chains_mining = false;
    double watts = 0.0;
    std::string source;
};

// One sample a second for `seconds`, into `out`.
std::vector<UnitRunOptions::TimedAction> sample_power(ThermalCoupling& thermal, std::chrono::seconds seconds,
                                                      std::shared_ptr<std::vector<PowerSample>> out) {
    std::vector<UnitRunOptions::TimedAction> during;
    for (std::chrono::seconds at{1}; at < seconds; ++at) {
        during.push_back({at, [&thermal, out](SimUnit&, const brovand_api::AppState* app) {
                              if (app == nullptr || !app->live_power) return;
                              PowerSample s;
                              s.rails_on = thermal.rails_on();
                              const brovand_api::LivePowerState reading = *app->live_power->borrow();
                              s.watts = reading.watts;
                              s.source = reading.source;
                              const brovand_api::MinerState state = *app->runtime_rx.borrow();
                              s.chains_mining = !state.chains.empty();
                              for (const brovand_api::ChainState& c : state.chains)
                                  s.chains_mining = s.chains_mining && c.status == "Mining";
                              out->push_back(std::move(s));
                          }});
    }
    return during;
}

// The first sample at or after `from` for which `pred` holds.
template <class Pred>
std::optional<Sample> first(const std::vector<Sample>& samples, std::chrono::milliseconds from, Pred pred) {
    for (const Sample& s : samples)
        if (s.at >= from && pred(s)) return s;
    return std::nullopt;
}

bool mining(const Sample& s) { return s.mining; }

// The S19 Pro's restart voltage is its family's 13.8 V: announced by
// `announcement` and set at every controller (a dsPIC keeps the lower edge
// of the DAC step a voltage falls in).
void expect_at_restart_voltage(const UnitRun& run, const SimUnit& unit, std::string_view announcement) {
    const auto* line = run.event(announcement);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->field("restart_voltage_mv"), "13800");
    for (const auto& pic : unit.dspics) {
        EXPECT_LE(pic->setpoint_mv(), 13800);
        EXPECT_GT(pic->setpoint_mv(), 13500);
    }
}

class ThermalUnit : public ::testing::Test {
protected:
    EnvOverride m_eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    EnvOverride m_lab = EnvOverride::unset("BROVA_AM2_ALLOW_LAB_OVERVOLT");
    EnvOverride m_die = EnvOverride::unset("BROVA_THERMAL_INCLUDE_DIE_ON_AM2");
};

TEST_F(ThermalUnit, S19ProThrottlesThenPowersDownWhenTheRoomOverheatsAndRestartsOnceCool) {
    SimUnit unit(named("s19pro"));
    ThermalCoupling thermal(unit);
    // Once the unit mines, the room heats up at 1 C/s to 70 C; once every
    // rail is off it cools again.
    thermal.on([](const ThermalCoupling& t) { return t.mining(); },
               [](ThermalCoupling& t) { t.ramp_ambient(70.0, 1.0); });
    thermal.on([](const ThermalCoupling& t) { return t.ambient_c() > 50.0 && t.rails_on() == 0; },
               [](ThermalCoupling& t) { t.ramp_ambient(25.0, 2.0); });
    auto power = std::make_shared<std::vector<PowerSample>>();
    // A circuit that takes the unit's full power, so only heat caps the chips.
    const UnitRun run = run_hot(unit, thermal, 120s, "[power]\nmax_watts = 6000\ncircuit_capacity_watts = 8000\n",
                                sample_power(thermal, 120s, power));
    const DumpOnFailure dump{run, thermal};

    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    const std::vector<Sample> samples = thermal.samples();

    // The boards' own sensors reach thermal control, not only the die.
    EXPECT_GT(run.count_prefix("Board temp chain "), 0u);
    // Hot: every chain throttled to 90 % of 650 MHz at the chips.
    EXPECT_TRUE(run.logged("Thermal throttle: frequency reduced to 585 MHz (10% reduction)"));
    const std::uint32_t throttled = brovand_asic::drivers::bm1398::pll_for_frequency(585).register_word;
    for (const auto& model : unit.models) {
        ASSERT_NE(model, nullptr);
        const auto words = model->pll_history(0);
        EXPECT_NE(std::find(words.begin(), words.end(), throttled), words.end());
    }

    // Dangerous: the emergency cut every rail at its controller...
    const auto mined = first(samples, 0ms, mining);
    ASSERT_TRUE(mined.has_value());
    const auto cut = first(samples, mined->at, [](const Sample& s) { return s.rails_on == 0; });
    ASSERT_TRUE(cut.has_value());
    EXPECT_TRUE(run.logged(EMERGENCY));
    EXPECT_LT(run.index_of(EMERGENCY), run.index_of(RESTARTING));
    // ... and once cool the boards came back at the restart voltage and hashed again.
    EXPECT_LT(run.index_of(RESTARTING), run.index_of(RESTARTED));
    // (Past the window in which nonces from before the cut still count.)
    EXPECT_TRUE(first(samples, cut->at + 5s, mining).has_value());
    EXPECT_EQ(run.at_stop.rails_on, 3u);
    expect_at_restart_voltage(run, unit, RESTARTING);
    EXPECT_EQ(run.at_end.rails_on, 0u);
    // While every rail is off the interfaces show the boards drawing nothing;
    // once the restart brought them back, what they draw (within the
    // dispatcher's 5 s snapshot, before their first hashrate).
    ASSERT_GT(power->size(), 60U);
    std::size_t off = 0;
    std::size_t back_for = 0;
    bool restarted = false;
    for (std::size_t i = 1; i < power->size(); ++i) {
        const PowerSample& now = (*power)[i];
        back_for = off > 0 && now.rails_on == 3 ? back_for + 1 : 0;
        if (back_for > 6) {
            restarted = true;
            EXPECT_GT(now.watts, 500.0) << i << " " << now.source;
        }
        if ((*power)[i - 1].rails_on != 0 || now.rails_on != 0) continue;
        ++off;
        EXPECT_LE(now.watts, 25.0) << i << " " << now.source;
    }
    EXPECT_GT(off, 3U);
    EXPECT_TRUE(restarted);
}

// The thermal supervisor's cuts are kept in the audit trail the API serves.
TEST_F(ThermalUnit, S19ProSupervisorPanicIsAudited) {
    SimUnit unit(named("s19pro"));
    // An am2 board: the control board's die stays out of the boards' limits.
    unit.tmp().write("/etc/brovaos/platform", "zynq-bm3-am2\n");
    ThermalCoupling thermal(unit);
    // Past the supervisor's 70 C board panic, under the loop's 75 C.
    thermal.on([](const ThermalCoupling& t) { return t.mining(); },
               [](ThermalCoupling& t) { t.ramp_ambient(72.0, 1.0); });
    const UnitRun run = run_hot(unit, thermal, 240s,
                                "[power]\nmax_watts = 6000\ncircuit_capacity_watts = 8000\n"
                                "[thermal.supervisor]\nenabled = true\n");
    const DumpOnFailure dump{run, thermal};
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    ASSERT_TRUE(unit.tmp().exists("/data/audit.log"));
    const std::string audit = unit.tmp().read("/data/audit.log");
    // One board power-off per board, each with the reading past the limit.
    std::size_t cuts = 0;
    std::istringstream lines(audit);
    for (std::string line; std::getline(lines, line);)
        if (line.find("\"actor\":\"thermal_supervisor\"") != std::string::npos &&
            line.find("\"event\":\"overtemp_shutdown\"") != std::string::npos)
            ++cuts;
    EXPECT_EQ(cuts, 3U) << audit;
    EXPECT_NE(audit.find("\"threshold_c\":70.0"), std::string::npos) << audit;
}

TEST_F(ThermalUnit, S19ProFanStallPowersTheBoardsDownAndKeepsThemDown) {
    SimUnit unit(named("s19pro"));
    ThermalCoupling thermal(unit);
    thermal.on([](const ThermalCoupling& t) { return t.mining(); },
               [](ThermalCoupling& t) { t.set_fan_fault(brovand_thermal::sim::FanFault::Stalled); });
    const UnitRun run = run_hot(unit, thermal, 90s);
    const DumpOnFailure dump{run, thermal};
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    const std::vector<Sample> samples = thermal.samples();

    EXPECT_EQ(run.count_prefix("SAFETY: fan failure detected — 0 RPM for 3 consecutive reads"), 1u);
    EXPECT_TRUE(run.logged(
        "FAN FAILURE DETECTED — fan RPM reads zero but PWM is set! Shutting down hash boards. Check: fan connector, "
        "fan power, fan blades obstructed."));
    const auto mined = first(samples, 0ms, mining);
    ASSERT_TRUE(mined.has_value());
    const auto cut = first(samples, mined->at, [](const Sample& s) { return s.rails_on == 0; });
    ASSERT_TRUE(cut.has_value());
    // Down for good: the fans never turn again, so no restart.
    EXPECT_FALSE(first(samples, cut->at, [](const Sample& s) { return s.rails_on != 0; }).has_value());
    EXPECT_FALSE(run.logged(RESTARTING));
    // Boards confirmed off: the fans rest at the home cap.
    EXPECT_EQ(run.at_stop.fan_pwm, 30u);
}

TEST_F(ThermalUnit, S9BlindOnBothDieAndBoardSensorsFailsClosed) {
    SimUnit unit(named("s9"));
    ThermalCoupling thermal(unit);
    thermal.set_board_sensor_fault(brovand_thermal::sim::SensorFault::Silent);
    ASSERT_TRUE(brovand_e2e::apply_thermal_fault(thermal, "die-temp-fail"));
    const UnitRun run = run_hot(unit, thermal, 90s);
    const DumpOnFailure dump{run, thermal};
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    const std::vector<Sample> samples = thermal.samples();

    EXPECT_TRUE(run.logged("THERMAL-7: XADC blind for 5 consecutive ticks with no board-temp fallback — no thermal "
                           "proof; escalating to fail-closed EmergencyShutdown"));
    EXPECT_TRUE(run.logged(EMERGENCY));
    const auto powered = first(samples, 0ms, [](const Sample& s) { return s.rails_on == 3; });
    ASSERT_TRUE(powered.has_value());
    const auto cut = first(samples, powered->at, [](const Sample& s) { return s.rails_on == 0; });
    ASSERT_TRUE(cut.has_value());
    EXPECT_FALSE(first(samples, cut->at, [](const Sample& s) { return s.rails_on != 0; }).has_value());
    EXPECT_FALSE(run.logged(RESTARTING));
}

// A sysfs ADC count of 0.1 V on a LiFePO4 48 V bank: sleep below 40 V, a
// low band below 47 V, wake from 49 V.
constexpr std::string_view BATTERY = "/sys/bus/iio/devices/iio:device1/in_voltage0_raw";

void set_battery(SimUnit& unit, double volts) {
    unit.tmp().write(BATTERY, fmt::format("{}\n", std::lround(volts * 10.0)));
}

std::string battery_config(std::string_view more_config = {}) {
    return fmt::format("[power.offgrid]\nenabled = true\nadc = {{ type = \"sysfs\", voltage_path = "
                       "\"{}\", vref = 4.096, bits = 12, voltage_divider = 100.0 }}\n{}",
                       BATTERY, more_config);
}

// A run on an off-grid battery that drains once the unit mines and recovers
// once its rails are off: the unit sleeps, then wakes.
UnitRun run_battery_sleep_and_wake(SimUnit& unit, ThermalCoupling& thermal, std::chrono::seconds stop_after = 150s,
                                   std::chrono::seconds held_asleep = 0s, std::string_view more_config = {},
                                   std::vector<UnitRunOptions::TimedAction> during = {}) {
    const auto battery = [&unit](double volts) { set_battery(unit, volts); };
    battery(52.0);
    auto drained = std::make_shared<bool>(false);
    thermal.on([](const ThermalCoupling& t) { return t.mining(); },
               [drained, battery](ThermalCoupling&) {
                   *drained = true;
                   battery(39.0);
               });
    // The battery recovers once the boards were asleep for `held_asleep`.
    auto asleep_at = std::make_shared<std::optional<std::chrono::nanoseconds>>();
    thermal.on(
        [drained, asleep_at, held_asleep](const ThermalCoupling& t) {
            if (!*drained || t.rails_on() != 0) return false;
            if (!*asleep_at) *asleep_at = t.elapsed();
            return t.elapsed() - **asleep_at >= held_asleep;
        },
        [battery](ThermalCoupling&) { battery(50.0); });
    return run_hot(unit, thermal, stop_after, battery_config(more_config), std::move(during));
}

// After the wake the state shows the voltage in force at the stop: what the API
// reports and the power model works from.
void expect_state_at_voltage(const UnitRun& run, std::uint16_t millivolts) {
    ASSERT_TRUE(run.state_at_stop.has_value());
    for (const brovand_api::ChainState& chain : run.state_at_stop->chains) {
        if (chain.chips != 0) {
            EXPECT_EQ(chain.voltage_mv, millivolts) << int(chain.id);
        }
    }
}

TEST_F(ThermalUnit, S19ProSleepsOnALowBatteryAndWakesWhenItRecovers) {
    brovand_common::sim::LoopbackHttpServer sink;
    sink.route("/hook", brovand_common::sim::LoopbackReply{204, "", {}, {}});
    SimUnit unit(named("s19pro"));
    ThermalCoupling thermal(unit);
    auto power = std::make_shared<std::vector<PowerSample>>();
    // Asleep for longer than the health checks' 30 ticks.
    const UnitRun run = run_battery_sleep_and_wake(unit, thermal, 180s, 45s,
                                                   brovand_e2e::webhook_config(sink.base_url() + "/hook"),
                                                   sample_power(thermal, 180s, power));
    const DumpOnFailure dump{run, thermal};
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    const std::vector<Sample> samples = thermal.samples();

    EXPECT_LT(run.index_of(ASLEEP), run.index_of(AWAKE));
    EXPECT_LT(run.index_of(AWAKE), run.events.size());
    const auto mined = first(samples, 0ms, mining);
    ASSERT_TRUE(mined.has_value());
    // Asleep: every rail off and the fans at the standby duty (0 %).
    const auto asleep = first(samples, mined->at, [](const Sample& s) { return s.rails_on == 0; });
    ASSERT_TRUE(asleep.has_value());
    EXPECT_TRUE(first(samples, asleep->at, [](const Sample& s) { return s.rails_on == 0 && s.fan_pwm == 0; }));
    // Awake: the boards back at the restart voltage, hashing again.
    EXPECT_TRUE(first(samples, asleep->at, mining).has_value());
    expect_at_restart_voltage(run, unit, AWAKE);
    expect_state_at_voltage(run, 13800);
    EXPECT_FALSE(run.logged(EMERGENCY));
    // The power figure follows the boards within a second, both ways: the
    // standby figure once every rail is off, the boards' draw once they mine
    // again (before the chips' first hashrate); and the standby figure never
    // shows while a rail is on: not while the sleep's power-down runs, nor
    // while the wake re-energises the boards.
    ASSERT_GT(power->size(), 100U);
    bool slept = false;
    bool woke = false;
    std::size_t live = 0;
    for (std::size_t i = 1; i < power->size(); ++i) {
        const PowerSample& before = (*power)[i - 1];
        const PowerSample& now = (*power)[i];
        // (The wake shows the boards waking just before it re-energises
        // them: the second before their rails come on may show their draw.)
        const bool rails_come_on = i + 1 < power->size() && (*power)[i + 1].rails_on > 0;
        if (slept && before.rails_on == 0 && now.rails_on == 0 && !rails_come_on) {
            EXPECT_LE(now.watts, 25.0) << i << " " << now.source;
        }
        if (before.rails_on > 0 && now.rails_on > 0) {
            ++live;
            EXPECT_NE(now.source, "curtailment") << i << " " << now.watts << " W, " << now.rails_on << " rails on";
        }
        if (now.rails_on == 0 && before.rails_on > 0) slept = true;
        if (slept && before.chains_mining && now.chains_mining && now.rails_on > 0) {
            woke = true;
            EXPECT_GT(now.watts, 500.0) << i << " " << now.source;
        }
    }
    EXPECT_TRUE(slept);
    EXPECT_TRUE(woke);
    EXPECT_GT(live, 60U);
    // A sleep the unit chose is no fault: no board offline, no mining stopped
    // (to a webhook the run did post to).
    ASSERT_NE(run.event("Webhook alert system enabled — critical events will POST to configured URL"), nullptr);
    const std::vector<brovand_common::sim::LoopbackRequest> requests = sink.requests();
    EXPECT_FALSE(brovand_e2e::posted_alert(requests, "hash_board_offline").has_value());
    EXPECT_FALSE(brovand_e2e::posted_alert(requests, "mining_stopped").has_value());
}

// A battery in its low band lowers the chains a step at a time: the
// off-grid limit reaches the chips, not only the controller's own status.
TEST_F(ThermalUnit, S19ProOnALowBatteryRunsItsChainsLower) {
    SimUnit unit(named("s19pro"));
    ThermalCoupling thermal(unit);
    set_battery(unit, 45.0);
    // What the controller says it holds the chains to, once it has ramped
    // down to its floor (a step of 25 MHz every 2 s).
    auto said = std::make_shared<std::optional<brovand_thermal::OffGridStatus>>();
    std::vector<UnitRunOptions::TimedAction> during;
    during.push_back({85s, [said](SimUnit&, const brovand_api::AppState* app) {
                          if (app != nullptr && app->offgrid_status) *said = *app->offgrid_status->borrow();
                      }});
    // A cap above what the unit draws, so only the battery limits it; a
    // floor below the BM1398's own.
    const UnitRun run = run_hot(unit, thermal, 90s,
                                "[power]\nmax_watts = 4000\n" + battery_config("min_frequency_mhz = 150\n"),
                                std::move(during));
    const DumpOnFailure dump{run, thermal};
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    ASSERT_TRUE(run.state_at_stop.has_value());
    ASSERT_TRUE(said->has_value());
    std::size_t mined = 0;
    for (const brovand_api::ChainState& chain : run.state_at_stop->chains) {
        if (chain.chips == 0) continue;
        ++mined;
        EXPECT_LT(chain.frequency_mhz, 650) << int(chain.id);  // the family's own frequency
        EXPECT_EQ(chain.frequency_limited_by, std::optional<std::string>("off_grid")) << int(chain.id);
        // The controller names the frequency the chips run, not one below
        // their floor that the dispatcher raised.
        EXPECT_EQ((**said).target_freq_mhz, chain.frequency_mhz) << int(chain.id);
    }
    EXPECT_EQ(mined, 3U);
    EXPECT_FALSE(run.logged(ASLEEP));
}

// The S9 mines at 8.8 V and wakes at its PIC16 boards' safe 9.4 V; as after
// bring-up, the heartbeat then lowers the boards to the configured 8.8 V
// again once it has been stable, and the state follows the voltage applied.
TEST_F(ThermalUnit, S9WakesAtItsRestartVoltageThenReturnsToItsConfiguredVoltage) {
    constexpr std::string_view DEFERRED_AGAIN =
        "Voltage reduction DEFERRED again after the re-enable at the restart voltage";
    SimUnit unit(named("s9"));
    ThermalCoupling thermal(unit);
    const UnitRun run = run_battery_sleep_and_wake(unit, thermal, 240s);
    const DumpOnFailure dump{run, thermal};
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    EXPECT_LT(run.index_of(ASLEEP), run.index_of(DEFERRED_AGAIN));
    EXPECT_LT(run.index_of(DEFERRED_AGAIN), run.index_of(AWAKE));
    const auto* awake = run.event(AWAKE);
    ASSERT_NE(awake, nullptr);
    EXPECT_EQ(awake->field("restart_voltage_mv"), "9400");
    EXPECT_EQ(run.count(DEFERRED_AGAIN), 3U);
    // Three chains lowered after bring-up and three after the wake.
    EXPECT_EQ(run.count("Deferred voltage reduction applied"), 6U);
    expect_state_at_voltage(run, 8798);
}

}  // namespace
