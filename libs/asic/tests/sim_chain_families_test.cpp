// Every production family brought up against the chain model: enumerate,
// address, init (and open the cores), then one real block header from work
// to nonce and back.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <brovand_asic/chain.hpp>
#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_asic/drivers/bm1366.hpp>
#include <brovand_asic/drivers/bm1368.hpp>
#include <brovand_asic/drivers/bm1370.hpp>
#include <brovand_asic/drivers/registry.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>

#include "driver_rig.hpp"

namespace {

namespace fc = brovand_hal::fpga_chain;
namespace chain = brovand_asic::chain;
namespace drivers = brovand_asic::drivers;
using brovand_asic::sim::ChainModel;
using brovand_asic::sim::ChainModelConfig;
using brovand_hal::sim::FakeHwClock;
using brovand_hal::sim::FpgaChainEngine;
using brovand_asic::test::genesis_header;
using brovand_asic::test::GENESIS_NONCE;

drivers::AsicWork genesis_work(std::uint16_t work_id) {
    const auto header = genesis_header();
    brovand_common::Sha256State state = brovand_common::SHA256_INITIAL_STATE;
    // Compresses one block, the first 64 of the header's 80 bytes. The last 16 bytes, which
    // include the nonce, are left for the chip.
    brovand_common::sha256_compress(state, header.data(), 1);
    drivers::AsicWork w = brovand_asic::test::header_work(header);
    // A single midstate, so the decoded midstate index has to be 0 later on.
    w.midstates = {brovand_common::sha256_state_bytes(state)};
    w.work_id = work_id;
    w.midstate_shift = 2;
    return w;
}

// The chip that finds the genesis nonce: its index sits in the family's
// chip bits of that nonce.
std::size_t genesis_chip(std::uint16_t id) {
    // The nonce is 0x7C2BAC1D; shifted right by 18 and cut to seven bits it gives chip 10.
    if (id == 0x1362) return (GENESIS_NONCE >> 18) & 0x7F;
    // Here the chip sits in the lowest byte, above two other bits: 0x1D >> 2 = 7.
    if (id == 0x1387) return (GENESIS_NONCE & 0xFF) >> 2;
    // Eight bits from bit 17 upwards give 0x15, chip 21, which fits even the shortest chain of 48.
    return (GENESIS_NONCE >> 17) & 0xFF;
}

// One family with its chain length and target clock, followed by the state the chain must be in
// after bring-up.
struct Row {
    std::uint16_t id;
    std::uint8_t chips;
    std::uint16_t mhz;
    std::uint32_t fast_divisor;
    std::uint32_t work_time;
    // The PLL0 words of the ramp before the final word; none: only the last
    // word is checked.
    std::function<std::vector<std::uint32_t>()> ramp;
    // Compared for 0x1387 only; the other rows carry 0.
    std::uint32_t open_core_nonces;
};

std::vector<std::uint32_t> bm1362_ramp() {
    std::vector<std::uint32_t> out;
    // Steps of 12 from 400 end at 496, nine words in all. The 500 MHz word is left out because the
    // test appends it.
    for (unsigned s = 400; s < 500; s += 12) out.push_back(drivers::bm1362::pll_for_frequency(s).word);
    return out;
}
std::vector<std::uint32_t> bm1366_ramp() {
    std::vector<std::uint32_t> out;
    // This list is used whole, and the test still adds the final word after it.
    for (const auto mhz : drivers::bm1366::frequency_ramp(500)) out.push_back(drivers::bm1366::pll_divider_search(mhz));
    return out;
}
std::vector<std::uint32_t> bm1368_ramp() {
    std::vector<std::uint32_t> out;
    for (const auto& s : drivers::bm1368::frequency_ramp(475)) out.push_back(s.word);
    out.pop_back();  // the last step is the final word
    return out;
}
std::vector<std::uint32_t> bm1370_ramp() {
    std::vector<std::uint32_t> out;
    for (const auto& s : drivers::bm1370::frequency_ramp(500)) out.push_back(s.word);
    // Dropped for the same reason: the test appends the final word itself, and it would otherwise
    // be expected twice.
    out.pop_back();
    return out;
}

struct Rig {
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<FpgaChainEngine> engine = FpgaChainEngine::create();
    fc::FpgaChain fpga = fc::FpgaChain::from_blocks(engine->blocks(), fc::FpgaChainLayout::Am1S9, 1, clock);
    std::shared_ptr<ChainModel> model;

    Rig(std::uint16_t id, std::size_t chips, std::vector<std::size_t> hashing) {
        ChainModelConfig config = ChainModelConfig::family(id, chips);
        // The chips begin without addresses, so address() has to run before init_chain.
        config.start_unaddressed = true;
        // Only the listed chips search for nonces, which keeps a long chain cheap to simulate.
        config.hashing_chips = std::move(hashing);
        // The search starts 100 below the known nonce and spans 256 values, so the hit lies well
        // inside the window.
        config.nonce_start = GENESIS_NONCE - 100;
        config.nonce_range = 256;
        config.zero_bits = 32;
        model = ChainModel::attach(engine, std::move(config));
        engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_115200_CLASS);
        // The chips hash while the driver sleeps.
        std::weak_ptr<ChainModel> weak = model;
        // The callback holds a weak pointer, so the clock does not keep the model alive, and a
        // sleep after the model is gone does nothing.
        clock->on_sleep([weak](auto) {
            if (const auto m = weak.lock()) (void)m->process_work();
        });
    }
    // Chain inactive, then one set-address per chip in the family's dialect.
    void address(std::uint16_t id, std::uint8_t chips, std::uint32_t stride) const {
        const bool bm1387 = id == 0x1387;
        const auto& cmd = fpga.cmd_rx();
        // Chain inactive has to come first: it stops the chips from passing commands on, so each
        // set-address below is taken by the next chip that has none.
        cmd.write32(fc::CMD_TX_FIFO, fc::command_word(bm1387 ? 0x55 : 0x53, 0x05, 0, 0));
        for (unsigned i = 0; i < chips; ++i) {
            // The address must fit one byte. The largest in the table is 125 x 2 = 250, for the
            // 126 chips of 0x1362.
            const auto addr = static_cast<std::uint8_t>(i * stride);
            cmd.write32(fc::CMD_TX_FIFO, fc::command_word(bm1387 ? 0x41 : 0x40, 0x05, addr, 0));
        }
    }
};

// Googletest finds this by argument lookup and prints the family name instead of the raw bytes of
// the row.
void PrintTo(const Row& row, std::ostream* os) { *os << fmt::format("BM{:04X}", row.id); }

// An empty ramp and no ramp mean different things. For 0x1387 the function returns an empty list,
// so the history must hold the final word and nothing else; with nullptr only the last word is
// compared. The 114 * 63 is 7182 nonces, one for each core of each chip.
const Row ROWS[] = {
        {0x1362, 126, 500, fc::BAUD_3_125M, 1497, bm1362_ramp, 0},
        {0x1366, 110, 500, fc::BAUD_1M, 377487, bm1366_ramp, 0},
        {0x1368, 108, 475, fc::BAUD_1_5625M, 462962, bm1368_ramp, 0},
        {0x1370, 65, 500, fc::BAUD_1M, 700000, bm1370_ramp, 0},
        {0x1387, 63, 650, fc::BAUD_1_5625M, 0x00046E46, [] { return std::vector<std::uint32_t>{}; }, 114 * 63},
        {0x1397, 48, 650, fc::BAUD_3_125M, 0x00046E46, nullptr, 0},
        {0x1398, 114, 500, fc::BAUD_3_125M, 0x0005C28F, nullptr, 0},
};

class SimChainFamilies : public ::testing::TestWithParam<Row> {};

TEST_P(SimChainFamilies, EnumerateInitMineAndDecode) {
    const Row& row = GetParam();
    const auto registry = drivers::DriverRegistry::with_production_drivers();
    {
        const auto driver = registry.get(row.id);
        ASSERT_TRUE(driver);
        const std::size_t finder = genesis_chip(row.id);
        // The finder must be on the chain, or no chip would ever report the expected nonce.
        ASSERT_LT(finder, row.chips);
        Rig rig(row.id, row.chips, {finder});

        // Enumerate.
        chain::ChainView view(1, rig.fpga);
        // Enumeration comes before addressing, so chips without an address must answer it too.
        const auto found = chain::enumerate_with_baud_probe(view);
        ASSERT_TRUE(found.has_value()) << found.error().to_string();
        EXPECT_EQ(*found, (chain::Enumeration{row.chips, row.id}));

        // Address (the chips start unaddressed) and bring up.
        const std::uint32_t stride = row.id == 0x1362 ? 2 : 256 / row.chips;
        rig.address(row.id, row.chips, stride);
        // The last chip holds its address only if every set-address before it was taken by one
        // chip.
        EXPECT_EQ(rig.model->address(row.chips - 1), static_cast<std::uint8_t>((row.chips - 1) * stride));
        const auto init = driver->init_chain(rig.fpga, row.chips, row.mhz);
        if (!init && init.error().detail().find("not available in this build") != std::string::npos) {
            GTEST_SKIP() << driver->name() << " driver is still a stand-in";
        }
        ASSERT_TRUE(init.has_value()) << init.error().to_string();
        // Called for every family, also for those whose count is not compared below.
        const auto opened = driver->open_cores(rig.fpga);
        ASSERT_TRUE(opened.has_value());
        if (row.id == 0x1387) {
            EXPECT_EQ(*opened, row.open_core_nonces);
            // The first and the last chip stand for the chain: both must be out of the gated state
            // once the cores are open.
            EXPECT_FALSE(rig.model->gated(0));
            EXPECT_FALSE(rig.model->gated(row.chips - 1));
        }

        // Chips and engine at the same fast rate; WORK_TIME; the PLL ramp.
        EXPECT_EQ(rig.engine->peek(fc::Block::Common, fc::BAUD_REG), row.fast_divisor);
        // Both ends of the chain and the chip that will find the nonce: a broadcast that failed to
        // travel the whole way would show at the last one.
        for (std::size_t chip : {std::size_t{0}, finder, std::size_t{row.chips - 1u}}) {
            SCOPED_TRACE(chip);
            EXPECT_EQ(rig.model->baud_divisor(chip), row.fast_divisor);
            const auto history = rig.model->pll_history(chip);
            ASSERT_FALSE(history.empty());
            EXPECT_EQ(history.back(), driver->pll_config(row.mhz).register_word);
            // A row with nullptr makes an empty std::function, which tests false and skips the
            // full comparison.
            if (row.ramp) {
                auto expected = row.ramp();
                expected.push_back(driver->pll_config(row.mhz).register_word);
                EXPECT_EQ(history, expected);
            }
        }
        EXPECT_EQ(rig.engine->peek(fc::Block::Common, fc::WORK_TIME), row.work_time);
        const auto freq = driver->read_chip_frequency(rig.fpga, 0xFF, row.mhz);
        ASSERT_TRUE(freq.has_value()) << freq.error().to_string();
        // Compared with a filled optional, so a read that succeeds but yields no frequency fails
        // too.
        EXPECT_EQ(*freq, std::optional<std::uint16_t>(row.mhz));

        // Work -> nonce -> decode, and the rebuilt header meets the target.
        while ((rig.fpga.work_rx().read32(fc::WORK_RX_STAT_REG) & fc::STAT_RX_EMPTY) == 0) {
            (void)rig.fpga.work_rx().read32(fc::WORK_RX_FIFO);
        }
        // The loop above emptied the nonce FIFO, because the chips may have hashed during earlier
        // sleeps. What is read below therefore belongs to this work, whose identifier 0x0155 has
        // to come back unchanged.
        const auto work = genesis_work(0x0155);
        const auto sent = driver->send_work(rig.fpga, work);
        ASSERT_TRUE(sent.has_value());
        // Hashing is started by hand here, and exactly one nonce in the window meets 32 zero bits.
        EXPECT_EQ(rig.model->process_work(), 1u);
        ASSERT_EQ(rig.fpga.work_rx().read32(fc::WORK_RX_STAT_REG) & fc::STAT_RX_EMPTY, 0u);
        // A nonce takes two words and each read removes one, so the two reads must stay in this
        // order.
        const std::uint32_t w0 = rig.fpga.work_rx().read32(fc::WORK_RX_FIFO);
        const std::uint32_t w1 = rig.fpga.work_rx().read32(fc::WORK_RX_FIFO);
        const auto d = driver->decode_nonce(w0, w1);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->nonce, GENESIS_NONCE);
        EXPECT_EQ(d->work_id, 0x0155);
        EXPECT_EQ(d->chip_index, finder);
        EXPECT_EQ(d->midstate_index, 0);
        auto rebuilt = genesis_header();
        // The nonce fills bytes 76 to 79 with the lowest byte first: 0x7C2BAC1D becomes 1D AC 2B
        // 7C.
        for (int i = 0; i < 4; ++i) rebuilt[76 + i] = static_cast<std::uint8_t>(d->nonce >> (8 * i));
        EXPECT_EQ(rebuilt, genesis_header());
        EXPECT_TRUE(brovand_asic::sim::header_meets(rebuilt, d->nonce, 32));
        // The next nonce must miss the target, which shows that the check does not accept
        // everything.
        EXPECT_FALSE(brovand_asic::sim::header_meets(rebuilt, d->nonce + 1, 32));
    }
}

// Names each case after its family, such as BM1362, so one family can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(SimProduction, SimChainFamilies, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& p) { return fmt::format("BM{:04X}", p.param.id); });

}  // namespace
