#include <brovand_asic/drivers/bm1362.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_hal/serial_chain.hpp>

#include "driver_rig.hpp"

namespace {

using namespace std::chrono_literals;
using namespace brovand_asic::test;
namespace bm1362 = brovand_asic::drivers::bm1362;

TEST(Bm1362Pll, NearestRowTiesGoLow) {
    struct Case {
        std::uint16_t f;
        std::uint16_t mhz;
        std::uint32_t word;
    };
    const Case cases[] = {
        {0, 400, 0x50A00141},   {400, 400, 0x50A00141}, {406, 400, 0x50A00141}, {407, 412, 0x50A50141},
        {418, 412, 0x50A50141}, {419, 425, 0x50AA0141}, {500, 500, 0x50C80141}, {530, 531, 0x50D40141},
        {555, 556, 0x50DE0141}, {591, 587, 0x50EB0141}, {592, 587, 0x50EB0141}, {593, 597, 0x50EF0141},
        {596, 597, 0x50EF0141}, {650, 597, 0x50EF0141}, {65535, 597, 0x50EF0141},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f);
        EXPECT_EQ(bm1362::pll_for_frequency(c.f), (bm1362::PllEntry{c.word, c.mhz}));
    }
    const bm1362::Bm1362Driver d;
    EXPECT_EQ(d.pll_config(500), (brovand_asic::drivers::PllConfig{0x50C80141, 200, 1, 5, 2}));
}

TEST(Bm1362Pll, WorkTimeAndHashCountingNumber) {
    EXPECT_EQ(bm1362::work_time_for(126, 500), 1497u);
    EXPECT_EQ(bm1362::work_time_for(0, 400), bm1362::work_time_for(1, 400));
    EXPECT_EQ(bm1362::work_time_for(255, 597), 619u);
    struct Case {
        std::uint8_t n;
        std::uint32_t v;
    };
    for (const Case& c : {Case{0, 0xFFFFFF1F}, Case{8, 0xFFFFFF1F}, Case{9, 0xFFFFFF0F}, Case{16, 0xFFFFFF0F},
                          Case{17, 0xFFFFFF07}, Case{32, 0xFFFFFF07}, Case{33, 0xFFFFFF03}, Case{64, 0xFFFFFF03},
                          Case{65, 0x00001381}, Case{126, 0x00001381}}) {
        EXPECT_EQ(bm1362::hash_counting_number(c.n), c.v) << +c.n;
    }
}

struct Fixture : ChainRig {
    bm1362::Bm1362Driver driver;

    Fixture() : ChainRig(fc::FpgaChainLayout::Am2Uio16, 1) {}
};

ChipCommand all(std::uint8_t reg, std::uint32_t v) { return {0x51, 0x09, 0, reg, v}; }
ChipCommand one(std::uint8_t chip, std::uint8_t reg, std::uint32_t v) { return {0x41, 0x09, chip, reg, v}; }

TEST(SimBm1362Init, FullChainAt500) {
    Fixture f;
    f.engine->poke(fc::Block::Common, fc::BAUD_REG, 0x03);  // hot start
    brovand_common::sim::CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.init_chain(f.chain, 126, 500).has_value());

    EXPECT_TRUE(logs.contains("Hot start detected: resetting FPGA baud to 115200"));
    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::BAUD_REG), fc::BAUD_3_125M);
    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::WORK_TIME), 1497u);

    const auto cmds = f.engine->commands();
    ASSERT_GE(cmds.size(), 6u);
    EXPECT_EQ(cmds[0], all(0xA4, 0x9000FFFF));
    EXPECT_EQ(cmds[3], all(0xA8, 0x00070000));
    EXPECT_EQ(cmds[4], all(0x18, 0xFF0FC100));

    // Per-chip: addresses 0, 2, ..., 250, each A8 once, MiscCtrl three times,
    // three core writes.
    std::vector<std::uint8_t> a8_chips;
    for (const auto& c : f.writes_of(0xA8)) {
        if (c.command == 0x41) a8_chips.push_back(c.chip);
    }
    ASSERT_EQ(a8_chips.size(), 126u);
    for (std::size_t i = 0; i < a8_chips.size(); ++i) EXPECT_EQ(a8_chips[i], 2 * i);
    EXPECT_EQ(f.writes_of(0x3C).size(), 3u * 126u);
    const auto first_chip = std::find(cmds.begin(), cmds.end(), one(0, 0xA8, 0x000701F0));
    ASSERT_NE(first_chip, cmds.end());
    EXPECT_EQ(*(first_chip + 4), one(0, 0x3C, 0x80008540));
    EXPECT_EQ(*(first_chip + 5), one(0, 0x3C, 0x80008008));
    EXPECT_EQ(*(first_chip + 6), one(0, 0x3C, 0x800082AA));

    EXPECT_EQ(f.writes_of(0x14), (std::vector<ChipCommand>{all(0x14, 0xFF)}));
    EXPECT_EQ(f.writes_of(0x28), (std::vector<ChipCommand>{all(0x28, 0x00003011)}));
    EXPECT_EQ(f.writes_of(0x10), (std::vector<ChipCommand>{all(0x10, 0x00001381)}));

    // Ramp 400, 412, 424 .. 496 mapped to rows, then the final 500.
    std::vector<std::uint32_t> pll;
    for (const auto& c : f.writes_of(0x08)) pll.push_back(*c.value);
    std::vector<std::uint32_t> expected;
    for (unsigned s = 400; s < 500; s += 12) expected.push_back(bm1362::pll_for_frequency(s).word);
    expected.push_back(0x50C80141);
    EXPECT_EQ(pll, expected);

    // Version mask three times at the start and once at the end.
    EXPECT_EQ(f.writes_of(0xA4).size(), 4u);
    EXPECT_EQ(cmds.back(), all(0xA4, 0x9000FFFF));
    const auto done = logs.with_message("BM1362: Chain init complete — 126 chips @ 500 MHz, version rolling enabled");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("chain_id"), std::optional<std::string>("1"));
    EXPECT_TRUE(logs.contains("WORK_TIME = 0x000005D9 (126 chips @ 500 MHz)"));
    // ~3.2 s of sleeps, none real.
    EXPECT_GT(f.clock->slept(), 3s);
    EXPECT_LT(f.clock->slept(), 3500ms);
}

TEST(SimBm1362Init, EdgeTargetsAndCounts) {
    struct Case {
        std::uint8_t chips;
        std::uint16_t freq;
        std::size_t pll_writes;
        std::uint32_t final_word;
        const char* final_log;
        std::uint32_t stride;
    };
    const Case cases[] = {
        {63, 400, 1, 0x50A00141, "Step 13: PLL final = 0x50A00141 (400 MHz)", 4},
        {63, 300, 1, 0x50A00141, "Step 13: PLL final = 0x50A00141 (400 MHz)", 4},
        // 400, 412, ..., 592: 17 ramp steps, then 597.
        {1, 650, 18, 0x50EF0141, "Step 13: PLL final = 0x50EF0141 (597 MHz)", 256},
        {0, 450, 6, 0x50B40141, "Step 13: PLL final = 0x50B40141 (450 MHz)", 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << +c.chips << " chips @ " << c.freq);
        Fixture f;
        f.engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_115200_CLASS);
        brovand_common::sim::CaptureSubscriber logs;
        ASSERT_TRUE(f.driver.init_chain(f.chain, c.chips, c.freq).has_value());
        EXPECT_FALSE(logs.contains("Hot start detected: resetting FPGA baud to 115200"));
        const auto pll = f.writes_of(0x08);
        ASSERT_EQ(pll.size(), c.pll_writes);
        EXPECT_EQ(*pll.back().value, c.final_word);
        EXPECT_TRUE(logs.contains(c.final_log));
        EXPECT_TRUE(logs.contains(fmt::format("Step 7: Per-chip init ({} chips, stride={})", c.chips, c.stride)));
        std::size_t per_chip = 0;
        for (const auto& w : f.writes_of(0xA8)) per_chip += w.command == 0x41 ? 1 : 0;
        EXPECT_EQ(per_chip, c.chips);
        if (c.chips == 0) {
            EXPECT_EQ(f.writes_of(0x10), (std::vector<ChipCommand>{all(0x10, 0xFFFFFF1F)}));
            EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::WORK_TIME), bm1362::work_time_for(1, c.freq));
        }
        if (c.chips == 63) {
            EXPECT_EQ(f.writes_of(0xA8)[1].chip, 0);
            EXPECT_EQ(f.writes_of(0xA8)[2].chip, 4);
            EXPECT_EQ(f.writes_of(0xA8).back().chip, 248);
        }
    }
}

TEST(SimBm1362, SetFrequencyOneChipOrAll) {
    Fixture f;
    ASSERT_TRUE(f.driver.set_frequency(f.chain, 0xFF, 525).has_value());
    ASSERT_TRUE(f.driver.set_frequency(f.chain, 0x06, 410).has_value());
    EXPECT_EQ(f.engine->commands(), (std::vector<ChipCommand>{all(0x08, 0x50D20141), one(6, 0x08, 0x50A50141)}));
    EXPECT_EQ(f.clock->sleeps(), (std::vector<FakeHwClock::Duration>{10ms, 10ms}));
}

TEST(SimBm1362, ReadChipFrequency) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::uint32_t>> answers;
        std::uint16_t expected;
        std::optional<std::uint16_t> result;
        const char* error;
        std::size_t reads;
        std::size_t sleeps_10ms;
    };
    const Case cases[] = {
        {"first read matches", {0x50C80141}, 500, 500, nullptr, 1, 0},
        {"bit 31 set", {0xD0C80141}, 500, 500, nullptr, 1, 0},
        {"other row returned after three", {0x50A00141, 0x50A00141, 0x50A00141}, 500, 400, nullptr, 3, 3},
        {"silent", {}, 500, std::nullopt, "FIFO timeout on chain 1: BM1362 PLL0 readback timed out for chip 0x00", 3,
         3},
        {"unmapped",
         {0x12345678, std::nullopt, 0x92345678},
         500,
         std::nullopt,
         "invalid parameter: BM1362 PLL0 readback 0x92345678 did not map to a known frequency",
         3,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        expect_pll0_read_back(f.driver, f, c.answers, 0xFF, c.expected, c.result, c.error, c.reads);
        const auto sleeps = f.clock->sleeps();
        EXPECT_EQ(static_cast<std::size_t>(std::count(sleeps.begin(), sleeps.end(), 10ms)), c.sleeps_10ms);
    }
}

TEST(SimBm1362, SendWorkWordsAndStatusReads) {
    for (const std::uint8_t shift : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{4}}) {
        SCOPED_TRACE(+shift);
        Fixture f;
        expect_first_midstate_item(f.driver, f, shift, shift > 2 ? 3 : 2);
    }
}

TEST(SimBm1362, SendWorkWithoutMidstateWritesNothing) {
    Fixture f;
    expect_empty_work_refused(f.driver, f);
}

// ---- UART work frame -------------------------------------------------------------

TEST(Bm1362WorkFrame, LayoutAndCrc) {
    bm1362::Bm1362Job job;
    job.version = 0x20000004;
    job.nbits = 0x1703A30C;
    job.ntime = 0x65A1B2C3;
    std::iota(job.merkle_root.begin(), job.merkle_root.end(), std::uint8_t{0});
    std::iota(job.prev_block_hash.begin(), job.prev_block_hash.end(), std::uint8_t{0x40});
    const auto f = bm1362::encode_work_frame(job, 8);
    const std::uint8_t head[] = {0x55, 0xAA, 0x21, 0x56, 0x08, 0x01, 0, 0, 0, 0, 0x0C, 0xA3, 0x03, 0x17,
                                 0xC3, 0xB2, 0xA1, 0x65};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), f.begin()));
    const std::uint8_t merkle_start[] = {0x1C, 0x1D, 0x1E, 0x1F, 0x18, 0x19, 0x1A, 0x1B};
    EXPECT_TRUE(std::equal(std::begin(merkle_start), std::end(merkle_start), f.begin() + 18));
    EXPECT_EQ(f[46], 0x00);
    EXPECT_EQ(f[49], 0x03);
    EXPECT_EQ(f[50], 0x5C);
    EXPECT_EQ(f[81], 0x43);
    EXPECT_EQ(f[82], 0x04);
    EXPECT_EQ(f[85], 0x20);
    const std::uint16_t crc = brovand_hal::serial_chain::crc16_ccitt(std::span<const std::uint8_t>(f.data() + 2, 84));
    EXPECT_EQ(f[86], crc >> 8);
    EXPECT_EQ(f[87], crc & 0xFF);
    // Any change to a covered byte changes the CRC.
    job.version ^= 1;
    const auto g = bm1362::encode_work_frame(job, 8);
    EXPECT_NE((g[86] << 8) | g[87], (f[86] << 8) | f[87]);
}

TEST(Bm1362WorkFrame, CrcKnownAnswer) {
    // CRC-16/CCITT-FALSE check value.
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(brovand_hal::serial_chain::crc16_ccitt(check), 0x29B1);
}

TEST(Bm1362Ramp, StepsAndClamping) {
    auto mhz = [](std::uint16_t target) {
        std::vector<std::uint16_t> out;
        for (const auto& e : bm1362::frequency_ramp(target)) out.push_back(e.mhz);
        return out;
    };
    using V = std::vector<std::uint16_t>;
    EXPECT_EQ(mhz(400), V{400});
    EXPECT_EQ(mhz(0), V{400});
    EXPECT_EQ(mhz(405), V{400});
    EXPECT_EQ(mhz(410), (V{400, 412}));
    EXPECT_EQ(mhz(597), (V{400, 425, 450, 475, 500, 525, 550, 575, 597}));
    EXPECT_EQ(mhz(700), mhz(597));
    EXPECT_EQ(bm1362::frequency_ramp(500).back().word, 0x50C80141u);
}

TEST(Bm1362PllWord, Decode) {
    EXPECT_EQ(bm1362::decode_pll_word(0x50A00141), std::optional<std::uint32_t>(400));
    EXPECT_EQ(bm1362::decode_pll_word(0x50EF0141), std::optional<std::uint32_t>(597));
    EXPECT_EQ(bm1362::decode_pll_word(0x5000FF41), std::nullopt);
    // refdiv 0 counts as 1.
    EXPECT_EQ(bm1362::decode_pll_word(0x00A00041), std::optional<std::uint32_t>(400));
    EXPECT_EQ(bm1362::decode_pll_word(0x00A00241), std::optional<std::uint32_t>(200));
    EXPECT_EQ(bm1362::decode_pll_word(0xFFFFFFFF), std::optional<std::uint32_t>(25 * 255 / (16 * 16 * 255)));
}

// ---- against the chain model -----------------------------------------------------

struct ModelFixture : Fixture {
    std::shared_ptr<brovand_asic::sim::ChainModel> model;
    explicit ModelFixture(brovand_asic::sim::ChainModelConfig config) {
        model = brovand_asic::sim::ChainModel::attach(engine, std::move(config));
        engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_115200_CLASS);
    }
};

TEST(SimBm1362Chain, InitThenWorkToNonceWithRealSha256) {
    // The genesis nonce carries chip index 10 in the BM1362 chip bits.
    ASSERT_EQ((GENESIS_NONCE >> 18) & 0x7F, 10u);
    brovand_asic::sim::ChainModelConfig config;
    config.chip_count = 126;
    config.hashing_chips = {3, 10};
    config.nonce_start = GENESIS_NONCE - 100;
    config.nonce_range = 256;
    config.zero_bits = 32;
    ModelFixture f(config);

    ASSERT_TRUE(f.driver.init_chain(f.chain, 126, 500).has_value());
    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::BAUD_REG), fc::BAUD_3_125M);
    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::WORK_TIME), 1497u);
    std::vector<std::uint32_t> ramp;
    for (unsigned s = 400; s < 500; s += 12) ramp.push_back(bm1362::pll_for_frequency(s).word);
    ramp.push_back(0x50C80141);
    for (std::size_t chip : {std::size_t{0}, std::size_t{63}, std::size_t{125}}) {
        SCOPED_TRACE(chip);
        EXPECT_EQ(f.model->baud_divisor(chip), fc::BAUD_3_125M);
        EXPECT_EQ(f.model->pll_history(chip), ramp);
        EXPECT_EQ(f.model->reg(chip, 0x14), std::optional<std::uint32_t>(0xFF));
    }
    const auto freq = f.driver.read_chip_frequency(f.chain, 0xFF, 500);
    ASSERT_TRUE(freq.has_value());
    EXPECT_EQ(*freq, std::optional<std::uint16_t>(500));

    const auto header = genesis_header();
    brovand_common::Sha256State state = brovand_common::SHA256_INITIAL_STATE;
    brovand_common::sha256_compress(state, header.data(), 1);
    AsicWork w;
    w.midstates = {brovand_common::sha256_state_bytes(state)};
    w.version = 1;
    w.nbits = 0x1D00FFFF;
    w.ntime = 0x495FAB29;
    std::copy_n(header.begin() + 64, 4, w.merkle_tail.begin());
    w.work_id = 0x0155;
    w.midstate_shift = 2;
    ASSERT_EQ(f.driver.send_work(f.chain, w), std::uint16_t{0x0155});

    EXPECT_EQ(f.model->process_work(), 1u);
    ASSERT_EQ(f.chain.work_rx().read32(fc::WORK_RX_STAT_REG) & fc::STAT_RX_EMPTY, 0u);
    const std::uint32_t w0 = f.chain.work_rx().read32(fc::WORK_RX_FIFO);
    const std::uint32_t w1 = f.chain.work_rx().read32(fc::WORK_RX_FIFO);
    const auto d = f.driver.decode_nonce(w0, w1);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->nonce, GENESIS_NONCE);
    EXPECT_EQ(d->work_id, 0x0155);
    EXPECT_EQ(d->chip_index, 10);
    EXPECT_EQ(d->midstate_index, 0);

    // The rebuilt header is the genesis block, whose hash meets difficulty 1.
    auto rebuilt = header;
    for (int i = 0; i < 4; ++i) rebuilt[76 + i] = static_cast<std::uint8_t>(d->nonce >> (8 * i));
    EXPECT_EQ(rebuilt, header);
    EXPECT_TRUE(brovand_asic::sim::nonce_meets(state, {w.merkle_tail_word(), w.ntime, w.nbits}, d->nonce, 32));
    EXPECT_FALSE(brovand_asic::sim::nonce_meets(state, {w.merkle_tail_word(), w.ntime, w.nbits}, d->nonce + 1, 32));
}

TEST(SimBm1362Chain, FaultsEndInTheReadBackError) {
    struct Case {
        const char* name;
        void (*fault)(brovand_asic::sim::ChainModel&);
        const char* error;
        std::optional<std::uint16_t> freq;
    };
    const Case cases[] = {
        {"chips left at 3.125 M", [](brovand_asic::sim::ChainModel& m) { m.set_all_baud_divisors(fc::BAUD_3_125M); },
         nullptr, std::nullopt},
        {"chip 0 stops answering", [](brovand_asic::sim::ChainModel& m) { m.silence_after(0, 20); },
         "FIFO timeout on chain 1: BM1362 PLL0 readback timed out for chip 0x00", std::nullopt},
        {"PLL without lock bit", [](brovand_asic::sim::ChainModel& m) { m.set_pll_locks(false); }, nullptr, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brovand_asic::sim::ChainModelConfig config;
        config.chip_count = 4;
        config.address_stride = 64;
        ModelFixture f(config);
        c.fault(*f.model);
        // Bring-up never fails on a silent chain: no read-back is checked.
        ASSERT_TRUE(f.driver.init_chain(f.chain, 4, 500).has_value());
        const auto freq = f.driver.read_chip_frequency(f.chain, 0, 500);
        if (c.error != nullptr) {
            ASSERT_FALSE(freq.has_value());
            EXPECT_EQ(freq.error().to_string(), c.error);
        } else if (c.freq) {
            ASSERT_TRUE(freq.has_value());
            EXPECT_EQ(*freq, c.freq);
        } else {
            // Chips at the fast rate heard the fast commands only: the PLL
            // ramp reached them, the slow bring-up did not.
            ASSERT_TRUE(freq.has_value());
            EXPECT_EQ(*freq, std::optional<std::uint16_t>(500));
            EXPECT_EQ(f.model->reg(0, 0x14), std::nullopt);
        }
    }
}

}  // namespace
