/*
 * Pins the register words, command order, pauses and log output of a chip driver against a
 * simulated FPGA engine and a fake clock. The first group checks pure arithmetic: divider search,
 * ramp, work time and text parsing. The init tests then run init_chain on a fixture and compare
 * the recorded chip commands and FPGA writes with literal words and with values rebuilt from those
 * same functions. The remaining tests cover frequency changes, read-back, work items, voltage and
 * registration.
 */
#include <brovand_asic/drivers/bm1366.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include <brovand_asic/drivers/registry.hpp>

#include "driver_rig.hpp"

namespace {

using namespace std::chrono_literals;
using namespace brovand_asic::test;
namespace bm1366 = brovand_asic::drivers::bm1366;
using brovand_asic::drivers::PllConfig;

// A word holds the dividers of 25 MHz x feedback / refdiv / post1 / post2, with the two post
// dividers stored less one in the last byte. 0x40A00211 has feedback 0xA0 = 160, refdiv 2 and post
// dividers 2 and 2, so 25 x 160 / 2 / 2 / 2 = 500. 0x50C20240 gives 25 x 194 / 2 / 5 / 1 = 485 in
// the same way.
TEST(Bm1366Pll, DividerSearch) {
    struct Case {
        std::uint16_t mhz;
        std::uint32_t word;
    };
    // The requests 18 and 19 lie on either side of 18.4, half of the lowest setting. At 18 MHz a
    // result of 0 would be nearer than 36.7, and the search must still return a real setting.
    const Case cases[] = {
        // Exact hits take refdiv 2 (half the VCO of the refdiv-1 hit).
        {500, 0x40A00211},
        {485, 0x50C20240},
        {50, 0x40900255},
        // Nothing is nearer zero than the lowest setting (144 / 2 / 7 / 7,
        // ~36.7 MHz): it wins rather than the 3600 MHz start word.
        {0, 0x40900266},
        {10, 0x40900266},
        {18, 0x40900266},
        {19, 0x40900266},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        EXPECT_EQ(bm1366::pll_divider_search(c.mhz), c.word);
    }
    const bm1366::Bm1366Driver d;
    // The top byte differs with the VCO: 25 x 160 / 2 = 2000 MHz goes with 0x40 here, and 25 x 194
    // / 2 = 2425 MHz with 0x50 in the next check.
    EXPECT_EQ(d.pll_config(500), (PllConfig{0x40A00211, 160, 2, 2, 2}));
    EXPECT_EQ(d.pll_config(485), (PllConfig{0x50C20240, 194, 2, 5, 1}));
}

// Giving the right frequency is not enough for a match. By its fields 0x50C80141 is 500 MHz as
// well, 25 x 200 / 1 / 5 / 2, yet it must be refused, because the search yields 0x40A00211 for
// 500.
TEST(Bm1366Pll, ReadBackMapping) {
    EXPECT_EQ(bm1366::frequency_for_pll_word(0x40A00211), std::optional<std::uint16_t>(500));
    // Bit 31 is set on top of the 500 MHz word and must not disturb the match; the read-back cases
    // further down call it the lock bit.
    EXPECT_EQ(bm1366::frequency_for_pll_word(0xC0A00211), std::optional<std::uint16_t>(500));
    EXPECT_EQ(bm1366::frequency_for_pll_word(bm1366::pll_divider_search(350)), std::optional<std::uint16_t>(350));
    EXPECT_EQ(bm1366::frequency_for_pll_word(bm1366::pll_divider_search(750)), std::optional<std::uint16_t>(750));
    // A BM1362 word, and a frequency off the 25 MHz grid.
    EXPECT_EQ(bm1366::frequency_for_pll_word(0x50C80141), std::nullopt);
    EXPECT_EQ(bm1366::frequency_for_pll_word(0x50C20240), std::nullopt);
}

TEST(Bm1366Pll, RampWorkTimeAndHashCounting) {
    // Steps are 6.25 MHz above 50, cut to whole MHz: 56.25, 62.5, 68.75 and 75 become 56, 62, 68
    // and 75. For 485 there are 69 full steps up to 481.25 and then the target itself, 70 entries
    // in all.
    const auto ramp = bm1366::frequency_ramp(485);
    ASSERT_EQ(ramp.size(), 70u);
    EXPECT_EQ((std::vector<std::uint16_t>(ramp.begin(), ramp.begin() + 8)),
              (std::vector<std::uint16_t>{56, 62, 68, 75, 81, 87, 93, 100}));
    EXPECT_EQ(ramp.back(), 485);
    // For targets of 50 and 0 there is nothing to climb. init_chain then depends on its final PLL
    // write to set the frequency at all.
    EXPECT_TRUE(bm1366::frequency_ramp(50).empty());
    EXPECT_TRUE(bm1366::frequency_ramp(0).empty());
    EXPECT_EQ(bm1366::frequency_ramp(51), std::vector<std::uint16_t>{51});

    // 1.8 x 2^20 hashes at 500 MHz take 3.77 ms.
    EXPECT_EQ(bm1366::work_time_for(500), 377487u);
    // The count is in units of 10 ns: 3.77487 ms at 500 MHz gives 377487, and 750 MHz needs two
    // thirds of that. Zero MHz has no finite time and gets the largest 32-bit value.
    EXPECT_EQ(bm1366::work_time_for(750), 251658u);
    EXPECT_EQ(bm1366::work_time_for(0), 0xFFFFFFFFu);

    EXPECT_EQ(bm1366::hash_counting_number(0), 0x115Au);
    // The value changes between 77 and 78 chips, and both sides of that step are pinned.
    EXPECT_EQ(bm1366::hash_counting_number(77), 0x115Au);
    EXPECT_EQ(bm1366::hash_counting_number(78), 0x151Cu);
    EXPECT_EQ(bm1366::hash_counting_number(110), 0x151Cu);
}

TEST(Bm1366Pll, RegisterValueText) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    // Blanks around the text are dropped, and one plus sign may stand directly before the digits.
    // It has to follow the prefix, so 0x+10 is 16 while +0x10 is refused. Values beyond 32 bits
    // are refused and not wrapped.
    const Case cases[] = {
        {"0x1EB5", 0x1EB5},   {"0X1eb5", 0x1EB5}, {" \t7861\n ", 7861},      {"+7861", 7861},
        {"0x+10", 0x10},      {"4294967295", 0xFFFFFFFF}, {"0xFFFFFFFF", 0xFFFFFFFF}, {"0x", std::nullopt},
        {"-5", std::nullopt}, {"12abc", std::nullopt},    {"", std::nullopt},         {"   ", std::nullopt},
        {"+", std::nullopt},  {"0xG1", std::nullopt},     {"0x100000000", std::nullopt},
        {"4294967296", std::nullopt}, {"+0x10", std::nullopt}, {"0x-1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bm1366::parse_register_value(c.text), c.value);
    }
}

struct Fixture : ChainRig {
    bm1366::Bm1366Driver driver;
    // Clears the override variable, so that a value in the environment of the machine running the
    // tests cannot change the expected write to register 0x10.
    EnvOverride no_override = EnvOverride::unset(std::string(bm1366::HASH_COUNTING_ENV));

    Fixture() : ChainRig(fc::FpgaChainLayout::Am2Uio16, 2) {
        // At the 115200 class init_chain sends no hot-start broadcast; the hot-start test
        // overwrites this value.
        engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_115200_CLASS);
    }

};

// Command 0x58 addresses the whole chain and leaves the chip byte at 0, while 0x48 below goes to
// the one chip named.
ChipCommand all(std::uint8_t reg, std::uint32_t v) { return {0x58, 0x09, 0, reg, v}; }
ChipCommand one(std::uint8_t chip, std::uint8_t reg, std::uint32_t v) { return {0x48, 0x09, chip, reg, v}; }

TEST(SimBm1366Init, FullChainAt485) {
    Fixture f;
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.init_chain(f.chain, 110, 485).has_value());

    EXPECT_FALSE(logs.contains("Hot start baud reset: sent MiscCtrl at current baud — ASICs switching to default"));
    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::BAUD_REG), fc::BAUD_1M);
    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::WORK_TIME), bm1366::work_time_for(485));

    const auto cmds = f.engine->commands();
    // The list runs on to the first write for chip address 2. That pins both the address step and
    // the order: chip 0 gets its five registers before the next chip is started.
    const std::vector<ChipCommand> head = {
        all(0xA4, 0x9000FFFF), all(0xA4, 0x9000FFFF), all(0xA4, 0x9000FFFF), all(0xA8, 0x00070000),
        all(0x18, 0xFF0FC100), all(0x3C, 0x80008540), all(0x3C, 0x80008020), all(0x14, 0x000000FF),
        all(0x54, 0x00000003), all(0x58, 0x02111111), one(0, 0x2C, 0x007C0003),
        // Chip 0's five registers.
        one(0, 0xA8, 0x000701F0), one(0, 0x18, 0xF000C100), one(0, 0x3C, 0x80008540), one(0, 0x3C, 0x80008020),
        one(0, 0x3C, 0x800082AA), one(2, 0xA8, 0x000701F0)};
    ASSERT_GT(cmds.size(), head.size());
    EXPECT_EQ(std::vector<ChipCommand>(cmds.begin(), cmds.begin() + static_cast<std::ptrdiff_t>(head.size())), head);

    // 256 / 110 = 2: chips at 0, 2, ..., 218.
    std::vector<std::uint8_t> per_chip;
    for (const auto& c : f.writes_of(0xA8)) {
        // The earlier broadcast to register 0xA8 has command 0x58 and must stay out of this list.
        if (c.command == 0x48) per_chip.push_back(c.chip);
    }
    ASSERT_EQ(per_chip.size(), 110u);
    for (std::size_t i = 0; i < per_chip.size(); ++i) EXPECT_EQ(per_chip[i], 2 * i);

    // The ramp 56, 62, 68, ... 485, then 485 once more.
    std::vector<std::uint32_t> expected_pll;
    for (const std::uint16_t mhz : bm1366::frequency_ramp(485)) expected_pll.push_back(bm1366::pll_divider_search(mhz));
    expected_pll.push_back(0x50C20240);
    std::vector<std::uint32_t> pll;
    for (const auto& c : f.writes_of(0x08)) pll.push_back(*c.value);
    EXPECT_EQ(pll, expected_pll);
    EXPECT_EQ(pll.size(), 71u);

    // The tail: final PLL, Hash Counting Number, version mask, FastUART.
    const std::vector<ChipCommand> tail = {all(0x08, 0x50C20240), all(0x10, 0x0000151C), all(0xA4, 0x9000FFFF),
                                           all(0x28, 0x11300200)};
    EXPECT_EQ(std::vector<ChipCommand>(cmds.end() - 4, cmds.end()), tail);
    // The FPGA follows the chips to 1 Mbaud only after the FastUART write.
    const auto writes = f.engine->writes();
    const auto baud_writes = std::count_if(writes.begin(), writes.end(), [](const FpgaChainEngine::Access& a) {
        return a.block == fc::Block::Common && a.offset == fc::BAUD_REG;
    });
    // The fixture's poke does not appear in the write log, so both of these writes come from the
    // driver.
    EXPECT_EQ(baud_writes, 2);
    EXPECT_EQ(writes.back(), (FpgaChainEngine::Access{true, fc::Block::Common, fc::BAUD_REG, fc::BAUD_1M}));

    // 215 ms of fixed pauses, 1 ms per chip, 100 ms per PLL write.
    EXPECT_EQ(f.clock->slept(), 215ms + 110ms + 71 * 100ms);

    const auto done = logs.with_message(
        "BM1366: Chain configuration complete — 110 chips at 485 MHz, version rolling enabled");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("chain_id"), std::optional<std::string>("2"));
    const auto ramp_done = logs.with_message("Frequency ramp complete — all chips at 485 MHz");
    ASSERT_EQ(ramp_done.size(), 1u);
    EXPECT_EQ(ramp_done[0].field("pll_reg"), std::optional<std::string>("0x50C20240"));
    const auto wt = logs.with_message("WORK_TIME set for 485 MHz, 4 midstates");
    ASSERT_EQ(wt.size(), 1u);
    EXPECT_EQ(wt[0].field("work_time"), std::optional<std::string>(fmt::format("0x{:08X}", bm1366::work_time_for(485))));
    const auto hc = logs.with_message("Hash Counting Number set for 110-chip BM1366 chain");
    ASSERT_EQ(hc.size(), 1u);
    EXPECT_EQ(hc[0].field("hash_counting"), std::optional<std::string>("0x0000151C"));
    EXPECT_TRUE(logs.contains("Per-chip register configuration complete (5 registers x 110 chips)"));
}

TEST(SimBm1366Init, HotStartSpeaksAtTheCurrentRateFirst) {
    Fixture f;
    // Replaces the fixture's 115200, so the chain looks as if an earlier run had left it at the
    // fast rate.
    f.engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_1M);
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.init_chain(f.chain, 4, 500).has_value());
    const auto hot = logs.with_message("Hot start baud reset: sent MiscCtrl at current baud — ASICs switching to default");
    ASSERT_EQ(hot.size(), 1u);
    EXPECT_EQ(hot[0].field("current_baud_div"), std::optional<std::string>("0x0B"));
    // The MiscCtrl broadcast goes out before BAUD_REG drops to 115200.
    const auto log = f.engine->log();
    const auto first_cmd = std::find_if(log.begin(), log.end(), [](const FpgaChainEngine::Access& a) {
        return a.write && a.block == fc::Block::CmdRx;
    });
    const auto slow = std::find(log.begin(), log.end(),
                                FpgaChainEngine::Access{true, fc::Block::Common, fc::BAUD_REG, fc::BAUD_115200_CLASS});
    // Both entries must be found before their positions are compared: a missing baud write would
    // leave slow at the end, and the less-than would then pass for the wrong reason.
    ASSERT_NE(first_cmd, log.end());
    ASSERT_NE(slow, log.end());
    EXPECT_LT(first_cmd, slow);
    EXPECT_EQ(f.engine->commands().front(), all(0x18, 0xFF0FC100));
    EXPECT_EQ(f.clock->sleeps().front(), 10ms);
}

// 500 MHz takes 72 steps of 6.25 MHz above 50 and the final write, 73 in all, even with no chips
// on the chain. An override that does not parse falls back to the value for the chip count, so the
// ignored cases expect 0x151C for 110 chips and 0x115A for 60.
TEST(SimBm1366Init, EdgeCountsTargetsAndOverride) {
    struct Case {
        const char* name;
        std::uint8_t chips;
        std::uint16_t freq;
        std::optional<std::string> env;
        std::size_t pll_writes;
        std::uint32_t hash_counting;
    };
    const Case cases[] = {
        {"no chips", 0, 500, std::nullopt, 73, 0x115A},
        {"60 chips", 60, 500, std::nullopt, 73, 0x115A},
        {"hex override", 110, 500, "0x1EB5", 73, 0x1EB5},
        {"decimal override with blanks", 110, 500, " 7861 ", 73, 0x1EB5},
        {"bare prefix ignored", 110, 500, "0x", 73, 0x151C},
        {"negative ignored", 110, 500, "-5", 73, 0x151C},
        {"junk ignored", 60, 500, "12abc", 73, 0x115A},
        {"not text ignored", 60, 500, std::string("\xFF\xFE"), 73, 0x115A},
        {"target 50: final write only", 60, 50, std::nullopt, 1, 0x115A},
        {"target 0: final write only", 60, 0, std::nullopt, 1, 0x115A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::optional<EnvOverride> env;
        // Set after the fixture, whose member has just cleared the same variable; in the opposite
        // order the case's value would be lost.
        if (c.env) env.emplace(std::string(bm1366::HASH_COUNTING_ENV), *c.env);
        CaptureSubscriber logs;
        ASSERT_TRUE(f.driver.init_chain(f.chain, c.chips, c.freq).has_value());
        EXPECT_EQ(f.writes_of(0x10), (std::vector<ChipCommand>{all(0x10, c.hash_counting)}));
        const auto pll = f.writes_of(0x08);
        ASSERT_EQ(pll.size(), c.pll_writes);
        // For a target of 0 this is the lowest setting, 0x40900266, and not a word for 0 MHz.
        EXPECT_EQ(*pll.back().value, bm1366::pll_divider_search(c.freq));
        std::size_t per_chip = 0;
        for (const auto& w : f.engine->commands()) per_chip += (w.command == 0x48 && w.reg == 0xA8) ? 1 : 0;
        EXPECT_EQ(per_chip, c.chips);
        EXPECT_EQ(logs.contains(fmt::format("Per-chip register configuration complete (5 registers x {} chips)",
                                            c.chips)),
                  c.chips != 0);
        // Addresses are 4 apart, so the last of the 60 chips sits at 59 x 4 = 236.
        if (c.chips == 60) {
            // 256 / 60 = 4.
            EXPECT_EQ(f.writes_of(0xA8).back().chip, 236);
        }
    }
}

TEST(SimBm1366, SetFrequencyOneChipOrAll) {
    Fixture f;
    CaptureSubscriber logs;
    // 0xFF selects the whole chain and becomes a broadcast; 0x03 in the next call becomes a
    // command to that chip.
    ASSERT_TRUE(f.driver.set_frequency(f.chain, 0xFF, 500).has_value());
    ASSERT_TRUE(f.driver.set_frequency(f.chain, 0x03, 485).has_value());
    EXPECT_EQ(f.engine->commands(), (std::vector<ChipCommand>{all(0x08, 0x40A00211), one(3, 0x08, 0x50C20240)}));
    const auto w = f.engine->writes();
    ASSERT_EQ(w.size(), 4u);
    // A command takes two words, which makes four writes for two commands. The first word packs
    // the header bytes from the low end up, so 58 09 00 08 reads 0x08000958. The second carries
    // the value high byte first, so 0x40A00211 reads 0x1102A040.
    EXPECT_EQ(w[0].value, 0x08000958u);
    EXPECT_EQ(w[1].value, 0x1102A040u);
    EXPECT_EQ(w[2].value, 0x08030948u);
    EXPECT_EQ(f.clock->sleeps(), (std::vector<FakeHwClock::Duration>{10ms, 10ms}));
    const auto e = logs.with_message("BM1366: Setting frequency");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].field("chip_addr"), std::optional<std::string>("0x03"));
    EXPECT_EQ(e[1].field("pll_reg"), std::optional<std::string>("0x50C20240"));
}

TEST(SimBm1366, ReadChipFrequency) {
    // After the name come the replies, chip, requested MHz, result, error text and number of
    // reads. A reply that matches the request ends the reading at once; otherwise three reads are
    // made and the last one decides. Asking for 525 and reading 500 therefore returns 500 and no
    // error. The mapping error quotes the third reply, 0xD0C80141, with bit 31 still set.
    const Pll0ReadBackCase cases[] = {
        {"first read matches", {0x40A00211}, 0xFF, 500, 500, nullptr, 1},
        {"lock bit set", {0xC0A00211}, 0x04, 500, 500, nullptr, 1},
        {"another grid frequency after three", {std::nullopt, 0x40A00211, 0x40A00211}, 0x04, 525, 500, nullptr, 3},
        {"silent", {}, 0x04, 500, std::nullopt,
         "FIFO timeout on chain 2: BM1366 PLL0 readback timed out for chip 0x04", 3},
        {"BM1362 word does not map",
         {0x50C80141, 0x50C80141, 0xD0C80141},
         0x04,
         500,
         std::nullopt,
         "invalid parameter: BM1366 PLL0 readback 0xD0C80141 did not map to a known frequency",
         3},
    };
    expect_pll0_read_backs_10ms_apart<Fixture>(cases);
}

TEST(SimBm1366, ReadChipFrequencyReturnsOnAWedgedReplyFifo) {
    Fixture f;
    // The expected error is the timeout text that a silent chain gives, here for chip 0x00.
    expect_read_back_on_wedged_fifo(f.driver, f, 0,
                                    "FIFO timeout on chain 2: BM1366 PLL0 readback timed out for chip 0x00");
}

TEST(SimBm1366, SendWorkIsTheMidstateItem) {
    for (const std::uint8_t shift : {std::uint8_t{2}, std::uint8_t{3}}) {
        // The unary plus turns the byte into an int, so the trace shows 2 or 3 and not a control
        // character.
        SCOPED_TRACE(+shift);
        Fixture f;
        expect_first_midstate_item(f.driver, f, shift, shift);
    }
    Fixture f;
    expect_empty_work_refused(f.driver, f);
}

TEST(SimBm1366, SetVoltageThroughThePic16) {
    Pic16Rig rig(0x55);
    ASSERT_NE(rig.pic.bus, nullptr);
    const bm1366::Bm1366Driver d;
    ASSERT_TRUE(d.set_voltage(rig.pic, 8600).has_value());
    EXPECT_EQ(rig.pic.dac, 143);
    // From here on the PIC's address is not acknowledged, so a failing call follows one that
    // succeeded.
    rig.board.bus0->nack_address(0x55, true);
    const auto r = d.set_voltage(rig.pic, 12800);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), brovand_asic::AsicError::Kind::Pic);
    // The stored DAC value must not move on failure: after the refused 12800 it still holds the
    // 143 set for 8600.
    EXPECT_EQ(rig.pic.dac, 143);
}

TEST(Bm1366Driver, RegisteredAndBaudDivisorNeverDividesByZero) {
    const auto registry = brovand_asic::drivers::DriverRegistry::with_production_drivers();
    const auto d = registry.get(bm1366::CHIP_ID);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(dynamic_cast<const bm1366::Bm1366Driver*>(d.get()), nullptr);
    // A rate of zero and 0x10000000, whose 16-fold is 2^32 and wraps to zero in 32 bits, both give
    // 200000000 / 16 - 1 = 12499999. A normal rate of 1000000 gives 200000000 / 16000000 = 12,
    // less one, which is 0x0B.
    EXPECT_EQ(d->fpga_baud_divisor(0, 200000000), 12499999u);
    EXPECT_EQ(d->fpga_baud_divisor(0x10000000, 200000000), 12499999u);
    EXPECT_EQ(d->fpga_baud_divisor(1000000, 200000000), fc::BAUD_1M);
    EXPECT_EQ(d->job_interval_ms(0), 100u);
    EXPECT_EQ(d->job_interval_ms(110), 18u);
}

}  // namespace
