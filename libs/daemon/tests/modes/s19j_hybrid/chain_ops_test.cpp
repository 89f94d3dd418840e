#include <brovand/modes/s19j_hybrid/chain_ops.hpp>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;

TEST(HybridChainOps, JigReclockDividers) {
    // Divider field: bits 8..15 of register 0x28.
    const auto field = [](std::uint32_t reg28) { return (reg28 >> 8) & 0xFF; };
    EXPECT_EQ(field(jig_reclock_words(0, 0, 3'125'000).reg28), 15U);
    EXPECT_TRUE(jig_reclock_words(0, 0, 3'125'000).reg60.has_value());
    EXPECT_EQ(field(jig_reclock_words(0, 0, 115'200).reg28), 26U);
    EXPECT_FALSE(jig_reclock_words(0, 0, 3'000'000).reg60.has_value());
    EXPECT_TRUE(jig_reclock_words(0, 0, 3'000'001).reg60.has_value());
    EXPECT_EQ(jig_reclock_words(0xFFFFFFFF, 0, 3'125'000).reg60, (0xFFFFFFFFU & 0x8000C088U) | 0x50600111U);
    // Eight times this baud is 2^32: in 32 bits it wraps to 0 and divides
    // by zero; the divider is the floor of 1.
    const auto huge = jig_reclock_words(0, 0, 536'870'912);
    EXPECT_EQ(field(huge.reg28), 0U);
    EXPECT_EQ(huge.reg28 & 0x84500000U, 0x84500000U);
}

TEST(HybridChainOps, EnvironmentReaders) {
    constexpr const char* NAME = "BROVA_AM2_FAST_UART_VALUE";
    struct Case {
        std::optional<std::string> value;
        std::uint32_t result;
        bool warned;
    };
    const Case cases[] = {{"0x3011", 12305, false}, {" 12305 ", 12305, false}, {"+12305", 12305, false},
                          {"0x", 7, true},          {"12abc", 7, true},        {"5000000000", 7, true},
                          {"-1", 7, true},          {std::nullopt, 7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        const EnvOverride env = c.value ? EnvOverride(NAME, *c.value) : EnvOverride::unset(NAME);
        CaptureSubscriber logs;
        EXPECT_EQ(read_env_u32_with_default(NAME, 7), c.result);
        EXPECT_EQ(logs.contains("Invalid AM2 numeric env override; using default"), c.warned);
    }

    struct Settle {
        std::optional<std::string> value;
        std::uint64_t ms;
    };
    for (const Settle& s : {Settle{std::nullopt, 1000}, Settle{"50", 100}, Settle{"10000", 3000}, Settle{"250", 250}}) {
        SCOPED_TRACE(s.value.value_or("<unset>"));
        const EnvOverride env = s.value ? EnvOverride("BROVA_AM2_FASTUART_SETTLE_MS", *s.value)
                                        : EnvOverride::unset("BROVA_AM2_FASTUART_SETTLE_MS");
        CaptureSubscriber logs;
        EXPECT_EQ(fast_uart_settle_ms(), s.ms);
        EXPECT_TRUE(logs.contains("BM1362 post-fast-baud-switch host settle delay resolved"));
    }

    {
        const EnvOverride empty("BROVA_AM2_DUAL_CHAIN_SECOND_UART", "");
        EXPECT_EQ(second_chain_uart_path(), "/dev/ttyS3");
    }
    const EnvOverride set("BROVA_AM2_DUAL_CHAIN_SECOND_UART", "/dev/ttyS2");
    EXPECT_EQ(second_chain_uart_path(), "/dev/ttyS2");
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
