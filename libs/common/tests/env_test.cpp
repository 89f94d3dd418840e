#include <brovand_common/env.hpp>
#include <brovand_common/sim/env_override.hpp>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace env = brovand_common::env;
using brovand_common::sim::EnvOverride;

namespace {

TEST(Env, ValueThatIsNotUtf8IsAbsent) {
    struct Case {
        const char* name;
        std::string value;
        bool present;
    };
    const Case cases[] = {
        {"ascii", "brovand=debug", true},
        {"empty", "", true},
        {"two and four byte forms", "caf\xC3\xA9 \xF0\x9F\x94\xA5", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"stray byte", "on\xFF", false},
        {"overlong slash", "\xC0\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"cut short", "\xE2\x82", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvOverride o("BROVAND_TEST_SWITCH", c.value);
        EXPECT_EQ(env::var("BROVAND_TEST_SWITCH").has_value(), c.present);
        // The raw bytes stay reachable for code that wants them.
        EXPECT_EQ(env::var_bytes("BROVAND_TEST_SWITCH"), c.value);
    }
}

TEST(Env, OverridesWinOverTheProcessEnvironmentAndRestore) {
    // PATH is set in every environment the tests run in.
    const char* real = std::getenv("PATH");
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(env::var("PATH"), std::string(real));
    {
        auto hidden = EnvOverride::unset("PATH");
        EXPECT_EQ(env::var("PATH"), std::nullopt);
        {
            EnvOverride inner("PATH", "/x");
            EXPECT_EQ(env::var("PATH"), "/x");
        }
        // The inner scope restores the outer override, not the real value.
        EXPECT_EQ(env::var("PATH"), std::nullopt);
    }
    EXPECT_EQ(env::var("PATH"), std::string(real));

    env::set_override("BROVAND_TEST_RUNTIME_SWITCH", "1");
    EXPECT_EQ(env::var("BROVAND_TEST_RUNTIME_SWITCH"), "1");
    env::clear_override("BROVAND_TEST_RUNTIME_SWITCH");
    EXPECT_EQ(env::var("BROVAND_TEST_RUNTIME_SWITCH"), std::nullopt);
}

}  // namespace
