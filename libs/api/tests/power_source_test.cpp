// Where a shown power figure comes from: the live path and the chip model.

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {

using brovand_api::ChainState;
using brovand_api::LivePowerState;
using brovand_api::MinerState;
namespace luxos = brovand_api::cgminer_luxos;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(PowerSource, LivePathLabelsAndHeat) {
    struct Case {
        const char* name;
        const char* label;
        bool calibrated;
        std::optional<double> heat;
        const char* source;
        const char* detail;
        bool modeled;
        double btu_h;
    };
    const double wall_btu = 3400 * 3.412;
    const std::vector<Case> cases = {
        {"PMBUS with a trailing blank", "PMBUS ", false, 11000.0, "PMBUS ", "pmbus_measured", false, 11000.0},
        {"estimated, calibrated", "estimated", true, std::nullopt, "estimated", "wall_calibrated_estimate", true,
         wall_btu},
        {"estimated", "estimated", false, NaN, "estimated", "live_runtime_model", true, wall_btu},
        {"blank label", "   ", false, -5.0, "live_power_watch", "live_runtime_model", true, wall_btu},
        {"unknown label, zero heat", "shunt", false, 0.0, "shunt", "live_runtime_model", true, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LivePowerState live{.watts = 3400.0, .source = c.label, .calibrated = c.calibrated,
                                  .board_watts = 3100.0, .btu_h = c.heat};
        const luxos::PowerReading r = luxos::classify_power_source(live, MinerState{}, "");
        EXPECT_EQ(r.source, c.source);
        EXPECT_EQ(r.source_detail, c.detail);
        EXPECT_EQ(r.modeled, c.modeled);
        EXPECT_EQ(r.calibrated, c.calibrated);
        EXPECT_TRUE(r.live_power_available);
        // Board (DC) and wall (AC) stay apart.
        EXPECT_EQ(r.watts, 3100U);
        EXPECT_EQ(r.wall_watts, 3400U);
        EXPECT_DOUBLE_EQ(r.btu_h, c.btu_h);
    }
    EXPECT_EQ(luxos::classify_power_source({.watts = 3400.0, .source = "pmbus", .board_watts = 3100.0}, {}, "").note,
              "Power is sourced from live measured telemetry.");
}

TEST(PowerSource, ModelPathFromChipCatalogue) {
    const auto* bm1362 = brovand_asic::drivers::chip_spec_for(0x1362);
    ASSERT_NE(bm1362, nullptr);
    MinerState state;
    state.chains = {ChainState{.id = 6, .frequency_mhz = 500, .chips = 126, .voltage_mv = 0},
                    // Chips but no frequency: adds nothing, not even its overhead.
                    ChainState{.id = 7, .frequency_mhz = 0, .chips = 126, .voltage_mv = 13000},
                    // Switched off, or left off at bring-up: their rails draw nothing.
                    ChainState{.id = 8, .status = std::string(brovand_api::CHAIN_DISABLED), .frequency_mhz = 500,
                               .chips = 126, .voltage_mv = 0},
                    ChainState{.id = 9, .status = "Failed", .reason = "no chips answered", .frequency_mhz = 500,
                               .chips = 126, .voltage_mv = 0},
                    // A stopped run's chain whose rail was not confirmed off
                    // is not counted as powered either.
                    ChainState{.id = 10, .status = std::string(brovand_api::CHAIN_POWER_OFF_UNCONFIRMED),
                               .frequency_mhz = 500, .chips = 126, .voltage_mv = 13700}};
    // A good board figure with no wall figure is no live reading.
    const LivePowerState live{.watts = 0.0, .source = "pmbus", .board_watts = 3100.0};
    const luxos::PowerReading r = luxos::classify_power_source(live, state, " bm1362 ");
    const double board = bm1362->base_overhead_w + bm1362->chain_overhead_w + 126 * bm1362->power_coeff * 13.7 * 13.7 * 500;
    EXPECT_EQ(bm1362->default_voltage_mv, 13700);
    EXPECT_EQ(r.watts, static_cast<std::uint32_t>(board));
    EXPECT_EQ(r.wall_watts, static_cast<std::uint32_t>(board / 0.88));
    EXPECT_DOUBLE_EQ(r.btu_h, board / 0.88 * 3.412);
    EXPECT_EQ(r.efficiency_jth, 0.0);
    EXPECT_EQ(r.source, "static_model_fallback");
    EXPECT_EQ(r.source_detail, "static_power_fallback_from_miner_state");
    EXPECT_EQ(r.note, "Live power has not published a positive reading; values are modeled from miner state and "
                      "chip-profile defaults.");
    EXPECT_FALSE(r.live_power_available);
    EXPECT_TRUE(r.modeled);
    EXPECT_FALSE(r.calibrated);

    // No chains: the base overhead alone.
    EXPECT_EQ(luxos::classify_power_source({}, MinerState{}, "").watts, 20U);
}

}  // namespace
