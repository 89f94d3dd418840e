// The engine model's paced work FIFO: one item per WORK_TIME on the engine's
// clock, TX_FULL while no whole item fits, flush, overflow and the held
// TX_FULL fault.

#include <brovand_hal/sim/fpga_chain_engine.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

namespace {

namespace fc = brovand_hal::fpga_chain;
using brovand_hal::sim::FakeHwClock;
using brovand_hal::sim::FpgaChainEngine;
using brovand_hal::sim::PacedTx;
using namespace std::chrono_literals;

constexpr std::uint32_t ITEM_WORDS = 4;
constexpr std::uint32_t DEPTH = 3;
// 1 ms in 10 ns units.
constexpr std::uint32_t WORK_TIME_1MS = 100000;

class SimPacedTx : public ::testing::Test {
protected:
    void SetUp() override {
        engine->poke(fc::Block::Common, fc::WORK_TIME, WORK_TIME_1MS);
        PacedTx paced;
        paced.clock = clock;
        paced.depth_items = DEPTH;
        paced.item_words = ITEM_WORDS;
        paced.on_item = [this](std::span<const std::uint32_t> item) { hooked.push_back(item[0]); };
        engine->set_paced_tx(paced);
    }

    void write_item(std::uint32_t tag) {
        for (std::uint32_t i = 0; i < ITEM_WORDS; ++i) {
            engine->write32(fc::WORK_TX_PAGE + fc::WORK_TX_FIFO, tag + i);
        }
    }
    std::uint32_t status() { return engine->read32(fc::WORK_TX_PAGE + fc::WORK_TX_STAT_REG); }

    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<FpgaChainEngine> engine = FpgaChainEngine::create();
    std::vector<std::uint32_t> hooked;
};

TEST_F(SimPacedTx, TakesOneItemPerWorkTime) {
    EXPECT_EQ(status(), fc::STAT_TX_EMPTY);
    // The idle engine takes the first whole item at once; a partial one waits.
    write_item(100);
    EXPECT_EQ(engine->taken_items().size(), 1U);
    write_item(200);
    write_item(300);
    engine->write32(fc::WORK_TX_PAGE + fc::WORK_TX_FIFO, 400);
    EXPECT_EQ(engine->tx_words_queued(), 2 * ITEM_WORDS + 1);

    clock->advance(999us);
    engine->run_paced_tx();
    EXPECT_EQ(engine->taken_items().size(), 1U);
    clock->advance(1us);
    engine->run_paced_tx();
    EXPECT_EQ(engine->taken_items().size(), 2U);
    // Catching up after a long gap keeps the cadence: item 3 was due at 2 ms.
    clock->advance(5ms);
    engine->run_paced_tx();
    const auto items = engine->taken_items();
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[2], (std::vector<std::uint32_t>{300, 301, 302, 303}));
    EXPECT_EQ(hooked, (std::vector<std::uint32_t>{100, 200, 300}));
    // The partial item is never taken.
    EXPECT_EQ(engine->tx_words_queued(), 1U);
    // Words are still captured as before.
    EXPECT_EQ(engine->work_words().size(), 3 * ITEM_WORDS + 1);
}

TEST_F(SimPacedTx, IdleEngineRestartsItsCadenceAtTheNextItem) {
    write_item(100);
    clock->advance(10ms);
    write_item(200);
    write_item(300);
    // 200 is taken on arrival; 300 a full WORK_TIME later, not at once.
    EXPECT_EQ(engine->taken_items().size(), 2U);
    clock->advance(999us);
    engine->run_paced_tx();
    EXPECT_EQ(engine->taken_items().size(), 2U);
    clock->advance(1us);
    engine->run_paced_tx();
    EXPECT_EQ(engine->taken_items().size(), 3U);
}

TEST_F(SimPacedTx, FullWhileNoWholeItemFitsAndOverflowIsLost) {
    write_item(100);  // taken at once
    write_item(200);
    write_item(300);
    EXPECT_EQ(status() & fc::STAT_TX_FULL, 0U);
    write_item(400);  // three items queued: depth reached
    EXPECT_EQ(status(), fc::STAT_TX_FULL);
    write_item(500);
    EXPECT_EQ(engine->tx_words_dropped(), ITEM_WORDS);

    // Taking one item frees room for one more.
    clock->advance(1ms);
    EXPECT_EQ(status(), 0U);
    // Draining everything empties the FIFO.
    clock->advance(10ms);
    EXPECT_EQ(status(), fc::STAT_TX_EMPTY);
    ASSERT_EQ(engine->taken_items().size(), 4U);
    EXPECT_EQ(engine->taken_items()[3][0], 400U);
}

TEST_F(SimPacedTx, FlushDiscardsQueuedWorkAndHeldFullOverridesRoom) {
    write_item(100);
    write_item(200);
    write_item(300);
    engine->write32(fc::WORK_TX_PAGE + fc::WORK_TX_CTRL_REG, fc::FIFO_RST_TX);
    EXPECT_EQ(engine->tx_words_queued(), 0U);
    clock->advance(10ms);
    engine->run_paced_tx();
    EXPECT_EQ(engine->taken_items().size(), 1U);

    engine->set_work_tx_full(true);
    EXPECT_EQ(status() & fc::STAT_TX_FULL, fc::STAT_TX_FULL);
    engine->set_work_tx_full(false);
    EXPECT_EQ(status(), fc::STAT_TX_EMPTY);
}

TEST(SimEngineCapture, DefaultModeOnlyCapturesWork) {
    auto engine = FpgaChainEngine::create();
    for (std::uint32_t i = 0; i < 1000; ++i) engine->write32(fc::WORK_TX_PAGE + fc::WORK_TX_FIFO, i);
    EXPECT_EQ(engine->read32(fc::WORK_TX_PAGE + fc::WORK_TX_STAT_REG), fc::STAT_TX_EMPTY);
    EXPECT_EQ(engine->work_words().size(), 1000U);
    EXPECT_TRUE(engine->taken_items().empty());
}

}  // namespace
