#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "brovand_api_types/board_target.hpp"
#include "brovand_api_types/operating_mode.hpp"

namespace {

using brovand_api_types::OperatingMode;
using brovand_api_types::parse_operating_mode;

TEST(OperatingMode, ParsesCaseInsensitivelyWithoutTrimmingAndDefaultsToStandard) {
    struct Case {
        std::string text;
        OperatingMode expected;
    };
    const Case cases[] = {
        {"home", OperatingMode::Home},         {"HoMe", OperatingMode::Home},
        {"heater", OperatingMode::Home},       {"HeAtEr", OperatingMode::Home},
        {"hacker", OperatingMode::Hacker},     {"HACKER", OperatingMode::Hacker},
        {"standard", OperatingMode::Standard}, {"", OperatingMode::Standard},
        {" home", OperatingMode::Standard},    {"home\n", OperatingMode::Standard},
        {"homes", OperatingMode::Standard},    {"hom", OperatingMode::Standard},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_operating_mode(c.text), c.expected);
    }
}

TEST(OperatingMode, DisplaysItsSlugAndRoundTrips) {
    EXPECT_EQ(fmt::format("{}", OperatingMode::Home), "home");
    EXPECT_EQ(fmt::format("{}", OperatingMode::Standard), "standard");
    EXPECT_EQ(fmt::format("{}", OperatingMode::Hacker), "hacker");
    for (OperatingMode m : {OperatingMode::Home, OperatingMode::Standard, OperatingMode::Hacker}) {
        EXPECT_EQ(parse_operating_mode(brovand_api_types::to_string(m)), m);
    }
    // The stored byte values are fixed.
    EXPECT_EQ(static_cast<int>(OperatingMode::Home), 0);
    EXPECT_EQ(static_cast<int>(OperatingMode::Standard), 1);
    EXPECT_EQ(static_cast<int>(OperatingMode::Hacker), 2);
}

TEST(BoardTarget, OnlyAnExactAm1S9MatchAfterTrimAndLowerCase) {
    struct Case {
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {"am1-s9", true},   {"  AM1-S9\n", true}, {"\tAm1-S9 ", true},   {"am1-s9-x", false},
        {"am1 s9", false},  {"am1s9", false},     {"am2-s19", false},    {"", false},
        {"xam1-s9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(brovand_api_types::is_am1_s9_board_target(c.text), c.expected);
    }
}

}  // namespace
