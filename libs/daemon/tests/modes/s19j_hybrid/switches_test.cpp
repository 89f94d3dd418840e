#include <brovand/modes/s19j_hybrid/switches.hpp>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;

constexpr const char* SWITCH = "BROVA_AM2_TEST_SWITCH";

TEST(HybridSwitches, FlagAndNumericRules) {
    struct Flag {
        std::optional<std::string> value;
        bool on;
    };
    const Flag flags[] = {{"1", true},   {"on", true},   {"ON", true},    {"yes", true},   {"YES", true},
                          {"true", true}, {"TRUE", true}, {"On", false},   {"True", false}, {" 1", false},
                          {"1\n", false}, {"0", false},   {"", false},     {std::nullopt, false}};
    for (const Flag& f : flags) {
        SCOPED_TRACE(f.value.value_or("<unset>"));
        const EnvOverride env = f.value ? EnvOverride(SWITCH, *f.value) : EnvOverride::unset(SWITCH);
        EXPECT_EQ(env_flag(SWITCH), f.on);
    }

    struct Number {
        std::optional<std::string> value;
        std::uint64_t result;
        bool warned;
    };
    const Number numbers[] = {{" 250 ", 250, false},  {"+7", 7, false},   {"-1", 9, true},
                              {"0x10", 9, true},      {"1_000", 9, true}, {"", 9, true},
                              {"18446744073709551616", 9, true},          {std::nullopt, 9, false}};
    for (const Number& n : numbers) {
        SCOPED_TRACE(n.value.value_or("<unset>"));
        const EnvOverride env = n.value ? EnvOverride(SWITCH, *n.value) : EnvOverride::unset(SWITCH);
        CaptureSubscriber logs;
        EXPECT_EQ(env_u64_or_default(SWITCH, 9), n.result);
        const auto warn = logs.with_message("Invalid AM2 numeric env override; using default");
        ASSERT_EQ(warn.size(), n.warned ? 1U : 0U);
        if (n.warned) {
            EXPECT_EQ(warn[0].field("env"), SWITCH);
        }
    }

    const EnvOverride kernel("BROVA_PREFER_KERNEL_UART", "0");
    EXPECT_TRUE(prefer_kernel_uart_enabled());
    const EnvOverride unset = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    EXPECT_FALSE(prefer_kernel_uart_enabled());
    prefer_kernel_uart();
    EXPECT_TRUE(prefer_kernel_uart_enabled());
}

TEST(HybridSwitches, FingerprintChipMarkerAndOtherMiner) {
    const EnvOverride override_off = EnvOverride::unset("BROVA_AM2_XIL25_FINGERPRINT_OVERRIDE");
    struct Case {
        const char* name;
        std::optional<std::string> platform;
        std::optional<std::string> fallback;
        std::string board;
        std::optional<std::string> variant;
        bool matches;
    };
    const Case cases[] = {
        {"xil-25 target, no variant", "zynq-bm3-am2\n", std::nullopt, "am2-xil-25", std::nullopt, true},
        {"Kovu any case with a line feed", "zynq-bm3-am2", std::nullopt, "x-xil-25", "kovu\n", true},
        {"KOVU", "zynq-bm3-am2", std::nullopt, "xil-25", "KOVU", true},
        {"empty variant", "zynq-bm3-am2", std::nullopt, "xil-25", "", true},
        {"apw12 variant", "zynq-bm3-am2", std::nullopt, "xil-25", "apw12", false},
        {"short target", "zynq-bm3-am2", std::nullopt, "xil-2", std::nullopt, false},
        {"am2-s19j without the override", "zynq-bm3-am2", std::nullopt, "am2-s19j", std::nullopt, false},
        {"fallback platform file", std::nullopt, "zynq-bm3-am2", "xil-25", std::nullopt, true},
        {"empty platform file: no fallback", "", "zynq-bm3-am2", "xil-25", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot temp;
        if (c.platform) temp.write("/etc/brovaos/platform", *c.platform);
        if (c.fallback) temp.write("/etc/rur_platform", *c.fallback);
        temp.write("/etc/brovaos/board_target", c.board);
        if (c.variant) temp.write("/etc/brovaos/psu_hardware_variant", *c.variant);
        EXPECT_EQ(matches_xil25_kovu_fingerprint(temp.root()), c.matches);
    }
    {
        TempRoot temp;
        temp.write("/etc/brovaos/platform", "zynq-bm3-am2");
        temp.write("/etc/brovaos/board_target", "am2-s19j");
        const EnvOverride on("BROVA_AM2_XIL25_FINGERPRINT_OVERRIDE", "1");
        EXPECT_TRUE(matches_xil25_kovu_fingerprint(temp.root()));
    }

    TempRoot temp;
    EXPECT_EQ(read_chip_type_marker(temp.root()), std::nullopt);
    temp.write("/etc/brovaos/serial_chip_type", "  \n");
    temp.write("/etc/brovaos/chip_type", " BM1362\n");
    EXPECT_EQ(read_chip_type_marker(temp.root()), "BM1362");

    EXPECT_FALSE(bosminer_running(temp.root()));
    temp.write("/proc/12/comm", "bosminer2\n");
    temp.write("/proc/self/comm", "bosminer\n");
    EXPECT_FALSE(bosminer_running(temp.root()));
    temp.write("/proc/340/comm", "bosminer\n");
    EXPECT_TRUE(bosminer_running(temp.root()));
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
