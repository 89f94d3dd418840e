#include <brovand_asic/drivers/scaffold.hpp>

#include <gtest/gtest.h>

#include <memory>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>

namespace {

namespace fc = brovand_hal::fpga_chain;
using brovand_asic::drivers::AsicDriver;
using brovand_asic::drivers::AsicWork;
using brovand_asic::drivers::PllConfig;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;

std::size_t warns(const CaptureSubscriber& logs) {
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.level == Level::Warn ? 1 : 0;
    return n;
}

TEST(SimScaffold, HardwareOperationsRefuseBeforeAnyRegisterAccess) {
    const brovand_asic::drivers::bm1373::Bm1373Driver bm1373;
    const brovand_asic::drivers::bm1391::Bm1391Driver bm1391;
    const brovand_asic::drivers::bm1489::Bm1489Driver bm1489;
    struct Case {
        const AsicDriver* driver;
        const char* init;
        const char* freq;
        const char* work;
        std::size_t work_warns;
    };
    const Case cases[] = {
        {&bm1373,
         "invalid parameter: BM1373 driver is a pre-hardware scaffold (NerdQAxePlus early bring-up values, needs live "
         "S23 verification). Cannot init.",
         "invalid parameter: BM1373 set_frequency gated until live S23 verification",
         "invalid parameter: BM1373 send_work gated until live S23 verification", 1},
        {&bm1391,
         "invalid parameter: BM1391 driver is a jig-verified scaffold; live bring-up is gated until an operator "
         "validates it on an Antminer S11.",
         "invalid parameter: BM1391 set_frequency gated until live S11 validation",
         "invalid parameter: BM1391 send_work gated until live S11 validation", 0},
        {&bm1489,
         "invalid parameter: BM1489 driver is a pre-hardware scaffold. Cannot init without verified register values. "
         "[GAP — wave-8 live verification needed]",
         "invalid parameter: BM1489 set_frequency not yet implemented [GAP — wave-8]",
         "invalid parameter: BM1489 send_work not yet implemented (Scrypt 76-byte packet). [GAP — wave-8 live "
         "verification needed]",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver->name());
        auto engine = brovand_hal::sim::FpgaChainEngine::create();
        const auto chain = fc::FpgaChain::from_blocks(engine->blocks(), fc::FpgaChainLayout::Am1S9, 1,
                                                      std::make_shared<brovand_hal::sim::FakeHwClock>());
        CaptureSubscriber logs;
        const auto init = c.driver->init_chain(chain, 90, 550);
        ASSERT_FALSE(init.has_value());
        EXPECT_EQ(init.error().to_string(), c.init);
        EXPECT_EQ(warns(logs), 1u);
        logs.clear();
        const auto freq = c.driver->set_frequency(chain, 0x0A, 500);
        ASSERT_FALSE(freq.has_value());
        EXPECT_EQ(freq.error().to_string(), c.freq);
        EXPECT_EQ(warns(logs), 1u);
        logs.clear();
        AsicWork w;
        w.midstates.resize(1);
        const auto work = c.driver->send_work(chain, w);
        ASSERT_FALSE(work.has_value());
        EXPECT_EQ(work.error().to_string(), c.work);
        EXPECT_EQ(warns(logs), c.work_warns);
        EXPECT_TRUE(engine->log().empty());
        const auto cores = c.driver->open_cores(chain);
        ASSERT_TRUE(cores.has_value());
        EXPECT_EQ(*cores, 0u);
        const auto freq_back = c.driver->read_chip_frequency(chain, 0, 500);
        ASSERT_TRUE(freq_back.has_value());
        EXPECT_EQ(*freq_back, std::nullopt);
        EXPECT_EQ(c.driver->read_board_temperature(chain), std::nullopt);
    }
    CaptureSubscriber logs;
    const auto refused = bm1489.set_frequency(
        fc::FpgaChain::from_blocks(brovand_hal::sim::FpgaChainEngine::create()->blocks(), fc::FpgaChainLayout::Am1S9,
                                   1, std::make_shared<brovand_hal::sim::FakeHwClock>()),
        0x0A, 500);
    EXPECT_FALSE(refused.has_value());
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(logs.events()[0].field("chip_addr"), std::optional<std::string>("0x0A"));
}

TEST(Scaffold, DecodeNonce) {
    const brovand_asic::drivers::bm1373::Bm1373Driver bm1373;
    const brovand_asic::drivers::bm1391::Bm1391Driver bm1391;
    const brovand_asic::drivers::bm1489::Bm1489Driver bm1489;
    CaptureSubscriber logs;
    EXPECT_EQ(bm1373.decode_nonce(1, 2).error().to_string(),
              "invalid parameter: BM1373 decode_nonce gated until live S23 verification");
    EXPECT_EQ(bm1391.decode_nonce(1, 2).error().to_string(),
              "invalid parameter: BM1391 decode_nonce gated until live S11 validation");
    EXPECT_EQ(warns(logs), 1u);
    logs.clear();
    const auto d = bm1489.decode_nonce(0xCAFEBABE, 0x01FEDC42);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, (brovand_asic::drivers::DecodedNonce{0xCAFEBABE, 0xFEDC, 0xFF, 0x42, 0}));
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("raw0"), std::optional<std::string>("0xCAFEBABE"));
    EXPECT_EQ(events[0].field("raw1"), std::optional<std::string>("0x01FEDC42"));
}

TEST(Scaffold, ConstantsDivisorsAndPll) {
    const brovand_asic::drivers::bm1373::Bm1373Driver bm1373;
    const brovand_asic::drivers::bm1391::Bm1391Driver bm1391;
    const brovand_asic::drivers::bm1489::Bm1489Driver bm1489;
    EXPECT_EQ(bm1373.fpga_ctrl_value(), 12u);
    EXPECT_EQ(bm1391.fpga_ctrl_value(), 12u);
    EXPECT_EQ(bm1489.fpga_ctrl_value(), 24u);
    EXPECT_EQ(bm1373.job_interval_ms(0), 500u);
    EXPECT_EQ(bm1373.job_interval_ms(90), 5u);
    EXPECT_EQ(bm1391.job_interval_ms(3), 1000u);
    EXPECT_EQ(bm1489.job_interval_ms(3), 10u);
    EXPECT_EQ(bm1373.ticket_mask(0), 0u);
    EXPECT_EQ(bm1489.ticket_mask(120), 119u);
    // Baud 0 counts as 1; a quotient of 0 gives 0 rather than wrapping.
    for (const AsicDriver* d : {static_cast<const AsicDriver*>(&bm1373), static_cast<const AsicDriver*>(&bm1391),
                                static_cast<const AsicDriver*>(&bm1489)}) {
        SCOPED_TRACE(d->name());
        EXPECT_EQ(d->fpga_baud_divisor(0, 200000000), 12499999u);
        EXPECT_EQ(d->fpga_baud_divisor(115200, 1000000), 0u);
        EXPECT_EQ(d->fpga_baud_divisor(1000000, 200000000), 11u);
        EXPECT_EQ(d->fpga_baud_divisor(0x10000000, 200000000), 12499999u);
    }

    EXPECT_EQ(bm1373.pll_config(500), (PllConfig{160u << 16, 160, 1, 1, 1}));
    EXPECT_EQ(bm1373.pll_config(7000).fbdiv, 250);
    EXPECT_EQ(bm1391.pll_config(500), (PllConfig{0xC0000111u | 40u << 16, 40, 1, 1, 1}));
    EXPECT_EQ(bm1391.pll_config(7000).fbdiv, 240);

    CaptureSubscriber logs;
    EXPECT_EQ(bm1489.pll_config(500), (PllConfig{0x40000000u | 80u << 16 | 1u << 8 | 2u << 4 | 2u, 80, 1, 2, 2}));
    EXPECT_EQ(bm1489.pll_config(10), (PllConfig{0x40000000u | 60u << 16 | 1u << 8 | 6u << 4 | 5u, 60, 1, 6, 5}));
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].field("target"), std::optional<std::string>("500"));
    EXPECT_EQ(events[0].field("actual"), std::optional<std::string>("500.0"));
    EXPECT_EQ(events[1].field("target"), std::optional<std::string>("10"));
    EXPECT_EQ(events[1].field("actual"), std::optional<std::string>("50.0"));
    EXPECT_NE(events[1].message.find("requested 10 MHz, closest achievable is 50 MHz"), std::string::npos);
}

}  // namespace
