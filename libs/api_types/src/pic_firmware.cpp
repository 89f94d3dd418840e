/*
 * Gives PIC architectures and wire forms their text names and flattens a firmware variant into a
 * row that owns its strings.
 */
#include "brovand_api_types/pic_firmware.hpp"

#include <fmt/format.h>

namespace brovand_api_types {

std::string_view to_string(PicArchitecture architecture) {
    switch (architecture) {
        case PicArchitecture::Dspic33Ep16Gs202:
            return "dspic33_ep16_gs202";
        case PicArchitecture::Pic16F1704:
            return "pic16_f1704";
    }
    // Reached only by a value that is none of the enumerators.
    return "pic16_f1704";
}

std::string_view to_string(PicWireForm wire_form) {
    switch (wire_form) {
        case PicWireForm::FramedSum:
            return "framed_sum";
        case PicWireForm::Bare:
            return "bare";
    }
    return "bare";
}

PicFirmwareVariantRow PicFirmwareVariantRow::from_variant(const PicFirmwareVariant& variant) {
    // The byte appears both as two-digit hex and as a number: 10 gives "0x0a" and 10. The refusal
    // flag is not copied from the variant but derived by comparing the byte with
    // PIC_FW_CORRUPTION_STATE.
    return PicFirmwareVariantRow{
        .fw_byte = fmt::format("0x{:02x}", variant.fw_byte),
        .fw_byte_decimal = variant.fw_byte,
        .architecture = variant.architecture,
        .wire_form = variant.wire_form,
        .reset_safe = variant.reset_safe,
        .voltage_trusted = variant.voltage_trusted,
        .voltage_refused_by_default = variant.fw_byte == PIC_FW_CORRUPTION_STATE,
        .label = std::string(variant.label),
    };
}

}  // namespace brovand_api_types
