#pragma once
// Known firmware variants of the hash-board voltage controller, and the row
// the hardware catalog serves for each.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brovand_api_types {

enum class PicArchitecture : std::uint8_t { Dspic33Ep16Gs202, Pic16F1704 };

// Framed requests carry a checksum; bare ones do not.
enum class PicWireForm : std::uint8_t { FramedSum, Bare };

// Catalog names: "dspic33_ep16_gs202" / "pic16_f1704".
[[nodiscard]] std::string_view to_string(PicArchitecture architecture);
// Catalog names: "framed_sum" / "bare".
[[nodiscard]] std::string_view to_string(PicWireForm wire_form);

struct PicFirmwareVariant {
    std::string_view label;
    std::uint8_t fw_byte;
    PicArchitecture architecture;
    PicWireForm wire_form;
    bool reset_safe;
    bool voltage_trusted;
};

// The firmware byte of the controller state left by a failed reset: its
// voltage readings cannot be trusted and voltage writes are refused.
inline constexpr std::uint8_t PIC_FW_CORRUPTION_STATE = 0x86;

// In catalog order. 0x89 appears twice: the same byte is shipped by two
// different controllers.
inline constexpr std::array<PicFirmwareVariant, 10> PIC_FIRMWARE_VARIANTS = {{
    {"BraiinsOS reflashed S9 PIC (v0x03)", 0x03, PicArchitecture::Pic16F1704, PicWireForm::FramedSum, true, true},
    {"Stock Bitmain S9 PIC v5.6", 0x56, PicArchitecture::Pic16F1704, PicWireForm::Bare, false, true},
    {"Stock Bitmain S9 PIC v5.10", 0x5a, PicArchitecture::Pic16F1704, PicWireForm::Bare, false, true},
    {"Stock Bitmain S9 PIC v5.14 (latest stock)", 0x5e, PicArchitecture::Pic16F1704, PicWireForm::Bare, false, true},
    {"Early dsPIC (S17 era)", 0x82, PicArchitecture::Dspic33Ep16Gs202, PicWireForm::Bare, true, true},
    {"dsPIC corruption state (post-RESET .74)", PIC_FW_CORRUPTION_STATE, PicArchitecture::Dspic33Ep16Gs202,
     PicWireForm::FramedSum, false, false},
    {"dsPIC AM2 variant", 0x88, PicArchitecture::Dspic33Ep16Gs202, PicWireForm::FramedSum, false, true},
    {"S19j Pro AM2 dsPIC v0x89", 0x89, PicArchitecture::Dspic33Ep16Gs202, PicWireForm::FramedSum, false, true},
    {"S19 Pro / S19j Pro+ dsPIC v0x8A", 0x8a, PicArchitecture::Dspic33Ep16Gs202, PicWireForm::FramedSum, false, true},
    {"S19 BM1398 PIC16F1704 v89 (Zynq am2)", 0x89, PicArchitecture::Pic16F1704, PicWireForm::FramedSum, false, true},
}};

struct PicFirmwareVariantRow {
    // "0x" and two lower-case hex digits.
    std::string fw_byte;
    std::uint8_t fw_byte_decimal = 0;
    PicArchitecture architecture = PicArchitecture::Pic16F1704;
    PicWireForm wire_form = PicWireForm::Bare;
    bool reset_safe = false;
    bool voltage_trusted = false;
    // Only the corruption-state firmware is refused by default.
    bool voltage_refused_by_default = false;
    std::string label;

    [[nodiscard]] static PicFirmwareVariantRow from_variant(const PicFirmwareVariant& variant);

    friend bool operator==(const PicFirmwareVariantRow&, const PicFirmwareVariantRow&) = default;
};

}  // namespace brovand_api_types
