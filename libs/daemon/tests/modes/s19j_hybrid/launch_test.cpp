#include <brovand/modes/s19j_hybrid/launch.hpp>

#include <gtest/gtest.h>

namespace brovand::s19j_hybrid_mining {
namespace {

TEST(HybridLaunchRecord, ChainBaseAndDspicAddressErrors) {
    struct Base {
        std::optional<std::string> text;
        std::optional<std::uint64_t> base;  // none: the error
    };
    const Base bases[] = {{std::nullopt, 0x43C00000}, {"0x43C10000", 0x43C10000}, {"43c10000", 0x43C10000},
                          {"0xZZ", std::nullopt},     {"", std::nullopt},         {"0x", std::nullopt}};
    for (const Base& b : bases) {
        SCOPED_TRACE(b.text.value_or("<absent>"));
        brovand::config::BrovandConfig config;
        config.mining.fpga_chain_base = b.text;
        const auto got = fpga_chain_base(config);
        if (b.base) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *b.base);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), "Invalid fpga_chain_base hex address");
            EXPECT_EQ(got.error().chain().size(), 2U);
        }
    }

    EXPECT_EQ(dspic_address_for_uart("/dev/ttyS1").value(), 0x20);
    EXPECT_EQ(dspic_address_for_uart("/dev/ttyS3").value(), 0x22);
    for (const char* path : {"/dev/ttyS4", "/dev/ttyS1 "}) {
        const auto bad = dspic_address_for_uart(path);
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().message(), std::string("Cannot derive S19j dsPIC address from serial device '") + path + "'");
    }
}

TEST(HybridLaunchRecord, WorkHistoryKeepsTheNewest32PerId) {
    auto table = new_nonce_record_buffers<int>();
    for (std::uint8_t id = 0; id < 128; ++id) EXPECT_EQ(table.len(id), 0U);
    for (int i = 0; i < 32; ++i) EXPECT_FALSE(table.push(5, i).has_value());
    EXPECT_EQ(table.len(5), 32U);
    EXPECT_EQ(table.push(5, 32), 0);
    EXPECT_EQ(table.at(5, 0), 1);
    EXPECT_EQ(table.at(5, 31), 32);
    EXPECT_EQ(table.len(6), 0U);
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
