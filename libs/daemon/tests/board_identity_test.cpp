#include <brovand/board/board_identity.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace bi = brovand::board_identity;

TEST(BoardIdentity, NormalizesModelKeys) {
    EXPECT_EQ(bi::normalize_model_key("  Antminer S17+ \n"), "antminers17+");
    EXPECT_EQ(bi::normalize_model_key("AM2-S19JPro-Zynq"), "am2s19jprozynq");
    EXPECT_EQ(bi::normalize_model_key("s19\xC3\xA9xp"), "s19xp");  // non-ASCII letters are dropped
    EXPECT_EQ(bi::normalize_model_key(" -/. "), "");
}

TEST(BoardIdentity, DisplayNamesOnlyForUnpromotedModels) {
    struct Case {
        std::string model;
        std::optional<std::string_view> name;
    };
    const Case cases[] = {
        {"s15", "Antminer S15"},
        {"Antminer T15", "Antminer T15"},
        {" Antminer S17 Pro ", "Antminer S17 / S17 Pro"},
        {"s17", "Antminer S17 / S17 Pro"},
        {"S17+", "Antminer S17+"},
        {"antminer-s17-plus", "Antminer S17+"},
        {"s17e", "Antminer S17e"},
        {"antminers17e", "Antminer S17e"},
        {"T17", "Antminer T17"},
        {"antminert17plus", "Antminer T17+"},
        {"t17+", "Antminer T17+"},
        {"T17e", "Antminer T17e"},
        {"antminer t19", "Antminer T19"},
        {"S19 XP", "Antminer S19 XP"},
        {"antminers19xp", "Antminer S19 XP"},
        // Promoted, unknown or prefix-only texts.
        {"s19jpro", std::nullopt},
        {"S9", std::nullopt},
        {"s17pro2", std::nullopt},
        {"antminer", std::nullopt},
        {"", std::nullopt},
        {"+++", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(bi::display_name_for_model(c.model), c.name);
    }
}

TEST(BoardIdentity, BoardTargetDisplayNamesOnlyForInDevelopmentTargets) {
    struct Case {
        const char* target;
        std::optional<std::string_view> name;
    };
    const Case cases[] = {
        {"am1-s15", "Antminer S15"},
        {"am1-t15", "Antminer T15"},
        {"am1-s17", "Antminer S17 / S17 Pro"},
        {"am2-s17pro\n", "Antminer S17 / S17 Pro"},
        {"AM2-S17-PLUS", "Antminer S17+"},
        {"am2-t17", "Antminer T17"},
        {"x17-t17", "Antminer T17"},
        {"am2-t17plus", "Antminer T17+"},
        {"x17-s17e-dspic-planned", "Antminer S17e"},
        {"x17-t17e-pic16-planned", "Antminer T17e"},
        {"am3-t19", "Antminer T19"},
        {"cv183x-t19", "Antminer T19"},
        {"amlogic-xp-s19", "Antminer S19 XP"},
        {"cv1835-s19xp", "Antminer S19 XP"},
        {"am2-s19jpro", std::nullopt},
        {"am3-bb-s19jpro", std::nullopt},
        {"am2-s17pro-x", std::nullopt},
        {"s17", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(bi::display_name_for_board_target(c.target), c.name);
    }
}

TEST(BoardIdentity, BoardTargetChipLabels) {
    struct Case {
        const char* target;
        std::optional<std::string_view> label;
    };
    const Case cases[] = {
        {"am1-s9", "BM1387"},
        {"AM1-T15", "BM1391"},
        {"t15", "BM1391"},
        {"am2-s17pro", "BM1397"},
        {"x17-t17e-pic16-planned", "BM1397"},
        {"am2-t17plus", "BM1396"},
        {"am2-s19pro", "BM1398"},
        {"cv183x-t19", "BM1398"},
        {"am2-s19jpro-zynq", "BM1362"},
        {"am2-xil25", "BM1362"},
        {"am3-bb-s19jpro", "BM1362"},
        {"am3-s19jpro-aml", "BM1362"},
        {"am3-s19k", "BM1366"},
        {"cv183x-s19xp", "BM1366"},
        {"am3-t21", "BM1368"},
        {"am3-s21xp", "BM1370"},
        // Display-name targets without a chip label, and near misses.
        {"am1-s17", std::nullopt},
        {"x17-t17", std::nullopt},
        {"am3-t19", std::nullopt},
        {"amlogic-xp-s19", std::nullopt},
        {"am3-aml-s19k", std::nullopt},
        {"s9", std::nullopt},
        {"--", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto label = bi::chip_label_for_board_target(c.target);
        EXPECT_EQ(label, c.label);
        if (label) {
            EXPECT_EQ(label->size(), 6U);
        }
    }
}

TEST(BoardIdentity, ModelChipTable) {
    using bi::PicType;
    using Addrs = std::optional<std::vector<std::uint8_t>>;
    const Addrs none;
    const Addrs empty = std::vector<std::uint8_t>{};
    const Addrs pic16 = std::vector<std::uint8_t>{0x50, 0x51, 0x52};
    const Addrs dspic = std::vector<std::uint8_t>{0x20, 0x21, 0x22};
    struct Case {
        const char* model;
        std::optional<std::uint16_t> chip_id;
        std::string_view model_key;
        std::string_view chip_key;
        std::string_view chip_label;
        bool exact;
        std::uint8_t chips;
        std::optional<PicType> pic;
        Addrs addrs;
    };
    const Case cases[] = {
        {"S9", 0x1387, "s9", "bm1387", "BM1387", true, 63, std::nullopt, none},
        {"S9+", 0x1387, "s9+", "bm1387", "BM1387P", true, 84, std::nullopt, none},
        {"s9 plus", 0x1387, "s9+", "bm1387", "BM1387P", true, 84, std::nullopt, none},
        {"T9", 0x1387, "t9", "bm1387", "BM1387", true, 57, std::nullopt, none},
        {"t9plus", 0x1387, "t9+", "bm1387", "BM1387", true, 18, std::nullopt, none},
        {"T15", std::nullopt, "s15", "bm1391", "BM1391", false, 0, std::nullopt, none},
        {"S17 Pro", 0x1397, "s17", "bm1397", "BM1397", true, 48, PicType::DsPic33EP, none},
        {"S17+", 0x1396, "s17+", "bm1396", "BM1396", true, 65, PicType::Pic16F1704, pic16},
        {"T17", 0x1397, "t17", "bm1397", "BM1397", true, 30, PicType::Pic16F1704, pic16},
        {"T17 plus", 0x1396, "t17+", "bm1396", "BM1396", true, 44, PicType::Pic16F1704, pic16},
        {"S17e", std::nullopt, "s17e", "bm1397", "BM1397", false, 0, PicType::DsPic33EP, none},
        {"T17e", std::nullopt, "t17e", "bm1397", "BM1397", false, 0, PicType::Pic16F1704, pic16},
        {"S19", 0x1398, "s19", "bm1398", "BM1398", true, 76, std::nullopt, none},
        {"S19 Pro", 0x1398, "s19pro", "bm1398", "BM1398", true, 114, std::nullopt, none},
        {"S19j", 0x1398, "s19j", "bm1398", "BM1398", false, 0, std::nullopt, none},
        {"T19", 0x1398, "t19", "bm1398", "BM1398", false, 0, std::nullopt, none},
        {"S19j Pro", 0x1362, "s19jpro", "bm1362", "BM1362", true, 126, std::nullopt, none},
        {"S19 j Pro", 0x1362, "s19jpro", "bm1362", "BM1362", true, 126, std::nullopt, none},
        {"S19j Pro+", 0x1362, "s19jpro", "bm1362", "BM1362", true, 126, std::nullopt, none},
        {"s19jproplus", 0x1362, "s19jpro", "bm1362", "BM1362", true, 126, std::nullopt, none},
        {"S19j Pro AM2", 0x1362, "s19jproam2", "bm1362", "BM1362", true, 126, PicType::DsPic33EP, dspic},
        {"S19k Pro", 0x1366, "s19k", "bm1366", "BM1366", true, 77, PicType::NoPic, empty},
        {"S19 XP", 0x1366, "s19xp", "bm1366", "BM1366", true, 110, PicType::NoPic, empty},
        {"S21", 0x1368, "s21", "bm1368", "BM1368", true, 108, PicType::NoPic, empty},
        {"T21", 0x1368, "t21", "bm1368", "BM1368", true, 108, PicType::NoPic, empty},
        {"S21+", 0x1370, "s21pro", "bm1370", "BM1370", true, 65, PicType::NoPic, empty},
        {"S21 Pro", 0x1370, "s21pro", "bm1370", "BM1370", true, 65, PicType::NoPic, empty},
        {"S21 XP", 0x1370, "s21xp", "bm1370", "BM1370", true, 230, PicType::NoPic, empty},
        {"T23", std::nullopt, "s23", "bm13xx-next", "BM13??", false, 0, std::nullopt, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const auto info = bi::chip_label_for_model(c.model);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->chip_id, c.chip_id);
        EXPECT_EQ(info->model_key, c.model_key);
        EXPECT_EQ(info->chip_key, c.chip_key);
        EXPECT_EQ(info->chip_label, c.chip_label);
        EXPECT_EQ(info->exact, c.exact);
        if (c.exact) {
            EXPECT_EQ(info->chips_per_chain, c.chips);
        }
        EXPECT_EQ(info->pic_type, c.pic);
        EXPECT_EQ(info->pic_addresses, c.addrs);
    }
    for (const char* unknown : {"antminer s17", "antminers19xp", "s19jpro2", "bm1362", "", "+ -"}) {
        EXPECT_EQ(bi::chip_label_for_model(unknown), std::nullopt) << unknown;
    }
}

TEST(BoardIdentity, X17Variants) {
    struct Case {
        const char* model;
        std::optional<bi::X17Variant> variant;
    };
    const Case cases[] = {
        {"S17", bi::X17Variant::S17},        {"t17", bi::X17Variant::T17},
        {"S17+", bi::X17Variant::S17Plus},   {"s17 plus", bi::X17Variant::S17Plus},
        {"T17+", bi::X17Variant::T17Plus},   {"t17plus", bi::X17Variant::T17Plus},
        {"S17e", bi::X17Variant::S17e},      {"T17e", bi::X17Variant::T17e},
        {"S17 Pro", std::nullopt},           {"antminer s17", std::nullopt},
        {"s19", std::nullopt},               {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(bi::x17_variant_for_model(c.model), c.variant);
    }
}

}  // namespace
