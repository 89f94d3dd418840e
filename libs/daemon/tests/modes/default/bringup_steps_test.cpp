#include <brovand/modes/default/fpga_bringup_steps.hpp>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand/modes/default/context.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/drivers/registry.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

namespace brovand::daemon {
namespace {

using brovand_asic::drivers::DriverRegistry;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;

constexpr std::string_view DRIVER_SELECTED =
    "ChipDriver selected — hash board auto-detected by ChipID (broad Zynq-era support)";
constexpr std::string_view PHASE_7 = "--- Phase 7: ASIC Chip Configuration ---";

struct StepsRig {
    TempRoot temp;
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    std::shared_ptr<DaemonContext> ctx;

    StepsRig(std::optional<std::string> model, std::uint16_t frequency_mhz) {
        DaemonSeams seams;
        seams.hw.root = temp.root();
        seams.hw.clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
        config::BrovandConfig config;
        config.mining.model = std::move(model);
        config.mining.frequency_mhz = frequency_mhz;
        ctx = DaemonContext::create(std::move(config), "test", brovand_common::sync::CancellationToken{},
                                    std::move(seams));
        for (const std::uint8_t id : {6, 7, 8}) {
            FpgaChainSlot slot;
            slot.chain_id = id;
            ctx->chains.push_back(std::move(slot));
        }
    }
};

std::vector<std::string> messages(const CaptureSubscriber& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.events()) out.push_back(e.message);
    return out;
}

TEST(BringUpSteps, S9ColdPathSelectsTheDriverRefreshesTheProfileAndOpensPhase7) {
    StepsRig rig(std::nullopt, 600);
    rig.ctx->chip_id = 0x1387;
    rig.ctx->chip_spec = brovand_asic::drivers::chip_spec_for(0x1387);
    CaptureSubscriber logs(brovand_common::log::Level::Info);

    finish_chip_enumeration(*rig.ctx, DriverRegistry::with_production_drivers());
    const std::uint16_t target = begin_chip_configuration(*rig.ctx);

    EXPECT_EQ(target, 600);
    EXPECT_EQ(messages(logs), (std::vector<std::string>{
                                  std::string(DRIVER_SELECTED),
                                  "MinerProfile loaded — model-specific constants active for Antminer S9",
                                  std::string(PHASE_7),
                                  "Configuring all chips to 600 MHz — higher frequency = more hashrate but more "
                                  "power and heat",
                              }));
    const auto selected = logs.with_message(DRIVER_SELECTED);
    EXPECT_EQ(selected[0].target, "brovand::daemon");
    EXPECT_EQ(selected[0].field("chip"), "BM1387");
    EXPECT_EQ(selected[0].field("chip_id"), "0x1387");
    EXPECT_EQ(logs.events().back().field("target_freq_mhz"), "600");
    // The slots' controllers re-applied from the row.
    EXPECT_EQ(rig.ctx->chains[2].pic_address, std::optional<std::uint8_t>(0x57));
    EXPECT_EQ(rig.ctx->chains[0].pic_type, brovand_asic::PicType::Pic16F1704);
}

TEST(BringUpSteps, ChipWithoutDriverWarnsAndGoesOn) {
    EnvOverride allow = EnvOverride::unset("BROVA_ALLOW_SCAFFOLD_ASIC_DRIVERS");
    StepsRig rig(std::string("s23"), 550);
    rig.ctx->chip_id = 0x1373;
    CaptureSubscriber logs(brovand_common::log::Level::Info);

    finish_chip_enumeration(*rig.ctx, brovand_asic::drivers::build_driver_registry());
    (void)begin_chip_configuration(*rig.ctx);

    const auto none = logs.with_message(
        "No built-in driver for ChipID 0x1373 — this ASIC type isn't supported yet. Please report this to Zelvane!");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].level, brovand_common::log::Level::Warn);
    EXPECT_EQ(none[0].field("chip_id"), "0x1373");
    EXPECT_TRUE(logs.with_message(DRIVER_SELECTED).empty());
    EXPECT_EQ(rig.ctx->chip_spec, brovand_asic::drivers::chip_spec_for(0x1373));
    EXPECT_EQ(logs.with_message(PHASE_7).size(), 1u);
}

TEST(BringUpSteps, NoChipIsConfiguredAboveItsFamilysCeiling) {
    struct Case {
        std::uint16_t chip_id;
        std::uint16_t configured;
        std::uint16_t expected;
    };
    // BM1387's ceiling is 900 MHz, BM1398's 850.
    for (const Case c : {Case{0x1387, 1200, 900}, Case{0x1387, 900, 900}, Case{0x1387, 650, 650},
                         Case{0x1398, 1000, 850}}) {
        SCOPED_TRACE(c.configured);
        StepsRig rig(std::nullopt, c.configured);
        rig.ctx->chip_id = c.chip_id;
        rig.ctx->chip_spec = brovand_asic::drivers::chip_spec_for(c.chip_id);
        CaptureSubscriber logs(brovand_common::log::Level::Info);

        EXPECT_EQ(begin_chip_configuration(*rig.ctx), c.expected);
        // The run goes on from the figure the chips were set to.
        EXPECT_EQ(rig.ctx->config.mining.frequency_mhz, c.expected);
        const auto clamped = logs.with_message("Configured frequency is above the chip family's ceiling; clamping it");
        ASSERT_EQ(clamped.size(), c.expected != c.configured ? 1U : 0U);
        if (!clamped.empty()) {
            EXPECT_EQ(clamped[0].level, brovand_common::log::Level::Warn);
            EXPECT_EQ(clamped[0].field("configured_freq_mhz"), std::to_string(c.configured));
            EXPECT_EQ(clamped[0].field("clamped_freq_mhz"), std::to_string(c.expected));
        }
    }
}

TEST(BringUpSteps, HotPathOnlyOpensPhase7WithTheConfiguredFrequencyUnchanged) {
    for (const std::uint16_t mhz : {std::uint16_t{0}, std::uint16_t{650}, std::uint16_t{65535}}) {
        SCOPED_TRACE(mhz);
        StepsRig rig(std::nullopt, mhz);
        rig.ctx->chip_id = 0x1387;
        CaptureSubscriber logs(brovand_common::log::Level::Info);

        EXPECT_EQ(begin_chip_configuration(*rig.ctx), mhz);

        EXPECT_EQ(messages(logs), (std::vector<std::string>{
                                      std::string(PHASE_7),
                                      fmt::format("Configuring all chips to {} MHz — higher frequency = more "
                                                  "hashrate but more power and heat",
                                                  mhz),
                                  }));
        EXPECT_EQ(logs.events().back().field("target_freq_mhz"), std::to_string(mhz));
        EXPECT_EQ(rig.ctx->chip_spec, nullptr);
    }
}

}  // namespace
}  // namespace brovand::daemon
