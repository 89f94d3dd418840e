#include <brovand_asic/drivers/driver.hpp>
#include <brovand_asic/drivers/registry.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_asic/pic/pic.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/sim/i2c_target.hpp>

#include "controller_board.hpp"
#include "driver_rig.hpp"
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>

namespace {

using namespace std::chrono_literals;
using brovand_asic::drivers::AsicDriver;
using brovand_asic::drivers::DecodedNonce;
using brovand_asic::drivers::DriverRegistry;
using brovand_hal::fpga_chain::FpgaChain;
using brovand_hal::sim::FakeHwClock;
using brovand_hal::sim::FpgaChainEngine;

std::shared_ptr<const AsicDriver> driver(std::uint16_t id) {
    static const DriverRegistry registry = DriverRegistry::with_production_drivers();
    return registry.get(id);
}

TEST(DriverConstants, ProductionFamilies) {
    const brovand_asic::test::DriverConstants cases[] = {
        {0x1387, "BM1387", 114, 9, 115200, 6000000, 12},   {0x1397, "BM1397", 672, 9, 115740, 3125000, 28},
        {0x1398, "BM1398", 672, 9, 115740, 3125000, 28},   {0x1362, "BM1362", 4, 11, 115200, 3125000, 28},
        {0x1366, "BM1366", 894, 11, 115200, 1000000, 28},  {0x1368, "BM1368", 1280, 11, 115200, 3000000, 24},
        {0x1370, "BM1370", 1280, 11, 115200, 1000000, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = driver(c.chip_id);
        ASSERT_NE(d, nullptr);
        brovand_asic::test::expect_driver_constants(*d, c);
    }
}

TEST(DriverConstants, JobIntervalAndTicketMask) {
    struct Case {
        std::uint16_t id;
        std::uint8_t chips;
        std::uint32_t interval;
    };
    const Case cases[] = {
        {0x1366, 0, 100}, {0x1366, 110, 18}, {0x1368, 0, 500}, {0x1368, 1, 500}, {0x1370, 65, 7},
        {0x1362, 126, 1}, {0x1387, 0, 1},    {0x1397, 48, 1},  {0x1398, 114, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(c.id)->job_interval_ms(c.chips), c.interval)
            << std::hex << c.id << std::dec << " n=" << +c.chips;
    }
    EXPECT_EQ(driver(0x1387)->ticket_mask(256), 0x000000FFu);
    EXPECT_EQ(driver(0x1387)->ticket_mask(64), 0x000000FCu);
    EXPECT_EQ(driver(0x1387)->ticket_mask(0), 0u);
    EXPECT_EQ(driver(0x1387)->ticket_mask(0x10001), 0x00800000u);
    EXPECT_EQ(driver(0x1362)->ticket_mask(256), 0xFFu);
    EXPECT_EQ(driver(0x1368)->ticket_mask(0), 0u);
}

TEST(DriverConstants, BaudDivisorNeverDividesByZero) {
    struct Case {
        std::uint16_t id;
        std::uint32_t baud, clock, divisor;
    };
    const Case cases[] = {
        {0x1362, 3125000, 200000000, 3},
        {0x1366, 1000000, 200000000, 0x0B},
        {0x1387, 115200, 25000000, 12},
        {0x1362, 0, 200000000, 12499999},
        {0x1362, 1, 200000000, 12499999},
        {0x1398, 0, 200000000, 12499999},
        // 16 x 0x10000000 wraps to 0: counted as baud 1 too.
        {0x1368, 0x10000000, 200000000, 12499999},
        {0x1397, 115200, 1000000, 0xFFFFFFFF},
        {0x1370, 115200, 1000000, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.id << std::dec << " baud " << c.baud);
        EXPECT_EQ(driver(c.id)->fpga_baud_divisor(c.baud, c.clock), c.divisor);
    }
}

TEST(DecodeNonce, FamilySplits) {
    struct Case {
        std::uint16_t id;
        std::uint32_t w0, w1;
        DecodedNonce expected;
    };
    const Case cases[] = {
        {0x1362, 0xFFFFFFFF, 0x00ABCD12, {0xFFFFFFFF, 0x2AF3, 0x7F, 0x12, 1}},
        {0x1362, 0x00080000, 0x00000400, {0x00080000, 1, 2, 0, 0}},
        {0x1397, 0xFFFFFFFF, 0x00ABCD12, {0xFFFFFFFF, 0x2AF3, 0xFF, 0x12, 1}},
        {0x1366, 0x00060000, 0x00000B34, {0x00060000, 2, 3, 0x34, 3}},
        {0x1387, 0x000000FF, 0x3F00FE01, {0x000000FF, 0x003F, 0x3F, 0x01, 2}},
        {0x1398, 0x00020000, 0x00000D77, {0x00020000, 3, 1, 0x77, 1}},
        {0x1368, 0x01FE0000, 0xFFFEDC05, {0x01FE0000, 0xFEDC, 0xFF, 0x05, 0}},
        {0x1370, 0x00020000, 0x00123400, {0x00020000, 0x1234, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.id << " " << c.w0 << " " << c.w1);
        const auto d = driver(c.id)->decode_nonce(c.w0, c.w1);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(*d, c.expected);
    }
}

TEST(Pic16VoltageCode, ConversionAndSaturation) {
    struct Case {
        std::uint16_t mv;
        std::uint8_t code;
    };
    const Case cases[] = {{8600, 143}, {9500, 0}, {12000, 0}, {65535, 0}, {0, 255}, {8000, 245}, {9000, 75}};
    for (const Case& c : cases) {
        EXPECT_EQ(brovand_asic::drivers::pic16_voltage_code(c.mv), c.code) << c.mv;
    }
}

struct ChainFixture {
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<FpgaChainEngine> engine = FpgaChainEngine::create();
    FpgaChain chain =
        FpgaChain::from_blocks(engine->blocks(), brovand_hal::fpga_chain::FpgaChainLayout::Am2Uio16, 2, clock);
};

TEST(SimReadPll0, DrainsStaleRepliesThenReadsTheChip) {
    ChainFixture f;
    f.engine->push_cmd_response(0x11111111, 0x22222222);
    f.engine->push_cmd_response(0x33333333, 0x44444444);
    struct Responder final : brovand_hal::sim::CommandResponder {
        std::vector<std::array<std::uint32_t, 2>> on_command(const brovand_hal::sim::ChipCommand& c) override {
            seen.push_back(c);
            return {{brovand_hal::fpga_chain::value_word(0x50C80141), 0x00000000}};
        }
        std::vector<brovand_hal::sim::ChipCommand> seen;
    };
    auto responder = std::make_shared<Responder>();
    f.engine->set_responder(responder);
    const auto v = brovand_asic::drivers::read_pll0_register(f.chain, 0x04);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, std::optional<std::uint32_t>(0x50C80141));
    ASSERT_EQ(responder->seen.size(), 1u);
    EXPECT_EQ(responder->seen[0].command, 0x42);
    EXPECT_EQ(responder->seen[0].length, 0x05);
    EXPECT_EQ(responder->seen[0].chip, 0x04);
    EXPECT_EQ(responder->seen[0].reg, 0x08);
    EXPECT_EQ(f.clock->sleeps(), (std::vector<FakeHwClock::Duration>{20ms}));
}

TEST(SimReadPll0, SilentChipGivesNone) {
    ChainFixture f;
    const auto v = brovand_asic::drivers::read_pll0_register(f.chain, 0);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, std::nullopt);
}

TEST(SimReadPll0, WedgedReplyFifoEndsTheDrainWithOneWarning) {
    ChainFixture f;
    f.engine->set_never_empty(true);
    brovand_common::sim::CaptureSubscriber logs;
    const auto v = brovand_asic::drivers::read_pll0_register(f.chain, 0);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, std::nullopt);
    EXPECT_TRUE(f.engine->commands().empty()) << "no read command after a failed drain";
    std::size_t warns = 0;
    for (const auto& e : logs.events()) {
        if (e.level == brovand_common::log::Level::Warn) {
            ++warns;
            EXPECT_EQ(e.field("chain_id"), std::optional<std::string>("2"));
        }
    }
    EXPECT_EQ(warns, 1u);
    EXPECT_LE(f.engine->reads_of(brovand_hal::fpga_chain::Block::CmdRx, brovand_hal::fpga_chain::CMD_RX_FIFO), 2002u);
}

// Accepts every byte written to it.
struct AckTarget final : brovand_hal::sim::I2cTarget {
    bool start(bool) override { return true; }
    bool write_byte(std::uint8_t) override { return true; }
    std::uint8_t read_byte() override { return 0; }
    void stop() override {}
};

struct PicBoard : brovand_asic::test::ControllerBoard {
    brovand_asic::pic::Pic16DirectHandle handle;
    PicBoard() {
        bus0->attach(0x55, std::make_shared<AckTarget>());
        auto bus = brovand_hal::i2c::I2cBus::open(env, 0);
        EXPECT_TRUE(bus.has_value());
        handle = {std::make_shared<brovand_hal::i2c::I2cBus>(std::move(*bus)), 0x55, 0};
    }
};

TEST(SimPic16SetVoltageMv, WritesTheConvertedCode) {
    PicBoard b;
    ASSERT_TRUE(brovand_asic::drivers::pic16_set_voltage_mv(b.handle, 8600).has_value());
    EXPECT_EQ(b.handle.dac, 143);
    std::vector<std::uint8_t> sent;
    for (const auto& w : b.bus0->writes_to(0x55)) sent.insert(sent.end(), w.begin(), w.end());
    EXPECT_EQ(sent, (std::vector<std::uint8_t>{0x55, 0xAA, 0x10, 143}));
}

TEST(SimPic16SetVoltageMv, ControllerFailureComesBackUnchanged) {
    PicBoard b;
    b.handle.dac = 150;
    b.bus0->nack_address(0x55, true);
    const auto r = brovand_asic::drivers::pic16_set_voltage_mv(b.handle, 8600);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), brovand_asic::AsicError::Kind::Pic);
    EXPECT_EQ(r.error().addr(), 0x55);
    const auto direct = brovand_asic::pic::set_voltage(b.handle, 143);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(r.error(), direct.error());
    EXPECT_EQ(b.handle.dac, 150);
}

TEST(SimPic16SetVoltageMv, Bm1362WarnsAndTouchesNothing) {
    PicBoard b;
    brovand_common::sim::CaptureSubscriber logs;
    const brovand_asic::drivers::bm1362::Bm1362Driver d;
    EXPECT_TRUE(d.set_voltage(b.handle, 13700).has_value());
    EXPECT_TRUE(logs.contains(
        "BM1362::set_voltage called — S19j Pro uses DspicController, not PicController. Route voltage through "
        "MinerProfile.pic_type."));
    EXPECT_TRUE(b.bus0->writes_to(0x55).empty());
}

}  // namespace
