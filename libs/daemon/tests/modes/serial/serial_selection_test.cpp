// Selection of the serial mode: chip count, family, power model and the two
// refusals that stop a run before any hardware is opened.
#include <brovand/modes/serial/rolled_version.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brovand::serial_mining {
namespace {

using brovand_common::sim::EnvOverride;

struct SelectionRig {
    brovand_common::sim::TempRoot tmp;
    brovand_hal::HwEnv env;
    EnvOverride eeprom_detect = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    SelectionRig() {
        env.root = tmp.root();
        env.clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    }
    // Hash boards whose EEPROM names the board without a voltage controller.
    void nopic_boards() { tmp.write("/sys/bus/i2c/devices/1-0050/eeprom", std::string("\x05\x11\x00\x01", 4)); }
};

brovand::config::BrovandConfig config_with(std::optional<std::string> model, std::optional<std::uint8_t> count) {
    brovand::config::BrovandConfig config;
    config.mining.model = std::move(model);
    config.mining.serial_chip_count = count;
    return config;
}

TEST(SerialSelection, ChipCountFamilyAndConstantsFollowModelAndCount) {
    struct Case {
        std::optional<std::string> model;
        std::optional<std::uint8_t> count;
        std::uint8_t chips;
        std::uint16_t chip_id;
        bool nopic;
        std::uint64_t nonce_difficulty;
        std::uint32_t response_len;
        std::uint8_t step;
        std::uint32_t queue;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 126, 0x1362, false, 256, 9, 24, 512},
        {"t17plus", std::nullopt, 44, 0x1396, false, 256, 9, 24, 16},
        {"s17", std::nullopt, 48, 0x1397, false, 256, 9, 24, 16},
        {"s19pro", std::nullopt, 114, 0x1398, false, 256, 7, 4, 16},
        {"s19j", 114, 114, 0x1398, false, 256, 7, 4, 16},
        {"s21", std::nullopt, 108, 0x1368, true, 128, 9, 24, 16},
        {"s21pro", std::nullopt, 65, 0x1370, true, 256, 9, 24, 16},
        {"s19xp", std::nullopt, 110, 0x1366, true, 256, 9, 8, 16},
        {std::nullopt, 114, 114, 0x1398, false, 256, 7, 4, 16},
        {std::nullopt, 77, 77, 0x1366, false, 256, 9, 8, 16},
        {"s21", 100, 100, 0x1368, true, 128, 9, 24, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model.value_or("<none>") + " count " + std::to_string(c.count.value_or(0)));
        SelectionRig rig;
        auto s = select(rig.env, config_with(c.model, c.count));
        ASSERT_TRUE(s.has_value()) << s.error().display_chain();
        EXPECT_EQ(s->chip_count, c.chips);
        EXPECT_EQ(s->chip_id, c.chip_id);
        EXPECT_EQ(s->nopic, c.nopic);
        EXPECT_EQ(s->nonce_difficulty, c.nonce_difficulty);
        EXPECT_EQ(s->response_len, c.response_len);
        EXPECT_EQ(s->job_id_step, c.step);
        EXPECT_EQ(s->work_queue_capacity, c.queue);
        const int flags = s->is_bm1398 + s->is_bm1368 + s->is_bm1366 + s->is_bm1370 + s->is_bm1362;
        const bool known_family = c.chip_id == 0x1398 || c.chip_id == 0x1368 || c.chip_id == 0x1366 ||
                                  c.chip_id == 0x1370 || c.chip_id == 0x1362;
        EXPECT_EQ(flags, known_family ? 1 : 0);
    }
}

TEST(SerialSelection, Bm1398ModelWithoutGeometryIsRefused) {
    SelectionRig rig;
    auto s = select(rig.env, config_with("s19j", std::nullopt));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().display_chain(),
              "model=s19j requires explicit mining.serial_chip_count on the serial BM1398 path; the catalog has no "
              "safe default geometry for this variant");
}

TEST(SerialSelection, NopicBoardWithoutModelNeedsAnS21ClassCount) {
    struct Case {
        std::uint8_t count;
        std::optional<std::uint16_t> chip_id;  // none: refused
    };
    const Case cases[] = {{65, 0x1370}, {108, 0x1368}, {110, std::nullopt}, {126, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        SelectionRig rig;
        rig.nopic_boards();
        EnvOverride detect("BROVA_AM2_EEPROM_PIC_DETECT", "1");
        auto s = select(rig.env, config_with(std::nullopt, c.count));
        if (c.chip_id) {
            ASSERT_TRUE(s.has_value()) << s.error().display_chain();
            EXPECT_TRUE(s->nopic);
            EXPECT_EQ(s->chip_id, *c.chip_id);
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_TRUE(s.error().display_chain().starts_with(
                "Refusing to dispatch a NoPic S21-class chain to the PIC-family driver inferred from chip_count=" +
                std::to_string(c.count) + " (chip_id=0x"));
        }
    }
    SelectionRig rig;
    rig.nopic_boards();
    EnvOverride detect("BROVA_AM2_EEPROM_PIC_DETECT", "1");
    auto refused = select(rig.env, config_with(std::nullopt, 110));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().display_chain().find("chip_count=110 (chip_id=0x1366)"), std::string::npos);
}

TEST(SerialSelection, BannerNamesTheFamilyAndCount) {
    struct Case {
        std::optional<std::string> model;
        std::optional<std::uint8_t> count;
        const char* banner;
        const char* warning;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "=== S19J PRO SERIAL MINING (BM1362, 126 chips) ===", nullptr},
        {"s19pro", std::nullopt, "=== S19 PRO SERIAL MINING (BM1398, 114 chips) ===", nullptr},
        {"s21", std::nullopt, "=== S21 SERIAL MINING (BM1368, 108 chips, NoPic) ===", nullptr},
        {"s21pro", std::nullopt, "=== BM1370 SERIAL MINING (experimental, 65 chips, NoPic) ===",
         "BM1370 serial mining path is experimental — job-id behavior and live validation still pending"},
        {"s19xp", std::nullopt, "=== BM1366 SERIAL MINING (experimental, 110 chips) ===",
         "BM1366 serial mining path is experimental — bring-up and live validation still pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.banner);
        SelectionRig rig;
        auto s = select(rig.env, config_with(c.model, c.count));
        ASSERT_TRUE(s.has_value());
        brovand_common::sim::CaptureSubscriber logs;
        log_banner(*s);
        EXPECT_TRUE(logs.contains(c.banner));
        if (c.warning) {
            EXPECT_TRUE(logs.contains(c.warning));
        }
        EXPECT_EQ(logs.events().size(), c.warning ? 2U : 1U);
    }
}

TEST(SerialSelection, PicSlotAndSwitches) {
    EXPECT_EQ(pic_addr_for_serial_device("/dev/ttyS1"), 0x20);
    EXPECT_EQ(pic_addr_for_serial_device("/dev/ttyS3"), 0x22);
    EXPECT_EQ(pic_addr_for_serial_device("/dev/ttyS4"), std::nullopt);
    EXPECT_EQ(pic_addr_for_serial_device("/dev/ttyS1 "), std::nullopt);
    EXPECT_EQ(unmapped_pic_slot_error("/dev/ttyS4").display_chain(),
              "BM1362 serial device /dev/ttyS4 does not map to a known am2 PIC address");
    {
        EnvOverride on("BROVA_BM1362_SKIP_POST_POWER_RESET", "");
        EXPECT_TRUE(skip_post_power_reset_enabled());
    }
    auto off = EnvOverride::unset("BROVA_BM1362_SKIP_POST_POWER_RESET");
    EXPECT_FALSE(skip_post_power_reset_enabled());
    EXPECT_EQ(serial_device(brovand::config::BrovandConfig{}), "/dev/ttyS2");
}

TEST(SerialRolledVersion, WorkedExamples) {
    struct Case {
        std::uint32_t base, mask;
        std::uint16_t bits;
        bool midstate;
        std::uint8_t index;
        RolledVersion expected;
    };
    const Case cases[] = {
        {0x20000000, 0x1FFFE000, 0x0001, false, 0, {true, 0x20002000}},
        {0x20000000, 0x00FFE000, 0x0800, false, 0, {false, 0x21000000}},
        {0x20000000, 0x00000000, 0xFFFF, false, 0, {true, 0x3FFFE000}},
        {0x20000000, 0x1FFFE000, 0, true, 0, {true, 0x20000000}},
        {0x20000000, 0x1FFFE000, 0, true, 1, {true, 0x20002000}},
        {0x20000000, 0x1FFFE000, 0, true, 3, {true, 0x20006000}},
        {0x20000000, 0x1FFFE000, 0, true, 4, {false, 0x20000000}},
        {0x20006000, 0x00006000, 0, true, 1, {true, 0x20000000}},
        {0x20000000, 0x00000000, 0, true, 3, {true, 0x20000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.base << " " << c.mask << " " << c.bits << " "
                                        << int(c.index));
        EXPECT_EQ(rolled_version_for_response(c.base, c.mask, c.bits, c.midstate, c.index), c.expected);
    }
}

}  // namespace
}  // namespace brovand::serial_mining
