// Start-up inventory, status seeds, off-grid and solar start-up.

#include <brovand/modes/default/offgrid_start.hpp>
#include <brovand/modes/default/startup_inventory.hpp>

#include "context_rig.hpp"

#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace brovand::daemon {
namespace {

using brovand_asic::PicType;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;

// Checks what start-up derives from the configuration before mining begins: the hardware
// inventory, the PSU text, the autotuner's first status, the battery thresholds and the solar
// frequency floor. Tables drive the helper functions. The two simulated tests then run
// start_offgrid_and_solar over RunRig's context in virtual time, with start-up records that share
// the curtailment cell and the energy queue. Without an ADC it requests a sleep and starts no
// task; with a simulated one and solar enabled, two tasks run until the shutdown token is
// cancelled.
TEST(StartupInventory, FieldsFromModelChipFamilyAndPsu) {
    struct Case {
        const char* name;
        std::optional<std::string> model;
        std::uint16_t detected;
        std::uint16_t row_chip;  // 0: no row
        const char* chip_id;
        std::uint8_t chips_per_chain;
    };
    // With no model the chip id is the detected one, printed without padding ("0x0"), and a chain
    // counts 63 chips even when there is no chip row. A model overrides both: S19j Pro gives
    // 0x1362 and 126 chips, although the detected chip and the row are 0x1398.
    const Case cases[] = {
        {"no model, detected family", std::nullopt, 0x1387, 0x1387, "0x1387", 63},
        {"no model, no row", std::nullopt, 0, 0, "0x0", 63},
        // The model's board-identity entry names its chip (BM1396) over the
        // detected one.
        {"T17+ model", std::string("T17+"), 0x1387, 0x1387, "0x1396", 44},
        {"model with chip id", std::string("S19j Pro"), 0x1398, 0x1398, "0x1362", 126},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config::BrovandConfig cfg;
        cfg.mining.model = c.model;
        cfg.mining.frequency_mhz = 525;
        cfg.mode.active = "home";
        // A chip of 0 stands for a family without a specification, so the inventory has to accept
        // a null row.
        const auto* row = c.row_chip == 0 ? nullptr : brovand_asic::drivers::chip_spec_for(c.row_chip);
        const HardwareInventory inv = hardware_inventory(cfg, c.detected, row, PicType::Pic16F1704, 3);
        EXPECT_EQ(inv.chip_id, c.chip_id);
        EXPECT_EQ(inv.chips_per_chain, c.chips_per_chain);
        EXPECT_EQ(inv.pic, "pic16f1704");
        EXPECT_EQ(inv.chains, 3U);
        EXPECT_EQ(inv.frequency_mhz, 525);
        // No override is configured in these cases, so the PSU field carries the same text that
        // psu_inventory_text gives for an empty power section.
        EXPECT_EQ(inv.psu, "smart-detect");
        EXPECT_EQ(inv.mode, "home");
    }
}

TEST(StartupInventory, PsuText) {
    config::PowerConfig power;
    EXPECT_EQ(psu_inventory_text(power), "smart-detect");
    power.psu_override = config::PsuOverride{};
    power.psu_override->model = "APW12";
    power.psu_override->voltage_v = 12.5;
    EXPECT_EQ(psu_inventory_text(power), "smart-detect");  // not enabled
    power.psu_override->enabled = true;
    EXPECT_EQ(psu_inventory_text(power), "override:APW12@12.5V");
    // A whole voltage prints without decimals, "12V", while 12.5 above keeps its fraction. Code
    // that compares or parses this text depends on that form.
    power.psu_override->voltage_v = 12.0;
    EXPECT_EQ(psu_inventory_text(power), "override:APW12@12V");
}

TEST(StartupInventory, StatusSeedAndPresetResolution) {
    // The section is left at its defaults here and changed only after the first check, so the
    // disabled seed is tested against an untouched configuration.
    brovand_autotuner::config::AutoTunerConfig section;
    const auto resolution = resolve_startup_preset(std::nullopt, PicType::DsPic33EP, section);
    // Off: the runtime-unavailable record whatever the resolution says.
    EXPECT_EQ(autotuner_status_seed(false, resolution),
              brovand_autotuner::telemetry::AutotunerStatus::runtime_unavailable());

    section.enabled = true;
    section.preset = "quiet_home";
    // The seed is what the status shows before the autotuner has done anything: enabled, but
    // waiting. The preset is repeated as configured, and the capabilities must already be filled
    // in although no model was given.
    const auto seeded = autotuner_status_seed(true, resolve_startup_preset(std::nullopt, PicType::DsPic33EP, section));
    EXPECT_TRUE(seeded.enabled);
    EXPECT_EQ(seeded.state, "runtime_bootstrap");
    EXPECT_EQ(seeded.phase, "Waiting");
    EXPECT_EQ(seeded.message, "Autotuner waiting for mining stabilization");
    ASSERT_TRUE(seeded.policy.has_value());
    EXPECT_EQ(seeded.policy->requested_preset, std::optional<std::string>("quiet_home"));
    ASSERT_TRUE(seeded.policy->capabilities.has_value());
}

TEST(StartupInventory, VoltageAutotuneOptInOpensHomePresetsOnDspicBm1362) {
    brovand_autotuner::config::AutoTunerConfig section;
    const std::optional<std::string> model("S19j Pro");
    // Looks in the supported slugs of the capability profile, not at the preset that was
    // requested, so the answer depends only on model, controller and environment.
    auto has_quiet_home = [](const brovand_autotuner::config::PresetResolution& r) {
        const auto& slugs = r.capability_profile.supported_preset_slugs;
        return std::find(slugs.begin(), slugs.end(), "quiet_home") != slugs.end();
    };
    {
        // The block ends this override before the next one sets the same variable, so the two
        // never overlap. Unsetting it explicitly also keeps a value from the host's environment
        // out of the result.
        EnvOverride off = EnvOverride::unset(std::string(VOLTAGE_AUTOTUNE_ENV));
        EXPECT_FALSE(has_quiet_home(resolve_startup_preset(model, PicType::DsPic33EP, section)));
    }
    EnvOverride on(std::string(VOLTAGE_AUTOTUNE_ENV), "1");
    // Model, controller and section are the same as in the block above; only the variable differs,
    // so it alone opens the preset.
    EXPECT_TRUE(has_quiet_home(resolve_startup_preset(model, PicType::DsPic33EP, section)));
    // Without a model naming a chip the profile is asked for chip id 0.
    EXPECT_FALSE(has_quiet_home(resolve_startup_preset(std::nullopt, PicType::DsPic33EP, section)));
}

// ---- off-grid and solar -----------------------------------------------------------

TEST(OffGridStart, ControllerThresholdsFromPresetAndOverrides) {
    // The custom low voltage appears as the second threshold, 48.0. The 600 MHz passed in is the
    // controller's starting frequency, while its floor and step come from the section.
    config::OffGridConfig og;
    og.battery_preset = "lifepo4_48v";
    og.custom_low_v = 48.0F;
    og.min_frequency_mhz = 300;
    og.freq_step_mhz = 25;
    const brovand_thermal::OffGridController c = offgrid_controller(og, 600, brovand_common::clock::Instant{});
    EXPECT_EQ(c.thresholds(), (brovand_thermal::BatteryThresholds{40.0F, 48.0F, 51.2F, 53.6F, 54.4F, 49.0F}));
    EXPECT_EQ(c.current_mhz(), 600);
    EXPECT_EQ(c.floor_mhz(), 300);
    EXPECT_EQ(c.step_mhz(), 25);

    og = config::OffGridConfig{};
    // Preset names are matched with their case: this spelling does not select the lifepo4_48v set
    // used above, and the thresholds run from 10 to 14 V instead.
    og.battery_preset = "LiFePO4_48V";
    EXPECT_EQ(offgrid_thresholds(og), (brovand_thermal::BatteryThresholds{10.0F, 11.5F, 12.0F, 13.0F, 14.0F, 12.0F}));
}

TEST(OffGridStart, SensorDescriptions) {
    // Having no backend is a valid input. Its name, "Unconfigured", is also what the start without
    // an ADC publishes as the sensor source.
    EXPECT_EQ(sensor_description(std::nullopt), (SensorDescription{"Unconfigured", false}));
    EXPECT_EQ(sensor_description(config::AdcBackendConfig(config::AdcBackendConfig::Ina226{})),
              (SensorDescription{"INA226", true}));
    EXPECT_EQ(sensor_description(config::AdcBackendConfig(config::AdcBackendConfig::Sysfs{})),
              (SensorDescription{"Sysfs ADC", false}));
    EXPECT_EQ(sensor_description(config::AdcBackendConfig(config::AdcBackendConfig::Simulated{})),
              (SensorDescription{"Simulated", true}));
}

TEST(OffGridStart, SolarFloorAndSourceFlag) {
    struct Case {
        std::optional<std::uint16_t> offgrid_min;
        std::uint16_t mining;
        SolarFloor expected;
        // 0 lifts nothing, so the rows that leave it out test the configured floor alone.
        std::uint16_t chip_floor = 0;
    };
    // The expected pair is the floor used and, if that had to be cut to the mining frequency, the
    // floor that was wanted. With no off-grid section the floor is 200, so mining at 150 gives 150
    // and reports 200. A configured 50 is raised to 100, while 101 stays. The chip floor is
    // applied before the cut: 200 becomes 252, which mining at 240 cuts to 240, reporting 252.
    const Case cases[] = {
        {std::nullopt, 150, {150, 200}},
        {std::nullopt, 650, {200, std::nullopt}},
        {50, 500, {100, std::nullopt}},
        {100, 500, {100, std::nullopt}},
        {101, 500, {101, std::nullopt}},
        {300, 250, {250, 300}},
        // The chips' own floor (BM1398's 252 MHz) lifts a lower one.
        {std::nullopt, 650, {252, std::nullopt}, 252},
        {50, 650, {252, std::nullopt}, 252},
        {300, 650, {300, std::nullopt}, 252},
        {std::nullopt, 240, {240, 252}, 252},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mining);
        std::optional<config::OffGridConfig> og;
        // Rows without a minimum pass no section at all, which is a different input from a section
        // holding a default minimum.
        if (c.offgrid_min) {
            og.emplace();
            og->min_frequency_mhz = *c.offgrid_min;
        }
        EXPECT_EQ(solar_frequency_floor(og, c.mining, c.chip_floor), c.expected);
    }
    EXPECT_TRUE(solar_source_flag(std::string("direct_dc")));
    EXPECT_TRUE(solar_source_flag(std::string("solar_battery")));
    EXPECT_FALSE(solar_source_flag(std::string("grid")));
    // The profile is compared exactly, so another capitalisation does not count as a solar source,
    // and neither does an unset profile.
    EXPECT_FALSE(solar_source_flag(std::string("Direct_DC")));
    EXPECT_FALSE(solar_source_flag(std::nullopt));
}

// The run's start-up objects over a temporary tree and the test clock.
struct RunRig : test::ContextRig {
    RunRig() { config_path = "/etc/brovand.toml"; }

    // Start-up records with the curtailment cell and flag and an energy
    // event queue whose receiving end the rig keeps.
    std::shared_ptr<StartupRecords> energy_records() {
        auto records = std::make_shared<StartupRecords>();
        records->curtailment = std::make_shared<CurtailmentCell>();
        records->curtailment_flag = std::make_shared<std::atomic<bool>>(false);
        auto [etx, erx] = brovand_common::sync::mpsc::channel<EnergyEvent>(ENERGY_QUEUE_CAPACITY);
        records->energy_tx.emplace(std::move(etx));
        // The receiving end has to outlive this method: if it were destroyed on return, the sender
        // in the records would have no peer left.
        energy_rx.emplace(std::move(erx));
        return records;
    }
    // Empty until energy_records() has run. A second call replaces the receiver and so drops the
    // end that belongs to the earlier records.
    std::optional<brovand_common::sync::mpsc::Receiver<EnergyEvent>> energy_rx;
};

TEST(SimOffGridStart, NoAdcForcesCurtailmentSleepAndPublishesTheSensorFault) {
    CaptureSubscriber capture;
    RunRig rig;
    rig.config.power.offgrid.emplace();
    // The ADC is left unset on purpose; that alone sends the start-up down the fail-safe path.
    rig.config.power.offgrid->enabled = true;
    auto ctx = rig.context();
    auto run = std::make_shared<RunState>();
    auto records = rig.energy_records();

    auto got = brovand_common::sim::run_until(rig.io, *rig.clock, start_offgrid_and_solar(ctx, run, records));
    ASSERT_TRUE(got && *got);
    OffGridStart& out = **got;

    // try_lock also shows that the start-up has released the cell. The state is EnteringSleep and
    // not Sleeping, because so far the sleep has only been requested and no board has been powered
    // down.
    EXPECT_EQ(records->curtailment->try_lock().value()->state, brovand_thermal::SleepState::EnteringSleep);
    ASSERT_TRUE(out.offgrid_status.has_value());
    // Two layers can be empty: the outer one when there is no status channel, the inner one when
    // the channel holds no status yet. Both are checked before a field is read.
    const std::optional<brovand_thermal::OffGridStatus> status = *out.offgrid_status->borrow();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->zone, "sensor_fault");
    EXPECT_EQ(status->state, "SensorFault");
    EXPECT_EQ(status->sensor_source, "Unconfigured");
    EXPECT_FALSE(status->has_current);
    EXPECT_FALSE(status->sensor_ok);
    EXPECT_EQ(status->message, OFFGRID_NO_ADC_REASON);
    EXPECT_EQ(capture.with_message("Off-grid mode enabled without ADC backend — forcing curtailment sleep fail-safe").size(),
              1U);
    EXPECT_TRUE(capture.contains("  Battery preset: lifepo4_48v , freq step: 25 MHz, min freq: 200 MHz"));
    // No task was started for off-grid, and solar is off.
    EXPECT_EQ(ctx->tasks_if_any() == nullptr ? 0U : ctx->tasks_if_any()->active(), 0U);
    EXPECT_FALSE(out.solar_seed.has_value());
    rig.shutdown.cancel();
}

TEST(SimOffGridStart, SolarFloorWarningAndTasksUntilShutdown) {
    CaptureSubscriber capture;
    RunRig rig;
    // Below the default off-grid minimum of 200 MHz, so the floor has to be cut to 150 and the
    // warning must name both figures.
    rig.config.mining.frequency_mhz = 150;
    rig.config.power.solar.emplace();
    rig.config.power.solar->enabled = true;
    rig.config.power.offgrid.emplace();
    rig.config.power.offgrid->enabled = true;
    // A simulated backend avoids the sensor-fault path, so the off-grid task really starts.
    rig.config.power.offgrid->adc = config::AdcBackendConfig(config::AdcBackendConfig::Simulated{});
    auto ctx = rig.context();
    auto run = std::make_shared<RunState>();
    auto records = rig.energy_records();

    auto got = brovand_common::sim::run_until(rig.io, *rig.clock, start_offgrid_and_solar(ctx, run, records));
    ASSERT_TRUE(got && *got);
    const auto warns =
        capture.with_message("off-grid/solar frequency floor exceeds the mining ceiling; clamping floor to ceiling");
    // One warning, although off-grid and solar are both enabled.
    ASSERT_EQ(warns.size(), 1U);
    EXPECT_EQ(warns[0].field("mining_frequency_mhz"), std::optional<std::string>("150"));
    EXPECT_EQ(warns[0].field("offgrid_min_frequency_mhz"), std::optional<std::string>("200"));
    // The seed fills the solar status until a provider has delivered its first sample.
    ASSERT_TRUE((**got).solar_seed.has_value());
    EXPECT_EQ((**got).solar_seed->action, "booting");
    EXPECT_EQ((**got).solar_seed->message, "Solar policy waiting for first provider sample");
    EXPECT_EQ((**got).solar_seed->power_input_mode, "manual_runtime");

    // The off-grid and solar tasks run until the token is cancelled.
    ASSERT_NE(ctx->tasks_if_any(), nullptr);
    EXPECT_EQ(ctx->tasks_if_any()->active(), 2U);
    rig.shutdown.cancel();
    // Joining comes after the cancel above: these tasks end only through the token, so a join
    // without it would never finish. The raw pointer is valid because ctx stays in scope while
    // run_until drives the coroutine.
    auto drained = [](DaemonContext* c) -> brovand_common::runtime::Task<void> { co_await c->tasks_if_any()->join_all(); };
    EXPECT_TRUE(brovand_common::sim::run_until(rig.io, *rig.clock, drained(ctx.get())));
}

}  // namespace
}  // namespace brovand::daemon
