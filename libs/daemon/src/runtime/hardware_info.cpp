#include <brovand/runtime/hardware_info.hpp>

#include <brovand/board/board_identity.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_autotuner/config/presets.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/psu/apw.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace blog = brovand_common::log;

namespace brovand::runtime::hardware_info {
namespace {

namespace ascii_case = brovand_common::ascii_case;

namespace fs = brovand_common::fs;
namespace text = brovand_common::text;
using brovand_asic::PicType;

constexpr std::string_view TARGET = "brovand::runtime::hardware_info";
constexpr std::string_view BOARD_TARGET_PATH = "/etc/brovaos/board_target";
constexpr std::string_view MAC_PATH = "/sys/class/net/eth0/address";
constexpr std::string_view HWVER_PATH = "/tmp/miner_hwver";
constexpr std::string_view UIO0 = "/dev/uio0";
constexpr std::string_view PIC_DETECT_SWITCH = "BROVA_AM2_EEPROM_PIC_DETECT";

// The hash-board EEPROMs sit at 0x50 + slot.
constexpr unsigned EEPROM_BASE_ADDR = 0x50;
constexpr std::uint8_t MAX_EEPROM_SLOT = 0xFF - EEPROM_BASE_ADDR;
constexpr auto EEPROM_RETRY = std::chrono::milliseconds(50);
constexpr auto CHAIN_EEPROM_DEADLINE = std::chrono::seconds(2);
// Preamble of the BHB56902 board, which carries no PIC.
constexpr std::array<std::uint8_t, 2> NOPIC_PREAMBLE = {0x05, 0x11};

// More UIO nodes than this means the am2 (S17-class) FPGA image.
constexpr std::size_t AM1_MAX_UIO_ENTRIES = 14;

constexpr std::uint16_t BM1372 = 0x1372;
constexpr std::uint16_t BM1373 = 0x1373;

bool is_ascii_alnum(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view voltage_control_text(PicType type) {
    switch (type) {
        case PicType::Pic16F1704: return "pic16";
        case PicType::DsPic33EP: return "dspic";
        case PicType::NoPic: return "nopic";
    }
    return "nopic";
}

struct Identity {
    std::string chip_type;
    std::string confidence;
    std::vector<std::string> sources;
    std::string note;
};

Identity decide_identity(const std::optional<std::string>& configured,
                         const std::optional<board_identity::ModelChipInfo>& model,
                         const std::optional<std::string>& target, std::optional<std::string_view> board_label) {
    Identity id;
    if (model && board_label) {
        id.sources = {"config_model:" + *configured, "board_target:" + *target};
        if (model->chip_label == *board_label) {
            id.chip_type = std::string(*board_label);
            id.confidence = "high";
            id.note = "configured model and baked board target agree on ASIC family";
        } else {
            id.chip_type = std::string(model->chip_label);
            id.confidence = "low";
            id.note = "configured model and baked board target disagree; using configured model chip label";
        }
    } else if (model) {
        id.sources = {"config_model:" + *configured};
        id.chip_type = std::string(model->chip_label);
        id.confidence = "medium";
        id.note = "ASIC family is pinned by configured model only";
    } else if (board_label) {
        id.sources = {"board_target:" + *target};
        id.chip_type = std::string(*board_label);
        id.confidence = "high";
        id.note = "ASIC family is pinned by baked board target";
    } else {
        id.chip_type = "Auto-detect";
        id.confidence = "unknown";
        id.note = "no configured model or recognized board target pins the ASIC family";
    }
    return id;
}

std::optional<std::string> display_name_of(const std::optional<std::string>& slug) {
    if (!slug) return std::nullopt;
    const auto preset = brovand_autotuner::config::TunerPreset::from_slug(*slug);
    if (!preset) return std::nullopt;
    return std::string(preset->label);
}

AutotunerPresetStatus preset_status(const brovand_autotuner::config::PresetResolution& resolution) {
    AutotunerPresetStatus status;
    status.requested_preset = resolution.requested_preset;
    status.effective_preset = resolution.effective_preset;
    status.requested_preset_display_name = display_name_of(resolution.requested_preset);
    status.effective_preset_display_name = display_name_of(resolution.effective_preset);
    status.requested_preset_reason = resolution.reason;
    status.capabilities = resolution.capability_profile;
    status.degraded_from_requested = resolution.degraded;
    status.requested_preset_supported = resolution.requested_preset_supported.value_or(false);
    return status;
}

// A serial is the EEPROM's leading letters and digits, at least 8 of them,
// once the trailing fill (NUL, 0xFF, anything else) is cut off.
std::optional<std::string> serial_from_eeprom(const std::vector<std::uint8_t>& bytes) {
    std::size_t end = bytes.size();
    while (end > 0 && !is_ascii_alnum(bytes[end - 1])) --end;
    if (end < 8) return std::nullopt;
    for (std::size_t i = 0; i < end; ++i) {
        if (!is_ascii_alnum(bytes[i])) return std::nullopt;
    }
    return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

std::optional<std::string> read_miner_serial(const brovand_hal::HwEnv& env) {
    // On a Zynq board (uio0 present) the serial EEPROM is on bus 1 only.
    const bool zynq = fs::exists(env.root, UIO0);
    for (std::uint8_t bus : {std::uint8_t{1}, std::uint8_t{0}}) {
        if (zynq && bus == 0) break;
        auto bytes = brovand_hal::i2c::read_serial_eeprom(env, bus);
        if (!bytes) continue;
        if (auto serial = serial_from_eeprom(*bytes)) {
            BROVAND_INFO(TARGET, "Miner serial from EEPROM", blog::text("serial", *serial));
            return serial;
        }
    }
    auto mac = fs::read_to_string(env.root, MAC_PATH);
    if (!mac) return std::nullopt;
    std::string serial = "BROVA";
    for (char c : text::trim(*mac)) {
        if (c != ':') serial.push_back(c);
    }
    return serial;
}

std::string format_range(const brovand_hal::psu::VoltageRange& range) {
    return text::fixed_f64(range.min_v, 2) + " V - " + text::fixed_f64(range.max_v, 2) + " V";
}

// Asks the supply on kernel I2C bus 1 for its version twice: the first
// answer proves it responds, the second is the one kept.
void probe_psu(const brovand_hal::HwEnv& env, HardwareInfo& info) {
    auto psu = brovand_hal::psu::Psu::open(env);
    if (!psu || !psu->get_version()) {
        BROVAND_DEBUG(TARGET, "Smart PSU probe unavailable on kernel I2C — use PSU override for fixed-voltage PSUs");
        return;
    }
    auto version = psu->get_version();
    if (!version) return;
    info.psu_fw_version = *version;
    info.psu_model = brovand_hal::psu::canonical_psu_model(*version);
    if (const auto range = brovand_hal::psu::psu_voltage_range(*version)) {
        info.psu_voltage_range = format_range(*range);
    }
}

bool pic_detect_enabled() {
    const auto value = brovand_common::env::var(PIC_DETECT_SWITCH);
    if (!value) return false;
    if (*value == "1") return true;
    return brovand_common::ascii_case::equals_ignoring_case(*value, "true");
}

// At least two bytes, and neither blank (all 0x00) nor erased (all 0xFF).
bool usable_image(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 2) return false;
    const bool all_zero = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0x00; });
    const bool all_ff = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
    return !all_zero && !all_ff;
}

}  // namespace

HardwareInfo identify_hardware(const brovand_common::fs::Root& root, const brovand::config::BrovandConfig& config) {
    HardwareInfo info;

    const std::optional<std::string>& configured = config.mining.model;
    std::optional<board_identity::ModelChipInfo> model;
    if (configured) model = board_identity::chip_label_for_model(*configured);

    std::optional<std::string> target;
    if (auto raw = fs::read_to_string(root, BOARD_TARGET_PATH)) {
        const std::string_view trimmed = text::trim(*raw);
        if (!trimmed.empty()) target = std::string(trimmed);
    }
    std::optional<std::string_view> board_label;
    if (target) board_label = board_identity::chip_label_for_board_target(*target);

    Identity identity = decide_identity(configured, model, target, board_label);
    info.chip_type = std::move(identity.chip_type);
    info.identification_confidence = std::move(identity.confidence);
    info.identification_sources = std::move(identity.sources);
    info.identification_note = std::move(identity.note);

    info.control_board = detect_control_board(root);
    info.fan_rpm_feedback = !info.control_board.starts_with("AML");
    return info;
}

HardwareInfo collect_hardware_info(const brovand_hal::HwEnv& env, const brovand::config::BrovandConfig& config) {
    HardwareInfo info = identify_hardware(env.root, config);
    const std::optional<std::string>& configured = config.mining.model;
    std::optional<board_identity::ModelChipInfo> model;
    if (configured) model = board_identity::chip_label_for_model(*configured);

    // Only the configured model triggers the family details: a board target
    // alone pins a label, not a catalogue row.
    if (model && model->chip_id) {
        const std::uint16_t chip_id = *model->chip_id == BM1372 ? BM1373 : *model->chip_id;
        if (const auto* spec = brovand_asic::drivers::chip_spec_for(chip_id)) {
            info.voltage_control = std::string(voltage_control_text(spec->pic_type));
            info.sleep_wake_supported = true;
            const auto profile = brovand_autotuner::config::capability_profile_for(chip_id, info.voltage_control);
            info.autotuner =
                preset_status(brovand_autotuner::config::resolve_autotuner_settings(config.autotuner, profile));
        }
    }

    info.miner_serial = read_miner_serial(env);
    info.hb_type = read_hashboard_type(env.root);

    const auto& override_cfg = config.power.psu_override;
    if (override_cfg && override_cfg->enabled) {
        info.psu_override_active = true;
        info.psu_model = override_cfg->model;
        info.psu_voltage_range = text::fixed_f64(override_cfg->voltage_v, 2) + " V (fixed)";
        BROVAND_INFO(TARGET, "PSU OVERRIDE active — skipping I2C probe. No Kovu device needed.",
                     blog::text("model", override_cfg->model), blog::field("voltage", override_cfg->voltage_v));
    } else if (info.voltage_control != "nopic") {
        probe_psu(env, info);
    }

    BROVAND_INFO(TARGET, "Hardware info collected", blog::text("control_board", info.control_board),
                 blog::text("chip_type", info.chip_type),
                 blog::text("identification_confidence", info.identification_confidence),
                 blog::debug("identification_sources", info.identification_sources),
                 blog::debug("serial", info.miner_serial), blog::debug("psu", info.psu_model));
    return info;
}

std::string detect_control_board(const brovand_common::fs::Root& root) {
    const bool uio0 = fs::exists(root, UIO0);
    if (fs::exists(root, "/dev/ttyS1") && !uio0) return "AML Amlogic";
    if (!uio0) return fs::exists(root, "/dev/ttyO1") ? "BeagleBone S9" : "Unknown";
    std::error_code ec;
    std::filesystem::directory_iterator it(root.resolve("/sys/class/uio"), ec);
    if (ec) return "Zynq am1-s9";
    std::size_t entries = 0;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        ++entries;
        if (ec) break;
    }
    return entries > AM1_MAX_UIO_ENTRIES ? "Zynq am2-s17" : "Zynq am1-s9";
}

std::optional<std::string> read_hashboard_type(const brovand_common::fs::Root& root) {
    if (auto hwver = fs::read_to_string(root, HWVER_PATH)) {
        const std::string_view trimmed = text::trim(*hwver);
        if (!trimmed.empty() && trimmed.size() <= 31) return std::string(trimmed);
    }
    auto bytes = fs::read_bytes(root, "/sys/bus/i2c/devices/1-0051/eeprom");
    if (!bytes) bytes = fs::read_bytes(root, "/sys/bus/i2c/devices/0-0051/eeprom");
    if (!bytes) return std::nullopt;

    const std::size_t scan = std::min<std::size_t>(bytes->size(), 64);
    std::size_t best_start = 0;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < scan;) {
        if (!is_ascii_alnum((*bytes)[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < scan && is_ascii_alnum((*bytes)[j])) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 6 || best_len > 31) return std::nullopt;
    const auto first = bytes->begin() + static_cast<std::ptrdiff_t>(best_start);
    return std::string(first, first + static_cast<std::ptrdiff_t>(best_len));
}

std::expected<std::vector<std::uint8_t>, SysfsEepromError> read_sysfs_eeprom(
    const brovand_hal::HwEnv& env, std::uint8_t slot, brovand_hal::HwClock::Instant deadline) {
    if (slot > MAX_EEPROM_SLOT) {
        return std::unexpected(SysfsEepromError{slot, SysfsEepromError::Kind::AddressOutOfRange});
    }
    const unsigned addr = EEPROM_BASE_ADDR + slot;
    for (;;) {
        for (unsigned bus : {1U, 0U}) {
            const std::string path = fmt::format("/sys/bus/i2c/devices/{}-{:04x}/eeprom", bus, addr);
            auto bytes = fs::read_bytes(env.root, path);
            if (bytes && !bytes->empty()) return std::move(*bytes);
        }
        if (env.clock->now() >= deadline) {
            return std::unexpected(SysfsEepromError{slot, SysfsEepromError::Kind::DeadlinePassed});
        }
        env.clock->sleep(EEPROM_RETRY);
    }
}

PicType resolve_chain_pic_type(const brovand_hal::HwEnv& env, PicType declarative, std::uint8_t chain_count) {
    if (!pic_detect_enabled() || chain_count == 0) return declarative;
    for (std::uint8_t slot = 0; slot < chain_count; ++slot) {
        auto bytes = read_sysfs_eeprom(env, slot, env.clock->now() + CHAIN_EEPROM_DEADLINE);
        if (!bytes || !usable_image(*bytes)) continue;
        const bool nopic_board = (*bytes)[0] == NOPIC_PREAMBLE[0] && (*bytes)[1] == NOPIC_PREAMBLE[1];
        if (nopic_board && declarative != PicType::NoPic) {
            BROVAND_WARN(TARGET,
                         "BROVA_AM2_EEPROM_PIC_DETECT: chain EEPROM classifies as a NoPic hashboard (BHB56902 / "
                         "0x05 0x11) — forcing PicType::NoPic over the declarative result. No dsPIC SET_VOLTAGE "
                         "will be issued.",
                         blog::field("chain_id", slot),
                         blog::Field{"declarative", blog::FieldKind::Debug,
                                     std::string(brovand_asic::debug_name(declarative))});
            return PicType::NoPic;
        }
    }
    return declarative;
}

std::optional<double> psu_efficiency_for_model(std::string_view model) {
    const std::string key = ascii_case::to_upper(text::trim(model));
    if (key.find("APW121215") != std::string::npos) return 0.93;
    if (key == "APW9") return 0.91;
    if (key.size() >= 5 && key.starts_with("APW12")) return 0.93;
    if (key.size() >= 5 && key.starts_with("APW9")) return 0.91;
    if (key.find("APW7") != std::string::npos) return 0.88;
    if (key.find("APW3") != std::string::npos) return 0.85;
    return std::nullopt;
}

}  // namespace brovand::runtime::hardware_info
