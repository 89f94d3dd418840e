#include "brovand_api_types/re_catalog.hpp"

#include <brovand_common/text.hpp>

namespace brovand_api_types::re_catalog {

namespace {

constexpr ApwCommand APW_COMMANDS[] = {
    {"get_fw_version", 0x01}, {"get_hw_version", 0x02}, {"get_voltage", 0x03},
    {"measure_voltage", 0x04}, {"read_state", 0x05},    {"read_cal", 0x06},
    {"watchdog", 0x81},        {"set_voltage", 0x83},   {"write_cal", 0x86},
};

constexpr ControllerOpcode CONTROLLER_OPCODES[] = {
    {"SetPicFlashPointer", 0x01}, {"SendData", 0x02},   {"ReadData", 0x03},      {"Jump", 0x06},
    {"Reset", 0x07},              {"SetVoltage", 0x10}, {"Enable", 0x15},        {"Heartbeat", 0x16},
    {"GetVersion", 0x17},         {"GetVoltage", 0x18}, {"Measure", 0x3A},       {"GetV2", 0x3B},
    {"PsuWatchdog", 0x81},        {"PsuSetVoltage", 0x83}, {"PsuHeartbeat", 0x84},
};

constexpr WireForm WIRE_FORMS[] = {
    {"bare", "[0x55, 0xAA, CMD, payload...]", "S9/L3+ PIC16F1704 bare runtime path"},
    {"framed_sum", "[0x55, 0xAA, LEN, CMD, payload..., CKSUM]", "AM2/Amlogic dsPIC and APW PSU framed path"},
    {"framed_short", "[0x55, 0xAA, CMD]", "fw=0x86 GET_VERSION special case"},
};

constexpr std::string_view S21_SOURCE =
    "MASTER_PROFILE_CATALOG.md lines 539-540; wave6-vnish-decrypted/BHB_INVENTORY.md";

constexpr BhbSkuRow BHB_SKUS[] = {
    {"BHB426xx", "BM1362", "S19j Pro / S19j Pro variants", "x19_plain", "high",
     "MASTER_PROFILE_CATALOG.md secs 1.1-1.4", "BHB426xx rows cover the S19j Pro BM1362 family."},
    {"BHB428xx", "BM1366", "S19 XP / S19j XP / S19j XP Plus", "x19_plain", "high",
     "MASTER_PROFILE_CATALOG.md secs 1.5-1.11; MASTER_PLL_REGISTER_BIBLE.md line 278",
     "Corrects the stale BHB42801->BM1362 mapping; BHB428xx is BM1366."},
    {"BHB568xx / BHB569xx", "BM1366", "S19k Pro / S19k Pro AML / S19 XP variants", "edf_v5_xxtea_key1", "high",
     "MASTER_PROFILE_CATALOG.md lines 531-538; live .78 BHB56902 EEPROM decode",
     "BHB56902 is live-driven from the S19k Pro .78 capture."},
    {"BHB68603", "BM1368", "S21 / S21+ / T21", "edf_v5_xxtea_key1", "high", S21_SOURCE,
     "BHB68603 is documented as S21-class BM1368, not the broad BM1370 fallback."},
    {"BHB68603-", "BM1368", "S21 / S21+ / T21", "edf_v5_xxtea_key1", "high", S21_SOURCE,
     "BHB68603- follows the documented BHB68603 BM1368 family."},
    {"BHB68606", "BM1368", "S21 / S21+", "edf_v5_xxtea_key1", "high", S21_SOURCE,
     "BHB68606 is documented as S21-class BM1368, not the broad BM1370 fallback."},
    {"BHB68xxx", "BM1370", "S21 Pro / S21 XP family", "edf_v5_xxtea_key1", "medium",
     "BOSMINER_EEPROM_PARSERS_RE.md preamble table; MASTER_PROFILE_CATALOG.md lines 539+",
     "Cataloged as S21-class EDF v5 EEPROM; exact per-SKU silicon remains corpus-dependent."},
    {"A3HB7xxxx", "BM1370", "S21 XP variant", "edf_v5_xxtea_key1", "medium",
     "BOSMINER_EEPROM_PARSERS_RE.md preamble table",
     "Non-BHB S21 XP-style board name retained for EEPROM consumers."},
};

constexpr EepromPreamble EEPROM_PREAMBLES[] = {
    {{0x04, 0x11}, "x19_plain_or_x19_j", "BHB42xxx, including BHB426xx and BHB428xx"},
    {{0x05, 0x11}, "x21_aes", "BHB56xxx, BHB68xxx, A3HB7xxxx"},
    {{0x42, 0x72}, "braiinsminer", "BMM100/BMM101"},
};

constexpr std::string_view SKU_SAMPLES[] = {"BHB42601", "BHB42801", "BHB42811", "BHB42831",
                                            "BHB56902", "BHB68xxx", "A3HB7xxxx"};

bool pattern_matches(std::string_view pattern, std::string_view sku) {
    if (pattern == "BHB426xx") return sku.starts_with("BHB426");
    if (pattern == "BHB428xx") return sku.starts_with("BHB428");
    if (pattern == "BHB568xx / BHB569xx") return sku.starts_with("BHB568") || sku.starts_with("BHB569");
    if (pattern == "BHB68xxx") return sku.starts_with("BHB68");
    if (pattern == "A3HB7xxxx") return sku.starts_with("A3HB7");
    return sku == pattern;
}

}  // namespace

std::span<const ApwCommand> apw_commands() { return APW_COMMANDS; }

ApwOutputRail apw12_output_rail(bool control_board) {
    if (control_board) return {"out2_control_board", "J6", "control_board_and_fans", false, 12.0, 12.0, 15.0, 180.0};
    return {"out1_hash_board", "J3/J4", "hash_boards", true, 12.0, 15.0, 233.0, 3495.0};
}

std::span<const ControllerOpcode> controller_opcodes() { return CONTROLLER_OPCODES; }
std::span<const WireForm> controller_wire_forms() { return WIRE_FORMS; }
std::span<const BhbSkuRow> bhb_sku_catalog() { return BHB_SKUS; }
std::span<const EepromPreamble> eeprom_preambles() { return EEPROM_PREAMBLES; }
std::span<const std::string_view> sku_lookup_samples() { return SKU_SAMPLES; }

const BhbSkuRow* lookup_bhb_sku(std::string_view sku) {
    const std::string_view trimmed = brovand_common::text::trim(sku);
    for (const BhbSkuRow& row : BHB_SKUS) {
        if (pattern_matches(row.pattern, trimmed)) return &row;
    }
    return nullptr;
}

}  // namespace brovand_api_types::re_catalog
