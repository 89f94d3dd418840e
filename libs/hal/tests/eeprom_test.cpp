#include <brovand_hal/eeprom.hpp>

#include <gtest/gtest.h>

namespace {

namespace ee = brovand_hal::eeprom;
using Sku = ee::HashboardSku;

TEST(HashboardIdentity, DebugForms) {
    struct Case {
        std::string rendered;
        const char* expected;
    };
    const Case cases[] = {
        {ee::debug(ee::EepromClassification{ee::Classified{2, {0x05, 0x11}, Sku(Sku::Kind::Bhb42601)}}),
         "Classified { chain_id: 2, preamble: [5, 17], sku: Bhb42601 }"},
        {ee::debug(ee::EepromClassification{ee::MalformedPreamble{0, {0xFF, 0x00}}}),
         "MalformedPreamble { chain_id: 0, preamble: [255, 0] }"},
        {ee::debug(ee::EepromClassification{ee::Unpopulated{1}}), "Unpopulated { chain_id: 1 }"},
        {ee::debug(ee::EepromClassification{ee::Timeout{3}}), "Timeout { chain_id: 3 }"},
        {ee::debug(ee::EepromClassification{ee::ReadError{7}}), "ReadError { chain_id: 7 }"},
        {ee::debug(Sku::bhb_s9(6)), "BhbS9 { chain_index: 6 }"},
        {ee::debug(Sku(Sku::Kind::Bhb56902)), "Bhb56902"},
        {ee::debug(Sku(Sku::Kind::BhbT15)), "BhbT15"},
        {ee::debug(ee::SkuBinding{1, Sku(Sku::Kind::Bhb42841)}), "SkuBinding { chain_id: 1, sku: Bhb42841 }"},
        {ee::debug(ee::SkuBinding{8, Sku::bhb_s9(8)}), "SkuBinding { chain_id: 8, sku: BhbS9 { chain_index: 8 } }"},
        {ee::debug(ee::FpgaChainLayout::Am1S9), "Am1S9"},
        {ee::debug(ee::FpgaChainLayout::Am2Uio16), "Am2Uio16"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rendered, c.expected);
}

TEST(HashboardIdentity, OnlyBhbS9CarriesAChainIndex) {
    EXPECT_EQ(Sku::bhb_s9(2).chain_index(), 2);
    EXPECT_EQ(Sku(Sku::Kind::BhbS11).chain_index(), std::nullopt);
    EXPECT_NE(Sku::bhb_s9(1), Sku::bhb_s9(2));
    EXPECT_EQ(Sku::bhb_s9(1), Sku::bhb_s9(1));
}

}  // namespace
