#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brovand_api_types/pic_firmware.hpp"

namespace {

using brovand_api_types::PIC_FIRMWARE_VARIANTS;
using brovand_api_types::PicFirmwareVariantRow;

// One catalog row in the form the hardware catalog serves it.
struct ExpectedRow {
    const char* fw_byte;
    int decimal;
    const char* architecture;
    const char* wire_form;
    bool reset_safe;
    bool voltage_trusted;
    bool refused;
    const char* label;
};

TEST(PicFirmwareCatalog, EveryVariantGivesItsRowInOrder) {
    const std::vector<ExpectedRow> expected = {
        {"0x03", 3, "pic16_f1704", "framed_sum", true, true, false, "BraiinsOS reflashed S9 PIC (v0x03)"},
        {"0x56", 86, "pic16_f1704", "bare", false, true, false, "Stock Bitmain S9 PIC v5.6"},
        {"0x5a", 90, "pic16_f1704", "bare", false, true, false, "Stock Bitmain S9 PIC v5.10"},
        {"0x5e", 94, "pic16_f1704", "bare", false, true, false, "Stock Bitmain S9 PIC v5.14 (latest stock)"},
        {"0x82", 130, "dspic33_ep16_gs202", "bare", true, true, false, "Early dsPIC (S17 era)"},
        {"0x86", 134, "dspic33_ep16_gs202", "framed_sum", false, false, true,
         "dsPIC corruption state (post-RESET .74)"},
        {"0x88", 136, "dspic33_ep16_gs202", "framed_sum", false, true, false, "dsPIC AM2 variant"},
        {"0x89", 137, "dspic33_ep16_gs202", "framed_sum", false, true, false, "S19j Pro AM2 dsPIC v0x89"},
        {"0x8a", 138, "dspic33_ep16_gs202", "framed_sum", false, true, false, "S19 Pro / S19j Pro+ dsPIC v0x8A"},
        {"0x89", 137, "pic16_f1704", "framed_sum", false, true, false, "S19 BM1398 PIC16F1704 v89 (Zynq am2)"},
    };
    ASSERT_EQ(PIC_FIRMWARE_VARIANTS.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ExpectedRow& e = expected[i];
        SCOPED_TRACE(e.label);
        const PicFirmwareVariantRow row = PicFirmwareVariantRow::from_variant(PIC_FIRMWARE_VARIANTS[i]);
        EXPECT_EQ(row.fw_byte, e.fw_byte);
        EXPECT_EQ(row.fw_byte_decimal, e.decimal);
        EXPECT_EQ(to_string(row.architecture), e.architecture);
        EXPECT_EQ(to_string(row.wire_form), e.wire_form);
        EXPECT_EQ(row.reset_safe, e.reset_safe);
        EXPECT_EQ(row.voltage_trusted, e.voltage_trusted);
        EXPECT_EQ(row.voltage_refused_by_default, e.refused);
        EXPECT_EQ(row.label, e.label);
    }
}

TEST(PicFirmwareCatalog, RowOfAnyByteIsLowerHexAndRefusalFollowsTheByteAlone) {
    using brovand_api_types::PicArchitecture;
    using brovand_api_types::PicWireForm;
    struct Case {
        std::uint8_t byte;
        const char* text;
        bool refused;
    };
    // Refusal keys on 0x86 even for a variant that is not in the table
    // and whose own flags say the voltage is trusted.
    const Case cases[] = {{0x00, "0x00", false}, {0x0f, "0x0f", false}, {0x86, "0x86", true}, {0xff, "0xff", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const PicFirmwareVariantRow row = PicFirmwareVariantRow::from_variant(
            {"custom", c.byte, PicArchitecture::Pic16F1704, PicWireForm::Bare, true, true});
        EXPECT_EQ(row.fw_byte, c.text);
        EXPECT_EQ(row.fw_byte_decimal, c.byte);
        EXPECT_EQ(row.voltage_refused_by_default, c.refused);
        EXPECT_TRUE(row.voltage_trusted);
        EXPECT_EQ(row.label, "custom");
    }
}

}  // namespace
