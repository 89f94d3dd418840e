#include <brovand/runtime/hardware_info.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_board.hpp>
#include <brovand_hal/sim/i2c_models.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace hw = brovand::runtime::hardware_info;
namespace sim = brovand_hal::sim;
using brovand_asic::PicType;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using namespace std::chrono_literals;

constexpr std::string_view PROBE_UNAVAILABLE =
    "Smart PSU probe unavailable on kernel I2C — use PSU override for fixed-voltage PSUs";

std::vector<std::uint8_t> image(std::string_view text, std::size_t size = 32, std::uint8_t fill = 0xFF) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.resize(size, fill);
    return bytes;
}

std::string raw(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A control board with simulated I2C buses 0 and 1 and an empty file tree.
struct Board : brovand_hal::sim::I2cBoard {
    std::shared_ptr<sim::SimI2cBus> bus1 = std::make_shared<sim::SimI2cBus>(clock);
    brovand::config::BrovandConfig config;

    Board() { adapter->add_bus(1, bus1); }
    void serial_eeprom(std::shared_ptr<sim::SimI2cBus> bus, std::string_view text) {
        bus->attach(0x51, std::make_shared<sim::EepromModel>(image(text, 256), 256));
    }
    std::shared_ptr<sim::LegacyApwModel> psu(std::string version) {
        auto model = std::make_shared<sim::LegacyApwModel>(clock, std::move(version));
        bus1->attach(0x10, model);
        return model;
    }
    [[nodiscard]] bool psu_addressed() const {
        for (const auto& rec : bus1->wire()) {
            if (rec.addr == 0x10) return true;
        }
        return false;
    }
};

TEST(SimHardwareInfo, IdentityDecision) {
    struct Case {
        const char* name;
        std::optional<std::string> model;
        std::optional<std::string> target_file;
        std::string chip_type;
        std::string confidence;
        std::vector<std::string> sources;
        std::string note;
        std::string voltage_control;
    };
    const Case cases[] = {
        {"nothing pins it", std::nullopt, std::nullopt, "Auto-detect", "unknown", {},
         "no configured model or recognized board target pins the ASIC family", ""},
        {"agree", "S19j Pro", "am2-s19jpro\n", "BM1362", "high",
         {"config_model:S19j Pro", "board_target:am2-s19jpro"},
         "configured model and baked board target agree on ASIC family", "dspic"},
        {"S9+ label is seven characters", "S9+", "am1-s9", "BM1387P", "low",
         {"config_model:S9+", "board_target:am1-s9"},
         "configured model and baked board target disagree; using configured model chip label", "pic16"},
        {"board target alone", std::nullopt, "  am2-s19jpro  ", "BM1362", "high", {"board_target:am2-s19jpro"},
         "ASIC family is pinned by baked board target", ""},
        {"model without a catalogue row", "S17+", std::nullopt, "BM1396", "medium", {"config_model:S17+"},
         "ASIC family is pinned by configured model only", ""},
        {"blank target file", "S21", " \n\t", "BM1368", "medium", {"config_model:S21"},
         "ASIC family is pinned by configured model only", "nopic"},
        {"unknown model, unknown target", "S99", "am3-aml-s19k", "Auto-detect", "unknown", {},
         "no configured model or recognized board target pins the ASIC family", ""},
        {"unknown model, known target", "S99", "am3-s21", "BM1368", "high", {"board_target:am3-s21"},
         "ASIC family is pinned by baked board target", ""},
        {"S23 never agrees", "s23", "am3-s21", "BM13??", "low", {"config_model:s23", "board_target:am3-s21"},
         "configured model and baked board target disagree; using configured model chip label", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.config.mining.model = c.model;
        if (c.target_file) board.tmp.write("/etc/brovaos/board_target", *c.target_file);
        const hw::HardwareInfo info = hw::collect_hardware_info(board.env, board.config);
        EXPECT_EQ(info.chip_type, c.chip_type);
        EXPECT_EQ(info.identification_confidence, c.confidence);
        EXPECT_EQ(info.identification_sources, c.sources);
        EXPECT_EQ(info.identification_note, c.note);
        EXPECT_EQ(info.voltage_control, c.voltage_control);
        // Family details come only from a configured model with a catalogue row.
        EXPECT_EQ(info.sleep_wake_supported, !c.voltage_control.empty());
        EXPECT_EQ(info.autotuner.has_value(), !c.voltage_control.empty());

        // The identity alone decides the same family and reads no device.
        const hw::HardwareInfo identity = hw::identify_hardware(board.env.root, board.config);
        EXPECT_EQ(identity.chip_type, c.chip_type);
        EXPECT_EQ(identity.identification_confidence, c.confidence);
        EXPECT_EQ(identity.identification_sources, c.sources);
        EXPECT_EQ(identity.control_board, info.control_board);
        EXPECT_FALSE(identity.psu_model.has_value());
        EXPECT_TRUE(identity.voltage_control.empty());
    }
}

TEST(SimHardwareInfo, AutotunerStatusCopiesTheResolution) {
    Board board;
    board.config.mining.model = "S19j Pro";
    board.config.autotuner.preset = " watt_cap ";
    const auto info = hw::collect_hardware_info(board.env, board.config);
    ASSERT_TRUE(info.autotuner.has_value());
    const hw::AutotunerPresetStatus& status = *info.autotuner;
    EXPECT_EQ(status.requested_preset, "watt_cap");
    EXPECT_EQ(status.effective_preset, "watt_cap");
    EXPECT_EQ(status.requested_preset_display_name, "Watt Cap");
    EXPECT_EQ(status.effective_preset_display_name, "Watt Cap");
    ASSERT_TRUE(status.capabilities.has_value());
    EXPECT_EQ(status.capabilities->profile_key, "bm1362-voltage-controlled");
    EXPECT_EQ(status.capabilities->voltage_control, "dspic");
    EXPECT_EQ(status.capabilities->supported_preset_slugs,
              (std::vector<std::string>{"hashrate_max", "watt_cap", "advanced_manual"}));
    EXPECT_EQ(status.active_objective, std::nullopt);
    EXPECT_TRUE(status.requested_preset_supported);
    EXPECT_FALSE(status.degraded_from_requested);
    EXPECT_EQ(status.requested_preset_reason, std::nullopt);

    // A home preset on this family falls back to watt_cap.
    board.config.autotuner.preset = "quiet_home";
    const auto degraded = hw::collect_hardware_info(board.env, board.config);
    ASSERT_TRUE(degraded.autotuner.has_value());
    EXPECT_EQ(degraded.autotuner->effective_preset, "watt_cap");
    EXPECT_EQ(degraded.autotuner->requested_preset_display_name, "Quiet Home");
    EXPECT_TRUE(degraded.autotuner->degraded_from_requested);
    EXPECT_EQ(degraded.autotuner->requested_preset_reason, "home_presets_not_supported_for_this_family");

    board.config.autotuner.preset = "turbo";
    const auto unknown = hw::collect_hardware_info(board.env, board.config);
    ASSERT_TRUE(unknown.autotuner.has_value());
    EXPECT_EQ(unknown.autotuner->requested_preset, "turbo");
    EXPECT_EQ(unknown.autotuner->requested_preset_display_name, std::nullopt);
    EXPECT_EQ(unknown.autotuner->effective_preset, std::nullopt);
    EXPECT_EQ(unknown.autotuner->requested_preset_reason, "unknown_preset");
}

TEST(SimHardwareInfo, MinerSerial) {
    struct Case {
        const char* name;
        std::optional<std::string> bus1_eeprom;
        std::optional<std::string> bus0_eeprom;
        bool zynq;
        std::optional<std::string> mac;
        std::optional<std::string> serial;
        bool from_eeprom;
    };
    const Case cases[] = {
        {"eight letters and digits then fill", "ABCD1234", std::nullopt, false, std::nullopt, "ABCD1234", true},
        {"NUL fill", raw(image("SN2024XY99", 32, 0x00)), std::nullopt, false, std::nullopt, "SN2024XY99", true},
        {"six characters fall back to the MAC", "ABC123", std::nullopt, false, "00:11:22:aa:bb:cc\n",
         "BROVA001122aabbcc", false},
        {"a blank inside is refused", "ABCD 1234", std::nullopt, false, "0a:0b:0c:0d:0e:0f",
         "BROVA0a0b0c0d0e0f", false},
        {"bus 0 when bus 1 has none", std::nullopt, "ZYX98765", false, std::nullopt, "ZYX98765", true},
        {"bus 1 first", "FIRST111", "SECOND22", false, std::nullopt, "FIRST111", true},
        {"zynq reads bus 1 only", std::nullopt, "ZYX98765", true, "00:00:00:00:00:01", "BROVA000000000001",
         false},
        {"nothing at all", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        if (c.bus1_eeprom) board.serial_eeprom(board.bus1, *c.bus1_eeprom);
        if (c.bus0_eeprom) board.serial_eeprom(board.bus0, *c.bus0_eeprom);
        if (c.zynq) board.tmp.write("/dev/uio0", "");
        if (c.mac) board.tmp.write("/sys/class/net/eth0/address", *c.mac);
        CaptureSubscriber capture;
        const auto info = hw::collect_hardware_info(board.env, board.config);
        EXPECT_EQ(info.miner_serial, c.serial);
        EXPECT_EQ(capture.contains("Miner serial from EEPROM"), c.from_eeprom);
        if (c.zynq) {
            EXPECT_TRUE(board.bus0->wire().empty());
        }
        EXPECT_EQ(board.adapter->open_nodes(), 0);
    }
}

TEST(SimHardwareInfo, PowerSupply) {
    struct Case {
        const char* name;
        std::optional<std::string> model;
        bool override_enabled;
        std::optional<std::string> supply_version;
        std::optional<std::string> psu_model;
        std::optional<std::string> fw;
        std::optional<std::string> range;
        bool probed;
        bool unavailable_logged;
    };
    const Case cases[] = {
        {"override", "S19j Pro", true, "APW121215f", "APW7", std::nullopt, "12.50 V (fixed)", false, false},
        {"override on a NoPic model", "S21", true, std::nullopt, "APW7", std::nullopt, "12.50 V (fixed)", false,
         false},
        {"NoPic without override", "S21", false, "APW121215f", std::nullopt, std::nullopt, std::nullopt, false,
         false},
        {"probed supply", "S19j Pro", false, "APW121215f", "APW121215f", "APW121215f", "11.96 V - 15.20 V", true,
         false},
        {"probed supply without a known range", "S19j Pro", false, "XP-1200", "XP-1200", "XP-1200", std::nullopt,
         true, false},
        {"no supply answers", "S19j Pro", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, true},
        {"unknown family still probes", std::nullopt, false, "APW9+ 2.1", "APW9+", "APW9+ 2.1", "14.10 V - 21.00 V",
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.config.mining.model = c.model;
        brovand::config::PsuOverride psu_override;
        psu_override.enabled = c.override_enabled;
        psu_override.voltage_v = 12.5;
        board.config.power.psu_override = psu_override;
        std::shared_ptr<sim::LegacyApwModel> supply;
        if (c.supply_version) supply = board.psu(*c.supply_version);
        CaptureSubscriber capture;
        const auto info = hw::collect_hardware_info(board.env, board.config);
        EXPECT_EQ(info.psu_model, c.psu_model);
        EXPECT_EQ(info.psu_fw_version, c.fw);
        EXPECT_EQ(info.psu_voltage_range, c.range);
        EXPECT_EQ(info.psu_serial, std::nullopt);
        EXPECT_EQ(info.psu_override_active, c.override_enabled);
        EXPECT_EQ(board.psu_addressed(), c.probed);
        EXPECT_EQ(capture.contains(PROBE_UNAVAILABLE), c.unavailable_logged);
        EXPECT_EQ(capture.contains("PSU OVERRIDE active — skipping I2C probe. No Kovu device needed."),
                  c.override_enabled);
        // The first answer only proves the supply is there; the second is kept.
        if (supply && c.probed) {
            EXPECT_EQ(supply->frames().size(), 2U);
        }
        EXPECT_EQ(board.adapter->open_nodes(), 0);
        const auto done = capture.with_message("Hardware info collected");
        ASSERT_EQ(done.size(), 1U);
        EXPECT_EQ(done[0].field("psu"), c.psu_model ? "Some(\"" + *c.psu_model + "\")" : "None");
    }
}

TEST(HardwareInfo, ControlBoard) {
    struct Case {
        std::vector<std::string> nodes;
        int uio_entries;  // -1: no /sys/class/uio
        std::string board;
    };
    const Case cases[] = {
        {{"/dev/ttyS1"}, -1, "AML Amlogic"},
        {{}, -1, "Unknown"},
        {{"/dev/ttyO1"}, -1, "BeagleBone S9"},
        {{"/dev/uio0"}, 15, "Zynq am2-s17"},
        {{"/dev/uio0", "/dev/ttyS1"}, 14, "Zynq am1-s9"},
        {{"/dev/uio0"}, -1, "Zynq am1-s9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board);
        brovand_common::sim::TempRoot tmp;
        for (const auto& node : c.nodes) tmp.write(node, "");
        for (int i = 0; i < c.uio_entries; ++i) tmp.mkdir("/sys/class/uio/uio" + std::to_string(i));
        EXPECT_EQ(hw::detect_control_board(tmp.root()), c.board);
    }
}

TEST(SimHardwareInfo, FanFeedbackFollowsTheControlBoard) {
    Board amlogic;
    amlogic.tmp.write("/dev/ttyS1", "");
    EXPECT_EQ(hw::collect_hardware_info(amlogic.env, amlogic.config).fan_rpm_feedback, false);
    Board other;
    EXPECT_EQ(hw::collect_hardware_info(other.env, other.config).fan_rpm_feedback, true);
}

TEST(HardwareInfo, HashboardType) {
    const std::string long_run(32, 'A');
    struct Case {
        const char* name;
        std::optional<std::string> hwver;
        std::optional<std::string> eeprom1;
        std::optional<std::string> eeprom0;
        std::optional<std::string> hb_type;
    };
    const Case cases[] = {
        {"hwver file", " BHB42601\n", "XXXXXXXX", std::nullopt, "BHB42601"},
        {"hwver of 32 bytes falls through", std::string(32, 'H'), "ab BHB42601 cd", std::nullopt, "BHB42601"},
        {"blank hwver falls through", "  \n", "ab BHB42601 cd", std::nullopt, "BHB42601"},
        {"longest run", std::nullopt, raw(image("ab\xFF" "BHB42801\x00xy", 64, 0x00)), std::nullopt, "BHB42801"},
        {"first of two equal runs", std::nullopt, "ABCDEF-UVWXYZ", std::nullopt, "ABCDEF"},
        {"a run of 32 hides shorter ones", std::nullopt, "BHB42601 " + long_run, std::nullopt, std::nullopt},
        {"five is too short", std::nullopt, "ABCDE", std::nullopt, std::nullopt},
        {"only the first 64 bytes", std::nullopt, std::string(60, '.') + "BHB42601", std::nullopt, std::nullopt},
        {"bus 0 file", std::nullopt, std::nullopt, "BHB56902", "BHB56902"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brovand_common::sim::TempRoot tmp;
        if (c.hwver) tmp.write("/tmp/miner_hwver", *c.hwver);
        if (c.eeprom1) tmp.write("/sys/bus/i2c/devices/1-0051/eeprom", *c.eeprom1);
        if (c.eeprom0) tmp.write("/sys/bus/i2c/devices/0-0051/eeprom", *c.eeprom0);
        EXPECT_EQ(hw::read_hashboard_type(tmp.root()), c.hb_type);
    }
}

TEST(HardwareInfo, SysfsEepromReads) {
    Board board;
    const auto now = board.clock->now();

    // Slot 176 would be address 0x100: refused before any file or sleep.
    const auto out_of_range = hw::read_sysfs_eeprom(board.env, 176, now + 2s);
    ASSERT_FALSE(out_of_range.has_value());
    EXPECT_EQ(out_of_range.error(), (hw::SysfsEepromError{176, hw::SysfsEepromError::Kind::AddressOutOfRange}));

    board.tmp.write("/sys/bus/i2c/devices/0-0051/eeprom", "\x05\x11");
    EXPECT_EQ(hw::read_sysfs_eeprom(board.env, 1, now), (std::vector<std::uint8_t>{0x05, 0x11}));
    board.tmp.write("/sys/bus/i2c/devices/1-00ff/eeprom", "A");
    EXPECT_EQ(hw::read_sysfs_eeprom(board.env, 175, now), (std::vector<std::uint8_t>{'A'}));
    EXPECT_TRUE(board.clock->sleeps().empty());

    // An empty file is no answer: retried every 50 ms until the deadline.
    board.tmp.write("/sys/bus/i2c/devices/1-0052/eeprom", "");
    const auto late = hw::read_sysfs_eeprom(board.env, 2, board.clock->now() + 2s);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), (hw::SysfsEepromError{2, hw::SysfsEepromError::Kind::DeadlinePassed}));
    EXPECT_EQ(board.clock->sleeps().size(), 40U);
    EXPECT_EQ(board.clock->slept(), 2s);
}

TEST(HardwareInfo, SysfsEepromAppearsBeforeTheDeadline) {
    Board board;
    board.clock->on_sleep([&board](auto) {
        if (board.clock->elapsed() >= 300ms) board.tmp.write("/sys/bus/i2c/devices/1-0050/eeprom", "\x05\x11");
    });
    const auto read = hw::read_sysfs_eeprom(board.env, 0, board.clock->now() + 2s);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(board.clock->slept(), 300ms);
}

TEST(HardwareInfo, ChainPicTypeFromEeprom) {
    constexpr std::string_view WARN =
        "BROVA_AM2_EEPROM_PIC_DETECT: chain EEPROM classifies as a NoPic hashboard (BHB56902 / 0x05 0x11) — forcing "
        "PicType::NoPic over the declarative result. No dsPIC SET_VOLTAGE will be issued.";
    struct Case {
        const char* name;
        std::optional<std::string> switch_value;
        PicType declarative;
        std::uint8_t chains;
        // EEPROM files of slots 0..: empty text means no file.
        std::vector<std::string> images;
        PicType result;
        std::chrono::nanoseconds slept;
        // The chain named by the warning, when there is one.
        std::optional<std::string> warned_chain;
    };
    const std::string nopic("\x05\x11\x00\x00", 4);
    const Case cases[] = {
        {"switch off", std::nullopt, PicType::DsPic33EP, 3, {nopic}, PicType::DsPic33EP, 0s, std::nullopt},
        {"yes is not on", "yes", PicType::DsPic33EP, 3, {nopic}, PicType::DsPic33EP, 0s, std::nullopt},
        {"01 is not on", "01", PicType::DsPic33EP, 3, {nopic}, PicType::DsPic33EP, 0s, std::nullopt},
        {"no chains", "1", PicType::DsPic33EP, 0, {nopic}, PicType::DsPic33EP, 0s, std::nullopt},
        {"TRUE, chain 2 has no PIC", "TRUE", PicType::DsPic33EP, 3, {"", "", nopic}, PicType::NoPic, 4s, "2"},
        {"stops at the first NoPic chain", "1", PicType::Pic16F1704, 3, {nopic, ""}, PicType::NoPic, 0s, "0"},
        {"other preambles keep the declared kind", "true", PicType::DsPic33EP, 2,
         {std::string("\x05\x12", 2), std::string("\x01\x11", 2)}, PicType::DsPic33EP, 0s, std::nullopt},
        {"erased and too short images are unusable", "True", PicType::DsPic33EP, 2,
         {std::string("\xFF\xFF", 2), std::string(1, '\x05')}, PicType::DsPic33EP, 0s, std::nullopt},
        {"declared NoPic stays quiet", "1", PicType::NoPic, 1, {nopic}, PicType::NoPic, 0s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        std::optional<EnvOverride> sw;
        if (c.switch_value) {
            sw.emplace("BROVA_AM2_EEPROM_PIC_DETECT", *c.switch_value);
        } else {
            sw.emplace(EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT"));
        }
        for (std::size_t slot = 0; slot < c.images.size(); ++slot) {
            if (c.images[slot].empty()) continue;
            board.tmp.write("/sys/bus/i2c/devices/1-005" + std::to_string(slot) + "/eeprom", c.images[slot]);
        }
        CaptureSubscriber capture;
        EXPECT_EQ(hw::resolve_chain_pic_type(board.env, c.declarative, c.chains), c.result);
        EXPECT_EQ(board.clock->slept(), c.slept);
        const auto warned = capture.with_message(WARN);
        ASSERT_EQ(warned.size(), c.warned_chain ? 1U : 0U);
        if (c.warned_chain) {
            EXPECT_EQ(warned[0].field("chain_id"), c.warned_chain);
            EXPECT_EQ(warned[0].field("declarative"), std::string(brovand_asic::debug_name(c.declarative)));
        }
    }
}

TEST(HardwareInfo, PsuEfficiency) {
    struct Case {
        const char* model;
        std::optional<double> efficiency;
    };
    const Case cases[] = {
        {" apw12 ", 0.93},     {"APW9+", 0.91},       {"APW7", 0.88},     {"APW3++", 0.85},
        {"APW121215f", 0.93},  {"apw9", 0.91},        {"APW12", 0.93},    {"APW121417", 0.93},
        {"Bitmain APW7", 0.88}, {"xAPW9", std::nullopt}, {"", std::nullopt}, {"APW", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(hw::psu_efficiency_for_model(c.model), c.efficiency);
    }
}

}  // namespace
