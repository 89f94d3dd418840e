#include <brovand/modes/default/board_model.hpp>

#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace daemon = brovand::daemon;
using brovand_asic::PicType;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;

using Files = std::vector<std::pair<std::string_view, std::string_view>>;

TEST(DaemonBoardModel, ReadPlatformMarkersTakesFirstNonBlankInOrder) {
    const std::array<std::string_view, 4> paths{"/etc/a", "/etc/b", "/etc/c", "/etc/d"};
    struct Case {
        const char* name;
        Files files;
        std::size_t count;
        std::string expected;
    };
    const Case cases[] = {
        {"no files", {}, 4, ""},
        {"first wins, trimmed", {{"/etc/a", "  am2\n"}, {"/etc/b", "t19"}}, 4, "am2"},
        {"blank first skipped", {{"/etc/a", " \n\t"}, {"/etc/c", "t19\n"}}, 4, "t19"},
        {"count 1 consults only the first", {{"/etc/b", "t19"}}, 1, ""},
        {"count 2 stops before the third", {{"/etc/c", "t19"}}, 2, ""},
        {"count past the list is cut", {{"/etc/d", "x"}}, 9, "x"},
        {"inner white space kept", {{"/etc/d", " Zynq BM3 AM2 "}}, 4, "Zynq BM3 AM2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        for (const auto& [path, content] : c.files) tmp.write(path, content);
        EXPECT_EQ(daemon::read_platform_markers(tmp.root(), paths, c.count), c.expected);
    }
}

TEST(DaemonBoardModel, ReadPlatformMarkersSkipsUnreadable) {
    TempRoot tmp;
    tmp.mkdir("/etc/rur_platform");  // a directory cannot be read as text
    tmp.write("/etc/brovaos/platform", "t19");
    EXPECT_EQ(daemon::read_platform_markers(tmp.root(), daemon::PLATFORM_MARKERS, 4), "t19");
}

TEST(DaemonBoardModel, NormalizeModelName) {
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"S19XP", "Antminer S19 XP"},  {"s19j-xp", "Antminer S19 XP"},     {" T19 ", "Antminer T19"},
        {"t17", "Antminer T17"},       {"S17", "Antminer S17 / S17 Pro"}, {"S17 Pro", std::nullopt},
        {"t17+", std::nullopt},        {"am2", std::nullopt},             {"", std::nullopt},
    };
    for (const auto& [text, name] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(daemon::normalize_model_name(text), name);
    }
}

TEST(DaemonBoardModel, DestructiveWriteGate) {
    struct Case {
        const char* name;
        std::optional<std::string> model;
        Files files;
        std::optional<daemon::GatedBoard> expected;
    };
    const daemon::GatedBoard generic{"generic AM2 platform without exact board target",
                                     "platform-marker+board-target"};
    const Case cases[] = {
        {"nothing at all", std::nullopt, {}, std::nullopt},
        {"in-development configured model", "S17 Pro", {}, daemon::GatedBoard{"Antminer S17 / S17 Pro", "config-model"}},
        {"configured model wins over markers",
         "T17",
         {{"/etc/brovaos/board_target", "am2-s19xp"}, {"/etc/rur_platform", "t19"}},
         daemon::GatedBoard{"Antminer T17", "config-model"}},
        {"supported model, no markers", "S19j Pro", {}, std::nullopt},
        {"in-development board target",
         "S19j Pro",
         {{"/etc/brovaos/board_target", "am2-s17pro\n"}},
         daemon::GatedBoard{"Antminer S17 / S17 Pro", "board-target"}},
        {"platform marker after a blank one",
         std::nullopt,
         {{"/etc/rur_platform", ""}, {"/etc/brovaos/platform", "t19"}},
         daemon::GatedBoard{"Antminer T19", "platform-marker"}},
        {"device-tree model as last platform marker",
         std::nullopt,
         {{"/proc/device-tree/model", "t17\n"}},
         daemon::GatedBoard{"Antminer T17", "platform-marker"}},
        {"subtype", std::nullopt, {{"/etc/subtype", "S19XP"}}, daemon::GatedBoard{"Antminer S19 XP", "subtype"}},
        {"AM2 platform without board target", "S19j Pro", {{"/etc/rur_platform", "am2"}}, generic},
        {"AM2 platform with an exact board target",
         "S19j Pro",
         {{"/etc/rur_platform", "am2"}, {"/etc/brovaos/board_target", "am2s19jpro"}},
         std::nullopt},
        {"Zynq-BM3-AM2 marker, board target unknown",
         std::nullopt,
         {{"/etc/brovaos-platform", "Zynq-BM3-AM2"}, {"/etc/brovaos/board_target", "unknown"}},
         generic},
        {"AM2 platform, board target am2", std::nullopt,
         {{"/etc/rur_platform", "AM2"}, {"/etc/brovaos/board_target", "am2"}}, generic},
        {"AM2 platform, board target without a chip label",
         std::nullopt,
         {{"/etc/rur_platform", "am2"}, {"/etc/brovaos/board_target", "am2-frobnicator"}},
         generic},
        {"platform key only starts with am2", std::nullopt, {{"/etc/rur_platform", "am2-s19"}}, std::nullopt},
        {"board target without AM2 platform", std::nullopt, {{"/etc/brovaos/board_target", "am2"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        for (const auto& [path, content] : c.files) tmp.write(path, content);
        brovand::config::BrovandConfig config;
        config.mining.model = c.model;
        EXPECT_EQ(daemon::gated_board_model(tmp.root(), config), c.expected);
    }
}

TEST(DaemonBoardModel, ChipsPerChainForModel) {
    const std::pair<std::optional<std::string>, std::optional<std::uint8_t>> cases[] = {
        {std::nullopt, std::nullopt}, {"S17", 48},           {"Antminer T17", std::nullopt}, {"t17", 30},
        {"S17+", 65},                 {"s17plus", 65},       {"T17+", 44},                   {"S17e", std::nullopt},
        {"T17e", std::nullopt},       {"S17 Pro", 48},       {"S19j Pro", 126},              {"S19j", std::nullopt},
        {"S9", 63},                   {"S21 XP", 230},       {"unknown", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& [model, chips] : cases) {
        SCOPED_TRACE(model.value_or("<unset>"));
        EXPECT_EQ(daemon::chips_per_chain_for_model(model), chips);
    }
}

TEST(DaemonBoardModel, DeclaredPicTypeForModel) {
    struct Case {
        std::optional<std::string> model;
        std::optional<PicType> profile;
        PicType expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, PicType::Pic16F1704},
        {std::nullopt, PicType::DsPic33EP, PicType::DsPic33EP},
        {std::nullopt, PicType::NoPic, PicType::NoPic},
        {"T17", PicType::DsPic33EP, PicType::Pic16F1704},
        {"S17+", std::nullopt, PicType::Pic16F1704},
        {"t17plus", PicType::NoPic, PicType::Pic16F1704},
        {"T17e", PicType::DsPic33EP, PicType::Pic16F1704},
        {"S17", PicType::Pic16F1704, PicType::DsPic33EP},
        {"S17e", std::nullopt, PicType::DsPic33EP},
        // Not an X17 key: the board-identity entry decides.
        {"S17 Pro", PicType::NoPic, PicType::DsPic33EP},
        {"S19j Pro AM2", std::nullopt, PicType::DsPic33EP},
        {"S19 XP", PicType::DsPic33EP, PicType::NoPic},
        // Entry without a kind, or no entry: the profile, else PIC16.
        {"S19", PicType::DsPic33EP, PicType::DsPic33EP},
        {"S19", std::nullopt, PicType::Pic16F1704},
        {"frobnicator", PicType::NoPic, PicType::NoPic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model.value_or("<unset>"));
        EXPECT_EQ(daemon::declared_pic_type_for_model(c.model, c.profile), c.expected);
    }
}

// The controller check reads EEPROMs through the HAL seams; the fake clock
// lets its per-chain deadline pass at once.
struct EepromBoard {
    TempRoot tmp;
    std::shared_ptr<brovand_hal::sim::FakeHwClock> clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    brovand_hal::HwEnv env;

    EepromBoard() {
        env.root = tmp.root();
        env.clock = clock;
    }
    void nopic_board_in_slot(int slot) const {
        tmp.write("/sys/bus/i2c/devices/1-005" + std::to_string(slot) + "/eeprom", std::string("\x05\x11\x22\x33", 4));
    }
};

TEST(SimDaemonBoardModel, PicTypeForModelChecksTheProfilesChains) {
    struct Case {
        const char* name;
        std::optional<std::string> switch_value;
        std::optional<daemon::ProfileControllers> profile;
        PicType expected;
    };
    const Case cases[] = {
        {"switch off keeps the declared kind", std::nullopt, std::nullopt, PicType::Pic16F1704},
        {"switch 'yes' is not the detection switch", "yes", std::nullopt, PicType::Pic16F1704},
        // Without a profile three chains are checked, so slot 2 is read.
        {"no profile: three chains", "TRUE", std::nullopt, PicType::NoPic},
        {"profile with two chains never reads slot 2", "1",
         daemon::ProfileControllers{PicType::DsPic33EP, 2}, PicType::DsPic33EP},
        {"profile with three chains", "1", daemon::ProfileControllers{PicType::DsPic33EP, 3}, PicType::NoPic},
        {"profile without chains reads nothing", "1", daemon::ProfileControllers{PicType::DsPic33EP, 0},
         PicType::DsPic33EP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EepromBoard board;
        board.nopic_board_in_slot(2);
        const EnvOverride sw = c.switch_value ? EnvOverride("BROVA_AM2_EEPROM_PIC_DETECT", *c.switch_value)
                                              : EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
        EXPECT_EQ(daemon::pic_type_for_model(board.env, std::nullopt, c.profile), c.expected);
    }
}

TEST(SimDaemonBoardModel, PicTypeForModelFromTheChipRow) {
    const auto* row = brovand_asic::drivers::chip_spec_for(0x1398);
    ASSERT_NE(row, nullptr);
    EepromBoard board;
    const EnvOverride sw = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    EXPECT_EQ(daemon::pic_type_for_model(board.env, std::nullopt, std::optional(*row)), row->pic_type);
    EXPECT_EQ(daemon::pic_type_for_model(board.env, std::nullopt, std::optional<brovand_asic::drivers::ChipSpec>{}),
              PicType::Pic16F1704);
    EXPECT_EQ(daemon::pic_type_for_model(board.env, std::string("T17"), std::optional(*row)), PicType::Pic16F1704);
    EXPECT_EQ(daemon::pic_type_for_model(board.env, std::nullopt, row), row->pic_type);
    EXPECT_EQ(daemon::pic_type_for_model(board.env, std::nullopt, static_cast<const brovand_asic::drivers::ChipSpec*>(nullptr)),
              PicType::Pic16F1704);
    EXPECT_EQ(daemon::profile_controllers(*row), (daemon::ProfileControllers{row->pic_type, row->chain_count}));
}

TEST(DaemonBoardModel, SkuAwareCeilingSwitch) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {" Yes ", true}, {"1", true},       {"ON", true},
        {"true", true},        {"2", false},    {"enabled", false}, {"", false},
        {"\xff", false},
    };
    for (const auto& [value, on] : cases) {
        SCOPED_TRACE(value.value_or("<unset>"));
        const EnvOverride sw = value ? EnvOverride("BROVA_AM2_SKU_AWARE_CEILING", *value)
                                     : EnvOverride::unset("BROVA_AM2_SKU_AWARE_CEILING");
        EXPECT_EQ(daemon::sku_aware_ceiling_enabled(), on);
    }
}

}  // namespace
