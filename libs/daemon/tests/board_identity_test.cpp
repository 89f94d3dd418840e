#include <brovand/board_identity.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
