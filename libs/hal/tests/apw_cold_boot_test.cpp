// APW12 cold boots against the simulated supply and PWR_CONTROL line: the
// happy path with heartbeats in fake time, each step failing in turn, and
// the supply left off with PWR_CONTROL back at its recorded level once the
// session is released.

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>

#include "apw12_rig.hpp"

namespace {

using apw12_rig::Board;
using apw12_rig::EnvOverride;
using brovand_common::sim::CaptureSubscriber;
using brovand_hal::HalError;
using brovand_hal::psu::Apw121215a;
using brovand_hal::psu::PsuModel;

enum class Sequence { Probed, WriteOnly };

brovand_hal::HalResult<void> run(Apw121215a& psu, Sequence seq, double volts) {
    return seq == Sequence::Probed ? psu.cold_boot_sequence(volts) : psu.cold_boot_sequence_write_only(volts);
}

const char* name(Sequence seq) { return seq == Sequence::Probed ? "probed" : "write-only"; }

TEST(SimApwColdBoot, HeartbeatsKeepTheOutputOnAndStoppingThemCutsIt) {
    for (Sequence seq : {Sequence::Probed, Sequence::WriteOnly}) {
        SCOPED_TRACE(name(seq));
        Board board;
        {
            auto psu = board.open_service();
            psu.set_pwr_control_gpio("907");
            CaptureSubscriber logs;
            ASSERT_TRUE(run(psu, seq, 13.7).has_value());
            EXPECT_TRUE(board.pwr_control_asserted());
            EXPECT_TRUE(board.supply->output_on());
            EXPECT_EQ(board.supply->dac(), 108);
            EXPECT_EQ(psu.last_dac(), 108);
            EXPECT_TRUE(psu.watchdog_armed());
            EXPECT_EQ(psu.heartbeat_ticks(), 1u);
            ASSERT_NE(psu.pwr_control_gate(), nullptr);
            EXPECT_EQ(psu.pwr_control_gate()->gpio(), 907u);
            EXPECT_TRUE(logs.contains("PSU GPIO gate asserted (owned by Apw121215a)"));
            const auto frames = board.frames();
            const std::vector<std::string> tail = {"81 00", "81 00", "81 00", "83 6C", "81 01", "84"};
            ASSERT_GE(frames.size(), tail.size());
            EXPECT_EQ(std::vector<std::string>(frames.end() - 6, frames.end()), tail);
            if (seq == Sequence::Probed) {
                EXPECT_EQ(frames.front(), "02");
                EXPECT_TRUE(logs.contains("PSU: Ramping voltage 13.700 V -> 13.700 V (slow)"));
                EXPECT_EQ(psu.fw_byte(), 0x71);
            } else {
                EXPECT_EQ(frames.size(), 6u);
                EXPECT_TRUE(logs.contains("PSU: Ramping voltage via write-only bootstrap"));
            }

            // A minute of 1 s heartbeats keeps the output on.
            for (int s = 0; s < 60; ++s) {
                board.clock->advance(std::chrono::seconds(1));
                ASSERT_TRUE(psu.heartbeat().has_value());
                ASSERT_TRUE(board.supply->output_on()) << "after " << s + 1 << " s";
            }
            // Without them the supply cuts its output within 30 s.
            board.clock->advance(std::chrono::seconds(29));
            EXPECT_TRUE(board.supply->output_on());
            board.clock->advance(std::chrono::seconds(1));
            EXPECT_FALSE(board.supply->output_on());
        }
        // Released: PWR_CONTROL back as it was found (input, unexported).
        EXPECT_FALSE(board.pwr_control_asserted());
        EXPECT_FALSE(board.sysfs->gpio_exported(907));
    }
}

TEST(SimApwColdBoot, ReleaseSwitchesALiveOutputOff) {
    Board board;
    {
        auto psu = board.open_service();
        psu.set_pwr_control_gpio("907");
        ASSERT_TRUE(psu.cold_boot_sequence_write_only(13.0).has_value());
        ASSERT_TRUE(board.supply->output_on());
        CaptureSubscriber logs;
        psu = board.open_service();  // replacing the session releases the old one
        EXPECT_TRUE(logs.contains("Apw121215a::Drop: PWR_CONTROL released"));
        EXPECT_FALSE(board.supply->output_on());
    }
    EXPECT_FALSE(board.supply->output_on());
    EXPECT_FALSE(board.sysfs->gpio_exported(907));
}

// Each step failing in turn. `returned` says whether the sequence returns the
// failure or carries on; either way the output ends off once the session is
// released, with PWR_CONTROL back at its recorded level.
TEST(SimApwColdBoot, EveryStepFailingLeavesTheSupplyOff) {
    enum class Step { Gate, Disable, SetVoltage, Enable, Heartbeat };
    struct Case {
        Sequence seq;
        Step step;
        bool returned;
    };
    const Case cases[] = {
        {Sequence::Probed, Step::Gate, true},         {Sequence::WriteOnly, Step::Gate, true},
        {Sequence::Probed, Step::Disable, false},     {Sequence::WriteOnly, Step::Disable, true},
        {Sequence::Probed, Step::SetVoltage, true},   {Sequence::WriteOnly, Step::SetVoltage, true},
        {Sequence::Probed, Step::Enable, true},       {Sequence::WriteOnly, Step::Enable, true},
        {Sequence::Probed, Step::Heartbeat, false},   {Sequence::WriteOnly, Step::Heartbeat, false},
    };
    const char* step_names[] = {"gate", "disable", "SetVoltage", "enable", "heartbeat"};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} / {}", name(c.seq), step_names[static_cast<int>(c.step)]));
        Board board;
        switch (c.step) {
            case Step::Gate: board.sysfs->fail_export(907, EBUSY); break;
            case Step::Disable: board.supply->fail_frame(0x81, 0x00); break;
            case Step::SetVoltage: board.supply->fail_opcode(0x83); break;
            case Step::Enable: board.supply->fail_frame(0x81, 0x01); break;
            case Step::Heartbeat:
                board.supply->fail_opcode(0x84);
                board.supply->fail_frame(0x81, 0x02);
                break;
        }
        {
            auto psu = board.open_service();
            psu.set_pwr_control_gpio("907");
            CaptureSubscriber logs;
            auto result = run(psu, c.seq, 13.7);
            EXPECT_EQ(!result.has_value(), c.returned) << (result ? "ok" : result.error().to_string());
            const auto frames = board.frames();
            switch (c.step) {
                case Step::Gate:
                    EXPECT_EQ(result.error().kind(), HalError::Kind::Gpio);
                    EXPECT_TRUE(frames.empty());
                    EXPECT_TRUE(board.bus0->wire().empty());
                    EXPECT_TRUE(logs.contains("PSU GPIO gate assert failed; aborting before any I\u00b2C write"));
                    break;
                case Step::Disable:
                    if (c.seq == Sequence::Probed) {
                        EXPECT_EQ(logs.with_message("PSU: Disable (watchdog off) failed \u2014 continuing").size(),
                                  3u);
                        EXPECT_TRUE(board.supply->output_on());
                    } else {
                        EXPECT_EQ(result.error().kind(), HalError::Kind::I2c);
                        EXPECT_TRUE(frames.empty()) << "no SetVoltage after the first failed disable";
                    }
                    break;
                case Step::SetVoltage:
                    EXPECT_EQ(result.error().kind(), HalError::Kind::I2c);
                    EXPECT_TRUE(std::find(frames.begin(), frames.end(), "81 01") == frames.end());
                    EXPECT_EQ(psu.last_dac(), std::nullopt);
                    break;
                case Step::Enable:
                    EXPECT_EQ(result.error().kind(), HalError::Kind::I2c);
                    EXPECT_FALSE(psu.watchdog_armed());
                    EXPECT_EQ(board.supply->dac(), 108);
                    break;
                case Step::Heartbeat: {
                    auto warn = logs.with_message(
                        "PSU heartbeat immediately after enable failed \u2014 heartbeat thread will retry");
                    ASSERT_EQ(warn.size(), 1u);
                    EXPECT_TRUE(warn[0].field("error")->starts_with(
                        "PSU protocol error: APW heartbeat failed on 0x84 ("));
                    EXPECT_EQ(psu.heartbeat_ticks(), 0u);
                    EXPECT_TRUE(board.supply->output_on());
                    break;
                }
            }
            if (c.returned) {
                EXPECT_FALSE(board.supply->output_on());
            }
        }
        EXPECT_FALSE(board.supply->output_on());
        EXPECT_FALSE(board.pwr_control_asserted());
        EXPECT_FALSE(board.sysfs->gpio_exported(907));
    }
}

TEST(SimApwColdBoot, NonFiniteTargetTouchesNothing) {
    for (Sequence seq : {Sequence::Probed, Sequence::WriteOnly}) {
        SCOPED_TRACE(name(seq));
        Board board;
        auto psu = board.open_service();
        psu.set_pwr_control_gpio("907");
        for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
            auto r = run(psu, seq, bad);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), HalError::Kind::Other);
        }
        EXPECT_TRUE(board.sysfs->writes_under("/sys/class/gpio").empty());
        EXPECT_TRUE(board.bus0->wire().empty());
        EXPECT_EQ(psu.pwr_control_gate(), nullptr);
    }
}

TEST(SimApwColdBoot, ProbedSequenceWithAMuteSupply) {
    Board board;
    board.supply->set_mute(true);
    auto psu = board.open_service();
    CaptureSubscriber logs;
    ASSERT_TRUE(psu.cold_boot_sequence(13.7).has_value());
    EXPECT_EQ(logs.with_message("PSU probe failed \u2014 retry in 100 ms").size(), 3u);
    EXPECT_TRUE(logs.contains("PSU probe exhausted 3 retries \u2014 continuing with cold-boot sequence "
                              "(watchdog-disable will verify bus reachability)"));
    EXPECT_EQ(psu.model(), PsuModel());
    const auto frames = board.frames();
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "81 00"), 3);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "83 6C"), 1);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "81 01"), 1);
    // No gate line configured: no line was touched.
    EXPECT_TRUE(board.sysfs->writes_under("/sys/class/gpio").empty());
    EXPECT_EQ(psu.pwr_control_gate(), nullptr);
}

TEST(SimApwColdBoot, WriteOnlyWakePatternAndPauses) {
    Board board;
    EnvOverride wake("BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE", " 1 ");
    EnvOverride per_version("BROVA_AM2_PER_VERSION_DAC", "1");
    auto psu = board.open_gpio();
    board.supply->fail_opcode(0x06, 2 * 3);  // the first two probes fail all three attempts
    CaptureSubscriber logs;
    ASSERT_TRUE(psu.cold_boot_sequence_write_only(13.7).has_value());
    EXPECT_EQ(psu.fw_byte(), 0x71);
    EXPECT_EQ(psu.model(), PsuModel(PsuModel::Kind::Apw121215a));
    // 0x71 has no per-firmware formula.
    EXPECT_EQ(psu.last_dac(), 108);
    EXPECT_EQ(logs.with_message("Wave-37: ReadCalibration write 1/4 failed at I\u00b2C layer (continuing \u2014 "
                                "write-only path tolerates this)")
                  .size(),
              1u);
    EXPECT_TRUE(logs.contains("Wave-37: ReadCalibration write 3/4 (bosminer cold-wake pattern)"));
    EXPECT_TRUE(logs.contains("PSU: Disable (Wave-37 bosminer step 4, 3/3)"));
    const std::vector<std::string> expected = {"81 00", "06 40 08", "06 40 08", "81 00", "81 00",
                                               "81 00", "83 6C",    "81 01",    "84"};
    EXPECT_EQ(board.frames(), expected);
    auto bootstrap = logs.with_message("APW write-only bootstrap active (experimental am2 path)");
    ASSERT_EQ(bootstrap.size(), 1u);
    EXPECT_EQ(bootstrap[0].field("transport"), "gpio_bitbang");
}

}  // namespace
