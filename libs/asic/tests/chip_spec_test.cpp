#include <brovand_asic/drivers/chip_spec.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using brovand_asic::PicType;
using brovand_asic::drivers::chip_spec_for;

std::vector<std::uint8_t> bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(ChipCatalogue, RowsByChipId) {
    struct Case {
        std::uint16_t id;
        const char* model;
        std::uint8_t chips_per_chain;
        std::uint8_t chain_count;
        PicType pic;
        std::vector<std::uint8_t> chain_ids;
        std::vector<std::uint8_t> pic_addrs;
        std::uint32_t core_count;
        std::uint16_t default_voltage_mv;
    };
    const Case cases[] = {
        {0x1387, "Antminer S9", 63, 3, PicType::Pic16F1704, {6, 7, 8}, {0x55, 0x56, 0x57}, 114, 8600},
        {0x1397, "Antminer S17", 48, 3, PicType::DsPic33EP, {1, 2, 3}, {0x20, 0x21, 0x22}, 672, 12000},
        {0x1398, "Antminer S19 Pro", 114, 3, PicType::DsPic33EP, {1, 2, 3}, {0x20, 0x21, 0x22}, 672, 13800},
        {0x1362, "Antminer S19j Pro", 126, 3, PicType::DsPic33EP, {1, 2, 3}, {0x20, 0x21, 0x22}, 4, 13700},
        {0x1366, "Antminer S19 XP", 110, 3, PicType::NoPic, {1, 2, 3}, {}, 894, 12800},
        {0x1368, "Antminer S21", 108, 3, PicType::NoPic, {1, 2, 3}, {}, 1280, 12000},
        {0x1370, "Antminer S21 Pro", 65, 3, PicType::NoPic, {1, 2, 3}, {}, 1280, 12000},
        {0x1373, "Antminer S23", 90, 3, PicType::NoPic, {1, 2, 3}, {}, 128, 12000},
        {0x1489, "Antminer L9", 120, 4, PicType::NoPic, {1, 2, 3, 4}, {}, 12, 13000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const auto* spec = chip_spec_for(c.id);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->chip_id, c.id);
        EXPECT_EQ(spec->model, c.model);
        EXPECT_EQ(spec->chips_per_chain, c.chips_per_chain);
        EXPECT_EQ(spec->chain_count, c.chain_count);
        EXPECT_EQ(spec->chain_ids.size(), c.chain_count);
        EXPECT_EQ(spec->pic_type, c.pic);
        EXPECT_EQ(bytes(spec->chain_ids), c.chain_ids);
        EXPECT_EQ(bytes(spec->pic_addrs), c.pic_addrs);
        EXPECT_EQ(spec->core_count, c.core_count);
        EXPECT_EQ(spec->default_voltage_mv, c.default_voltage_mv);
        EXPECT_EQ(spec->chain_overhead_w, 50.0);
        EXPECT_EQ(spec->base_overhead_w, 20.0);
        EXPECT_GT(spec->max_freq_mhz, spec->default_freq);
    }
}

TEST(ChipCatalogue, Bm1372SharesTheS23RowAndUnknownIdsHaveNone) {
    const auto* bm1372 = chip_spec_for(0x1372);
    ASSERT_NE(bm1372, nullptr);
    EXPECT_EQ(bm1372, chip_spec_for(0x1373));
    EXPECT_EQ(bm1372->chip_id, 0x1373);
    for (std::uint16_t id : {0x1396, 0x1391, 0x0000, 0xFFFF, 0x1386}) {
        EXPECT_EQ(chip_spec_for(id), nullptr) << std::hex << id;
    }
}

TEST(ChipCatalogue, PicTypeTexts) {
    EXPECT_EQ(brovand_asic::to_string(PicType::Pic16F1704), "pic16f1704");
    EXPECT_EQ(brovand_asic::to_string(PicType::DsPic33EP), "dspic33ep");
    EXPECT_EQ(brovand_asic::to_string(PicType::NoPic), "nopic");
    EXPECT_EQ(brovand_asic::debug_name(PicType::DsPic33EP), "DsPic33EP");
}

}  // namespace
