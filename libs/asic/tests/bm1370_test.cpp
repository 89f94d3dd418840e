/*
 * Checks the BM1370 driver in two ways: its pure calculations are compared with fixed tables, and
 * its chain operations run against a simulated FPGA engine with a fake clock and captured logs.
 * The chain tests build a Fixture, call the driver on the fixture's chain, then compare the
 * commands, register writes, slept time and log lines that the rig recorded. PLL words depend on
 * an environment switch, so the PLL tests and the fixture set or unset it before calling. The
 * command lists are compared in order, so a reordered driver step fails here even when the same
 * registers get written.
 */
#include <brovand_asic/drivers/bm1370.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include <brovand_asic/drivers/registry.hpp>
#include <brovand_common/sha256.hpp>

#include "driver_rig.hpp"

namespace {

using namespace std::chrono_literals;
using namespace brovand_asic::test;
namespace bm1370 = brovand_asic::drivers::bm1370;
using brovand_asic::drivers::PllConfig;

EnvOverride clamp(const std::optional<std::string>& value) { return env_switch(bm1370::JIG_VCO_CLAMP_ENV, value); }

// The word packs the four numbers beside it. In 0x40A00211 the byte A0 is the multiplier 160, the
// byte 02 is the reference divider, and the nibbles 1 and 1 are the two post dividers less one.
// From a 25 MHz reference, 25 x 160 / 2 / (2 x 2) gives 500 MHz.
TEST(Bm1370Pll, Search) {
    struct Case {
        double mhz;
        std::optional<std::string> clamp;
        PllConfig pll;
    };
    // The 161 MHz rows show the clamp at work. Unclamped, 25 x 161 / 1 / (5 x 5) hits 161 exactly
    // with a VCO of 4025 MHz. Clamped, 25 x 206 / 2 gives a VCO of 2575 MHz, and dividing by 4 x 4
    // lands on about 160.94. The value 1 turns the clamp on, while true and 01 give the same
    // result as unset. At 500 MHz the clamp changes nothing.
    const Case cases[] = {
        {500, std::nullopt, {0x40A00211, 160, 2, 2, 2}},
        {500, "1", {0x40A00211, 160, 2, 2, 2}},
        // VCO exactly 2400: range flag 0x50.
        {600, std::nullopt, {0x50C00211, 192, 2, 2, 2}},
        {1000, std::nullopt, {0x40A00210, 160, 2, 2, 1}},
        {161, std::nullopt, {0x50A10144, 161, 1, 5, 5}},
        {161, "1", {0x50CE0233, 206, 2, 4, 4}},
        {161, "true", {0x50A10144, 161, 1, 5, 5}},
        {161, "01", {0x50A10144, 161, 1, 5, 5}},
        {161, "", {0x50A10144, 161, 1, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mhz << " clamp " << c.clamp.value_or("unset"));
        // Kept in a named variable so the setting is still in force for both checks below.
        const EnvOverride env = clamp(c.clamp);
        EXPECT_EQ(bm1370::pll_search(c.mhz), c.pll);
        // The driver method takes whole megahertz. The cases are whole numbers, so the cast loses
        // nothing and both routes must give the same result.
        EXPECT_EQ(bm1370::Bm1370Driver{}.pll_config(static_cast<std::uint16_t>(c.mhz)), c.pll);
    }
}

// The reverse lookup ignores bit 31, so 0xC0A00211 still reads as 500, and 0x40A80211 has
// multiplier 168, which gives 25 x 168 / 8 = 525. It does not cover each word the search can
// produce: 0x50A10144 is the unclamped answer for 161 MHz, yet it maps to nothing.
TEST(Bm1370Pll, ReadBackRampAndWorkTime) {
    const EnvOverride env = clamp(std::nullopt);
    EXPECT_EQ(bm1370::frequency_for_pll_word(0xC0A00211), std::optional<std::uint16_t>(500));
    EXPECT_EQ(bm1370::frequency_for_pll_word(0x40A80211), std::optional<std::uint16_t>(525));
    EXPECT_EQ(bm1370::frequency_for_pll_word(bm1370::pll_search(200).register_word), std::optional<std::uint16_t>(200));
    EXPECT_EQ(bm1370::frequency_for_pll_word(0x12345678), std::nullopt);
    EXPECT_EQ(bm1370::frequency_for_pll_word(0x50A10144), std::nullopt);

    // The ramp starts one 6.25 MHz step above 56.25 and ends on the target: (500 - 56.25) / 6.25 =
    // 71 steps. Targets below 56.25 give an empty ramp. A target that is not on a step gets a
    // last, shorter one, so 60 is reached in one step and 65 in two, 62.5 and then 65.
    const auto to500 = bm1370::frequency_ramp(500);
    ASSERT_EQ(to500.size(), 71u);
    EXPECT_EQ(to500.front().mhz, 62.5);
    EXPECT_EQ(to500.front().word, bm1370::pll_search(62.5).register_word);
    EXPECT_EQ(to500[1].mhz, 68.75);
    EXPECT_EQ(to500.back(), (bm1370::RampStep{500, 0x40A00211}));
    EXPECT_TRUE(bm1370::frequency_ramp(56).empty());
    EXPECT_TRUE(bm1370::frequency_ramp(0).empty());
    EXPECT_EQ(bm1370::frequency_ramp(57), (std::vector<bm1370::RampStep>{{57, bm1370::pll_search(57).register_word}}));
    EXPECT_EQ(bm1370::frequency_ramp(60).size(), 1u);
    EXPECT_EQ(bm1370::frequency_ramp(65).size(), 2u);

    // The argument is the chip count. The values fit 50,000,000 divided by the count and cut down
    // to a multiple of 100,000: 65 chips give 769,230 and then 700,000, and 255 give 196,078 and
    // then 100,000. Zero chips must not divide by zero and count as one.
    EXPECT_EQ(bm1370::work_time_for(0), 50000000u);
    EXPECT_EQ(bm1370::work_time_for(1), 50000000u);
    EXPECT_EQ(bm1370::work_time_for(65), 700000u);
    EXPECT_EQ(bm1370::work_time_for(255), 100000u);
}

struct Fixture : ChainRig {
    // Declared before the driver, which is built with this flag; members are initialised in
    // declaration order. Tests hand the same flag to a second driver to check that the logging
    // state is shared.
    std::atomic<bool> first_work_logged{false};
    bm1370::Bm1370Driver driver{first_work_logged};
    EnvOverride no_clamp = clamp(std::nullopt);

    Fixture() : ChainRig(fc::FpgaChainLayout::Am2Uio16, 1) {}
};

// Expected commands list the command byte, length, chip, register and value. 0x58 goes to all
// chips, with the chip field 0, and 0x48 addresses a single chip.
ChipCommand all(std::uint8_t reg, std::uint32_t v) { return {0x58, 0x09, 0, reg, v}; }
ChipCommand one(std::uint8_t chip, std::uint8_t reg, std::uint32_t v) { return {0x48, 0x09, chip, reg, v}; }

TEST(SimBm1370Init, FullChainAt500) {
    Fixture f;
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.init_chain(f.chain, 65, 500).has_value());

    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::BAUD_REG), fc::BAUD_1M);
    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::WORK_TIME), 700000u);

    // The head covers the ten opening broadcasts, the five writes to chip 0 and the first write to
    // the next chip, whose address is 3. This pins both the order within a chip and the move from
    // one chip to the next.
    const auto cmds = f.engine->commands();
    const std::vector<ChipCommand> head = {
        all(0xA4, 0x9000FFFF), all(0xA4, 0x9000FFFF), all(0xA4, 0x9000FFFF), all(0xA4, 0x9000FFFF),
        all(0xA8, 0x00070000), all(0x18, 0xF000C100), all(0x3C, 0x80008B00), all(0x3C, 0x8000800C),
        all(0x14, 0x000000FF), all(0x58, 0x00011111), one(0, 0xA8, 0x000701F0), one(0, 0x18, 0xF000C100),
        one(0, 0x3C, 0x80008B00), one(0, 0x3C, 0x8000800C), one(0, 0x3C, 0x800082AA), one(3, 0xA8, 0x000701F0)};
    ASSERT_GT(cmds.size(), head.size());
    EXPECT_EQ(std::vector<ChipCommand>(cmds.begin(), cmds.begin() + static_cast<std::ptrdiff_t>(head.size())), head);

    // Addresses are spaced by 256 / 65 = 3, rounded down, so the last of the 65 chips sits at 64 x
    // 3 = 192, which is 0xC0. A wrong interval would leave chips without their settings.
    std::vector<std::uint8_t> per_chip;
    for (const auto& c : f.writes_of(0xA8)) {
        if (c.command == 0x48) per_chip.push_back(c.chip);
    }
    ASSERT_EQ(per_chip.size(), 65u);
    for (std::size_t i = 0; i < per_chip.size(); ++i) EXPECT_EQ(per_chip[i], 3 * i);
    EXPECT_EQ(per_chip.back(), 0xC0);

    // After the chips: B9, analog mux, B9, the extra core word, then the
    // ramp, Hash Counting Number, version mask and FastUART.
    const std::size_t after_chips = 10 + 5 * 65;
    EXPECT_EQ(std::vector<ChipCommand>(cmds.begin() + after_chips, cmds.begin() + after_chips + 4),
              (std::vector<ChipCommand>{all(0xB9, 0x00004480), all(0x54, 0x00000002), all(0xB9, 0x00004480),
                                        all(0x3C, 0x80008DEE)}));
    // The PLL writes must match the ramp word for word, so the chain climbs in small steps and
    // does not jump to the target.
    std::vector<std::uint32_t> pll;
    for (const auto& c : f.writes_of(0x08)) pll.push_back(*c.value);
    std::vector<std::uint32_t> ramp;
    for (const auto& s : bm1370::frequency_ramp(500)) ramp.push_back(s.word);
    EXPECT_EQ(pll, ramp);
    EXPECT_EQ(pll.size(), 71u);
    EXPECT_EQ(std::vector<ChipCommand>(cmds.end() - 3, cmds.end()),
              (std::vector<ChipCommand>{all(0x10, 0x00001EB5), all(0xA4, 0x9000FFFF), all(0x28, 0x11300200)}));
    // FastUART's wire words, then BAUD_REG last.
    const auto writes = f.engine->writes();
    ASSERT_GE(writes.size(), 3u);
    // Wire words carry the first byte lowest: 0x28000958 is 58 09 00 28, and the value 0x11300200
    // goes out as 0x00023011. The FPGA changes its own baud after this command, because the
    // command still has to travel at the speed the chips are listening to.
    EXPECT_EQ(writes[writes.size() - 3].value, 0x28000958u);
    EXPECT_EQ(writes[writes.size() - 2].value, 0x00023011u);
    EXPECT_EQ(writes.back(), (FpgaChainEngine::Access{true, fc::Block::Common, fc::BAUD_REG, fc::BAUD_1M}));

    // 10 ms after 16 broadcasts, 5 ms per chip, 100 ms per ramp step and
    // after each baud change.
    EXPECT_EQ(f.clock->slept(), 16 * 10ms + 65 * 5ms + 71 * 100ms + 200ms);

    // The progress lines must each appear exactly once and carry the chain id, so a repeated or
    // skipped step shows up in the log as well as in the writes.
    for (const char* text :
         {"BM1370: Initializing chain — 65 chips, target 500 MHz", "FPGA baud set to 115200 (BAUD_REG=0x6C)",
          "Version mask write 1/3", "Version mask write 3/3", "Version mask write 4/4", "Reg_A8 broadcast",
          "Ticket Mask set (difficulty 256)", "Starting per-chip init for 65 chips (addr_interval=3)",
          "Per-chip init complete for 65 chips", "Core Register Control extra (0x80008DEE, BM1370-only)",
          "Starting frequency ramp: 56.25 MHz -> 500 MHz (6.25 MHz steps, 100ms delay)",
          "Frequency ramp complete — target 500 MHz, actual 500.00 MHz",
          "Hash Counting Number set (S21 Pro stock default)", "Final version mask set",
          "WORK_TIME set for 65 chips at 500 MHz", "FAST_UART set to 1 Mbps on all chips",
          "FPGA baud set to 1 Mbps (BAUD_REG=0x0B)", "BM1370: Chain init complete — 65 chips at 500 MHz, 1 Mbps baud"}) {
        SCOPED_TRACE(text);
        const auto e = logs.with_message(text);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].field("chain_id"), std::optional<std::string>("1"));
    }
    const auto tm = logs.with_message("Ticket Mask set (difficulty 256)")[0];
    EXPECT_EQ(tm.field("mask"), std::optional<std::string>("0x000000FF"));
    EXPECT_EQ(tm.field("difficulty"), std::optional<std::string>("256"));
    EXPECT_EQ(logs.with_message("WORK_TIME set for 65 chips at 500 MHz")[0].field("work_time"),
              std::optional<std::string>("0x000AAE60"));
    EXPECT_EQ(logs.with_message("FAST_UART set to 1 Mbps on all chips")[0].field("value"),
              std::optional<std::string>("0x11300200"));
    EXPECT_EQ(logs.with_message("Misc Control broadcast")[0].field("value"), std::optional<std::string>("0xF000C100"));
}

TEST(SimBm1370Init, ChipCountsAndLowTargets) {
    struct Case {
        std::uint8_t chips;
        std::uint16_t freq;
        std::size_t pll_writes;
        unsigned interval;
        std::uint32_t work_time;
    };
    // The edge rows are zero chips, which still runs the broadcasts and the ramp with interval 256
    // and no chip writes, and targets of 56 and 0 MHz, which lie below the ramp's start and so
    // write no PLL word at all while init still succeeds.
    const Case cases[] = {
        {0, 500, 71, 256, 50000000}, {1, 60, 1, 256, 50000000}, {65, 56, 0, 3, 700000}, {65, 0, 0, 3, 700000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << +c.chips << " chips @ " << c.freq);
        Fixture f;
        CaptureSubscriber logs;
        ASSERT_TRUE(f.driver.init_chain(f.chain, c.chips, c.freq).has_value());
        const auto pll = f.writes_of(0x08);
        ASSERT_EQ(pll.size(), c.pll_writes);
        if (!pll.empty()) {
            EXPECT_EQ(*pll.back().value, bm1370::pll_search(c.freq).register_word);
        }
        std::size_t per_chip = 0;
        for (const auto& w : f.engine->commands()) per_chip += w.command == 0x48 ? 1 : 0;
        EXPECT_EQ(per_chip, 5u * c.chips);
        EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::WORK_TIME), c.work_time);
        EXPECT_TRUE(logs.contains(
            fmt::format("Starting per-chip init for {} chips (addr_interval={})", c.chips, c.interval)));
        // Both ramp lines appear even when the ramp writes nothing.
        EXPECT_TRUE(logs.contains(
            fmt::format("Starting frequency ramp: 56.25 MHz -> {} MHz (6.25 MHz steps, 100ms delay)", c.freq)));
        const auto done = logs.events();
        EXPECT_TRUE(std::any_of(done.begin(), done.end(), [&](const auto& e) {
            return e.message.starts_with(fmt::format("Frequency ramp complete — target {} MHz, actual ", c.freq));
        }));
    }
}

TEST(SimBm1370, SetFrequencyOneChipOrAll) {
    Fixture f;
    CaptureSubscriber logs;
    // Address 0xFF means all chips and turns into a broadcast; another address gives a single-chip
    // write. Neither call ramps: one PLL write is followed by one 10 ms lock wait.
    ASSERT_TRUE(f.driver.set_frequency(f.chain, 0xFF, 500).has_value());
    ASSERT_TRUE(f.driver.set_frequency(f.chain, 0x03, 600).has_value());
    EXPECT_EQ(f.engine->commands(), (std::vector<ChipCommand>{all(0x08, 0x40A00211), one(3, 0x08, 0x50C00211)}));
    const auto w = f.engine->writes();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].value, 0x08000958u);
    EXPECT_EQ(w[1].value, fc::value_word(0x40A00211));
    EXPECT_EQ(w[2].value, 0x08030948u);
    EXPECT_EQ(f.clock->sleeps(), (std::vector<FakeHwClock::Duration>{10ms, 10ms}));
    EXPECT_EQ(logs.with_message("PLL lock wait complete (10ms)").size(), 2u);
    const auto e = logs.with_message("BM1370: Setting PLL frequency");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].field("chip_addr"), std::optional<std::string>("0xFF"));
    EXPECT_EQ(e[1].field("pll_reg"), std::optional<std::string>("0x50C00211"));
}

TEST(SimBm1370, ReadChipFrequency) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::uint32_t>> answers;
        std::uint8_t chip;
        std::optional<std::uint16_t> result;
        const char* error;
        std::size_t reads;
    };
    // A reading that matches the expected 500 MHz ends the call at once. Another known frequency
    // is accepted only after three reads, while a word that maps to nothing, or silence, becomes
    // an error. Address 0xFF cannot be read as such, so chip 0 is asked, as the silent case's
    // error text shows.
    const Case cases[] = {
        {"lock bit set", {0xC0A00211}, 0xFF, 500, nullptr, 1},
        {"525 while 500 expected", {0x40A80211, 0x40A80211, 0x40A80211}, 0x07, 525, nullptr, 3},
        {"silent", {}, 0xFF, std::nullopt, "FIFO timeout on chain 1: BM1370 PLL0 readback timed out for chip 0x00", 3},
        {"unmapped",
         {0x12345678, 0x12345678, 0x12345678},
         0x07,
         std::nullopt,
         "invalid parameter: BM1370 PLL0 readback 0x12345678 did not map to a known frequency",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        expect_pll0_read_back(f.driver, f, c.answers, c.chip, 500, c.result, c.error, c.reads);
        // 20 ms per read, 10 ms after each of three misses.
        EXPECT_EQ(f.clock->slept(), static_cast<int>(c.reads) * 20ms + (c.reads == 1 ? 0ms : 30ms));
    }
}

TEST(SimBm1370, ReadChipFrequencyReturnsOnAWedgedReplyFifo) {
    // The reply FIFO never runs empty here, so a drain without a limit would hang. The call has to
    // come back with the ordinary timeout error.
    Fixture f;
    expect_read_back_on_wedged_fifo(f.driver, f, 0,
                                    "FIFO timeout on chain 1: BM1370 PLL0 readback timed out for chip 0x00");
}

// The genesis block header: its double SHA-256 ends in four zero bytes.
AsicWork genesis_work(std::array<std::uint8_t, 80>& header) {
    // The raw header is also handed back through the parameter, so the caller can compare it with
    // what the driver sent.
    header = genesis_header();
    AsicWork w = header_work(header);
    w.work_id = 0x4321;
    return w;
}

TEST(SimBm1370, SendWorkIsTheHeaderInReverseWordOrder) {
    Fixture f;
    std::array<std::uint8_t, 80> header{};
    const AsicWork w = genesis_work(header);
    // No midstates: the full header is sent instead.
    ASSERT_EQ(f.driver.send_work(f.chain, w), std::uint16_t{0x4321});
    const auto words = f.engine->work_words();
    ASSERT_EQ(words.size(), 21u);
    EXPECT_EQ(words[0], 0x4321u);
    EXPECT_EQ(words[1], 0x1D00FFFFu);
    EXPECT_EQ(words[2], 0x495FAB29u);
    EXPECT_EQ(words[19], 1u);
    EXPECT_EQ(words[20], 0u);
    EXPECT_EQ(f.engine->reads_of(fc::Block::WorkTx, fc::WORK_TX_STAT_REG), 5u);

    // Words 19 down to 1, each first byte in bits 7..0, then the nonce: the
    // header whose hash the chip searches.
    std::array<std::uint8_t, 80> rebuilt{};
    for (std::size_t k = 0; k < 19; ++k) {
        const std::uint32_t word = words[19 - k];
        for (std::size_t b = 0; b < 4; ++b) rebuilt[4 * k + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    // The nonce is not part of the work item, since the chip searches for it. The header's known
    // nonce is put back at bytes 76 to 79, lowest byte first, to complete the 80 bytes.
    const std::uint32_t nonce = 0x7C2BAC1D;
    for (std::size_t b = 0; b < 4; ++b) rebuilt[76 + b] = static_cast<std::uint8_t>(nonce >> (8 * b));
    EXPECT_EQ(rebuilt, header);
    const auto hash = brovand_common::sha256d(std::span<const std::uint8_t>(rebuilt));
    EXPECT_EQ(fmt::format("{:02x}", fmt::join(hash.begin(), hash.begin() + 4, "")), "6fe28c0a");
    EXPECT_TRUE(std::all_of(hash.end() - 4, hash.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(SimBm1370, EncodeWorkLayout) {
    AsicWork w;
    // Counting bytes make a misplaced group visible. Word 4 must hold Merkle root bytes 24 to 27,
    // 18 19 1A 1B, read lowest byte first as 0x1B1A1918; word 11 starts the previous hash from its
    // last group, and word 18 ends with its first. The work id 0xFFFF passes through unshifted.
    std::iota(w.merkle_root.begin(), w.merkle_root.end(), std::uint8_t{0x00});
    std::iota(w.prev_block_hash.begin(), w.prev_block_hash.end(), std::uint8_t{0x40});
    w.merkle_tail = {0xA0, 0xA1, 0xA2, 0xA3};
    w.version = 0x20000004;
    w.nbits = 0x1703A30C;
    w.ntime = 0x65A1B2C3;
    w.work_id = 0xFFFF;
    const auto words = bm1370::encode_work(w);
    EXPECT_EQ(words[0], 0x0000FFFFu);
    EXPECT_EQ(words[3], 0xA3A2A1A0u);
    // Merkle root groups 6..0; its own last group comes from the tail.
    EXPECT_EQ(words[4], 0x1B1A1918u);
    EXPECT_EQ(words[10], 0x03020100u);
    EXPECT_EQ(words[11], 0x5F5E5D5Cu);
    EXPECT_EQ(words[18], 0x43424140u);
    EXPECT_EQ(words[19], 0x20000004u);
}

TEST(SimBm1370, OnlyTheFirstWorkItemIsLogged) {
    Fixture f;
    std::array<std::uint8_t, 80> header{};
    const AsicWork w = genesis_work(header);
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.send_work(f.chain, w).has_value());
    ASSERT_TRUE(f.driver.send_work(f.chain, w).has_value());
    const auto first = logs.with_message("BM1370: First work item — 21 FIFO words");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].field("nbits"), std::optional<std::string>("0x1D00FFFF"));
    EXPECT_EQ(first[0].field("ntime"), std::optional<std::string>("0x495FAB29"));
    EXPECT_EQ(first[0].field("work_id"), std::optional<std::string>("17185"));
    std::vector<std::string> dumped;
    for (const auto& e : logs.events()) {
        if (e.message.starts_with("WORK_TX[")) dumped.push_back(e.message);
    }
    // Both items are sent in full, 42 words together, but the dump stops after the first 12 words
    // of the first one.
    ASSERT_EQ(dumped.size(), 12u);
    EXPECT_EQ(dumped.front(), "WORK_TX[0] = 0x00004321");
    EXPECT_EQ(dumped.back(), fmt::format("WORK_TX[11] = 0x{:08X}", bm1370::encode_work(w)[11]));
    EXPECT_EQ(f.engine->work_words().size(), 42u);
    // A second driver on the same flag stays quiet too.
    logs.clear();
    const bm1370::Bm1370Driver other{f.first_work_logged};
    ASSERT_TRUE(other.send_work(f.chain, w).has_value());
    EXPECT_TRUE(logs.events().empty());
}

TEST(Bm1370Driver, VoltageRefusedAndBaudDivisorNeverDividesByZero) {
    const auto registry = brovand_asic::drivers::DriverRegistry::with_production_drivers();
    const auto d = registry.get(bm1370::CHIP_ID);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(dynamic_cast<const bm1370::Bm1370Driver*>(d.get()), nullptr);

    brovand_asic::pic::Pic16DirectHandle pic;
    CaptureSubscriber logs;
    const auto r = d->set_voltage(pic, 12000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "invalid parameter: BM1370/S21 Pro uses TAS5782M DAC for voltage control, not PIC");
    const auto e = logs.with_message("BM1370: set_voltage() not yet implemented — S21 Pro uses TAS5782M DAC, not PIC");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, brovand_common::log::Level::Warn);

    // The divisor is clock / (16 x baud) - 1. For 1,000,000 baud, 200,000,000 / 16,000,000 is 12
    // after rounding down, so the register gets 11. Baud 0 counts as 1, and 0x10000000 must give
    // the same result because 16 times it is 2^32, which is zero in 32 bits.
    EXPECT_EQ(d->fpga_baud_divisor(0, 200000000), 12499999u);
    EXPECT_EQ(d->fpga_baud_divisor(0x10000000, 200000000), 12499999u);
    EXPECT_EQ(d->fpga_baud_divisor(1000000, 200000000), fc::BAUD_1M);
}

}  // namespace
