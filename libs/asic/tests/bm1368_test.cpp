/*
 * Pins the behaviour of a second chip driver with the same kind of simulated chain, fake clock and
 * log capture. The arithmetic tests cover the divider choice, the read-back and a ramp in 6.25 MHz
 * steps, and the init tests check that init_chain sends just those ramp words between its register
 * passes. Two environment variables can change the results, one for the divider choice and one for
 * the UART register, so the tests clear or set them before calling the driver. The last tests
 * cover read-back, the twelve-word work item and registration.
 */
#include <brovand_asic/drivers/bm1368.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include <brovand_asic/drivers/registry.hpp>

#include "driver_rig.hpp"

namespace {

using namespace std::chrono_literals;
using namespace brovand_asic::test;
namespace bm1368 = brovand_asic::drivers::bm1368;
using brovand_asic::drivers::PllConfig;

// An empty optional leaves the switch unset. The caller must keep the returned object, since it is
// what holds the setting in place while the driver code reads it.
EnvOverride clamp(const std::optional<std::string>& value) { return env_switch(bm1368::JIG_VCO_CLAMP_ENV, value); }

// The last field of the parameters is the frequency really reached, 25 MHz x feedback / refdiv /
// post1 / post2: for 470 that is 25 x 225 / 2 / 6 / 1 = 468.75. The expected frequencies are exact
// in binary, so comparing them as doubles is sound.
TEST(Bm1368Pll, TableAndSearch) {
    struct Case {
        double mhz;
        std::optional<std::string> clamp;
        bm1368::PllParams params;
        std::uint32_t word;
    };
    // The clamp rules out low VCO settings. 600 MHz moves from 25 x 144 / 2 = 1800 MHz to 25 x 192
    // / 2 = 2400, while 500 keeps its 2000. For 478.125 the exact hit at 1912.5 is dropped for
    // 477.5 at 2387.5, so the limit lies above 1912.5 and no higher than 2000. The value 1 turns
    // the clamp on and the word true does not. The request 53.125 is halfway between 50 and 56.25
    // and goes up.
    const Case cases[] = {
        {400, std::nullopt, {160, 2, 5, 1, 400}, 0x40A00240},
        {475, std::nullopt, {190, 2, 5, 1, 475}, 0x40BE0240},
        // Nearest 6.25 MHz step: 468.75 (VCO 2812.5).
        {470, std::nullopt, {225, 2, 6, 1, 468.75}, 0x50E10250},
        {53.125, std::nullopt, {162, 2, 6, 6, 56.25}, 0x40A20255},
        // The refdiv-1 hit 160/1/4/2 reaches 500 too, at twice the VCO.
        {500, std::nullopt, {160, 2, 2, 2, 500}, 0x40A00211},
        {500, "1", {160, 2, 2, 2, 500}, 0x40A00211},
        {600, std::nullopt, {144, 2, 3, 1, 600}, 0x40900220},
        {600, "1", {192, 2, 2, 2, 600}, 0x50C00211},
        {600, "true", {144, 2, 3, 1, 600}, 0x40900220},
        // 481.25 is not in the table: searched.
        {478.125, std::nullopt, {153, 2, 2, 2, 478.125}, 0x40990211},
        {478.125, "1", {191, 2, 5, 1, 477.5}, 0x40BF0240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mhz << " clamp " << c.clamp.value_or("unset"));
        const EnvOverride env = clamp(c.clamp);
        const auto p = bm1368::pll_params_for(c.mhz);
        EXPECT_EQ(p, c.params);
        EXPECT_EQ(bm1368::pll_word(p), c.word);
    }
    // The objects made in the loop are gone by now, so the switch is cleared again for the two
    // driver calls.
    const EnvOverride env = clamp(std::nullopt);
    const bm1368::Bm1368Driver d;
    EXPECT_EQ(d.pll_config(400), (PllConfig{0x40A00240, 160, 2, 5, 1}));
    EXPECT_EQ(d.pll_config(470), (PllConfig{0x50E10250, 225, 2, 6, 1}));
}

TEST(Bm1368Pll, ReadBackDecoding) {
    const EnvOverride env = clamp(std::nullopt);
    // Bit 31 is ignored, as in the lock bit case further down, so this is the word for 400 MHz.
    EXPECT_EQ(bm1368::decode_pll_readback(0xC0A00240), std::optional<std::uint16_t>(400));
    EXPECT_EQ(bm1368::decode_pll_readback(0x40A00211), std::optional<std::uint16_t>(500));
    EXPECT_EQ(bm1368::decode_pll_readback(0x40900220), std::optional<std::uint16_t>(600));
    // By its fields this word is 25 x 160 / 2 / 5 / 2 = 200 MHz, and it must be refused even
    // though it differs from the 400 MHz word in one bit.
    EXPECT_EQ(bm1368::decode_pll_readback(0x40A00241), std::nullopt);
    // 468.75 is not one of the candidates.
    EXPECT_EQ(bm1368::decode_pll_readback(0x50E10250), std::nullopt);
}

TEST(Bm1368Pll, RampSteps) {
    const EnvOverride env = clamp(std::nullopt);
    struct Case {
        std::uint16_t mhz;
        std::size_t steps;
        std::uint32_t last_centi;
    };
    // The target is rounded to the nearest 6.25 MHz step: 478 falls back to 475 and 479 goes up to
    // 481.25. It is then held between 56.25 and 600, so 650 ends like 600, and 0 still gives one
    // step. 475 takes (47500 - 5625) / 625 + 1 = 68 steps.
    const Case cases[] = {
        {475, 68, 47500}, {470, 67, 46875}, {478, 68, 47500}, {479, 69, 48125},
        {600, 88, 60000}, {650, 88, 60000}, {60, 2, 6250},    {0, 1, 5625},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        const auto steps = bm1368::frequency_ramp(c.mhz);
        ASSERT_EQ(steps.size(), c.steps);
        EXPECT_EQ(steps.front().centi_mhz, 5625u);
        EXPECT_EQ(steps.front().word, 0x40A20255u);
        EXPECT_EQ(steps.back().centi_mhz, c.last_centi);
        for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_EQ(steps[i].centi_mhz, steps[i - 1].centi_mhz + 625);
    }
    const auto to600 = bm1368::frequency_ramp(600);
    // Index 67 is 475 MHz, a table entry, and index 68 is 481.25, which has to be searched. The
    // ramp therefore crosses from one source of dividers to the other at this point.
    EXPECT_EQ(to600[67], (bm1368::RampStep{47500, 0x40BE0240}));
    EXPECT_EQ(to600[68].word, bm1368::pll_word(bm1368::pll_params_for(481.25)));
    EXPECT_EQ(to600.back().word, 0x40900220u);

    // The work time is 50000000 divided by the chip count, cut to a whole number: 50000000 / 108 =
    // 462962, or 0x00071072. Unlike the ramp it does not depend on the frequency, and no chips
    // gives the largest 32-bit value.
    EXPECT_EQ(bm1368::work_time_for(108), 0x00071072u);
    EXPECT_EQ(bm1368::work_time_for(1), 50000000u);
    EXPECT_EQ(bm1368::work_time_for(255), 196078u);
    EXPECT_EQ(bm1368::work_time_for(0), 0xFFFFFFFFu);
}

struct Fixture : ChainRig {
    bm1368::Bm1368Driver driver;
    // Both switches are cleared with the fixture, because the ramp words and the FastUART write
    // would otherwise depend on the environment the tests run in.
    EnvOverride no_clamp = clamp(std::nullopt);
    EnvOverride no_override = EnvOverride::unset(std::string(bm1368::FAST_UART_ENV));

    Fixture() : ChainRig(fc::FpgaChainLayout::Am2Uio16, 3) {}
};

ChipCommand all(std::uint8_t reg, std::uint32_t v) { return {0x58, 0x09, 0, reg, v}; }
ChipCommand one(std::uint8_t chip, std::uint8_t reg, std::uint32_t v) { return {0x48, 0x09, chip, reg, v}; }

TEST(SimBm1368Init, FullChainAt475) {
    Fixture f;
    // The register starts at the fast rate on purpose. The command list below must still open with
    // the version mask, so this driver sends no MiscCtrl broadcast ahead of it.
    f.engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_1M);
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.init_chain(f.chain, 108, 475).has_value());

    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::BAUD_REG), fc::BAUD_1_5625M);
    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::WORK_TIME), 0x00071072u);

    const auto cmds = f.engine->commands();
    // Chip address 2 closes the list, which shows that all five registers of chip 0 are written
    // before the next chip's turn.
    const std::vector<ChipCommand> head = {
        all(0xA4, 0x9000FFFF), all(0xA4, 0x9000FFFF), all(0xA4, 0x9000FFFF), all(0xA4, 0x9000FFFF),
        all(0xA8, 0x00070000), all(0x18, 0xFF0FC100), all(0x3C, 0x80008B00), all(0x3C, 0x80008018),
        all(0x14, 0x0000007F), all(0x54, 0x00000003), all(0x58, 0x02111111), one(0, 0x2C, 0x007C0003),
        one(0, 0xA8, 0x000701F0), one(0, 0x18, 0xF000C100), one(0, 0x3C, 0x80008B00), one(0, 0x3C, 0x80008018),
        one(0, 0x3C, 0x800082AA), one(2, 0xA8, 0x000701F0)};
    ASSERT_GT(cmds.size(), head.size());
    EXPECT_EQ(std::vector<ChipCommand>(cmds.begin(), cmds.begin() + static_cast<std::ptrdiff_t>(head.size())), head);

    std::vector<std::uint8_t> per_chip;
    for (const auto& c : f.writes_of(0xA8)) {
        if (c.command == 0x48) per_chip.push_back(c.chip);
    }
    ASSERT_EQ(per_chip.size(), 108u);
    EXPECT_EQ(per_chip.back(), 214);
    for (std::size_t i = 0; i < per_chip.size(); ++i) EXPECT_EQ(per_chip[i], 2 * i);

    std::vector<std::uint32_t> pll;
    for (const auto& c : f.writes_of(0x08)) pll.push_back(*c.value);
    std::vector<std::uint32_t> ramp;
    for (const auto& s : bm1368::frequency_ramp(475)) ramp.push_back(s.word);
    // The ramp already ends on the target, so the PLL writes must equal it exactly, with no extra
    // write at the end.
    EXPECT_EQ(pll, ramp);
    ASSERT_EQ(pll.size(), 68u);
    EXPECT_EQ(pll.back(), 0x40BE0240u);

    // After the per-chip pass: TicketMask again, the ramp, then FastUART,
    // Hash Counting Number and the final version mask.
    const std::vector<ChipCommand> tail = {all(0x28, 0x11300200), all(0x10, 0x000015A4), all(0xA4, 0x9000FFFF)};
    EXPECT_EQ(std::vector<ChipCommand>(cmds.end() - 3, cmds.end()), tail);
    // The last entry of head is the first command for the second chip. The 107 chips after chip 0
    // fill 5 x 107 = 535 places from there, so this index, 17 + 535 = 552, is the first command
    // behind the per-chip pass.
    EXPECT_EQ(cmds[head.size() - 1 + 5 * 107], all(0x14, 0x0000007F));

    // 10 + 10 ms, 5 ms per chip, 10 ms per ramp step, 100 ms after the baud
    // switch.
    EXPECT_EQ(f.clock->slept(), 20ms + 108 * 5ms + 68 * 10ms + 100ms);

    for (const char* text :
         {"BM1368: Configuring 108 chips at 475 MHz", "FPGA baud set to 115200", "Version mask set (x4)",
          "Reg 0xA8 = 0x00070000", "MiscCtrl = 0xFF0FC100", "CoreRegCtrl[1] = 0x80008B00", "CoreRegCtrl[2] = 0x80008018",
          "TicketMask init = 0x0000007F", "AnalogMux = 0x00000003", "IODriver = 0x02111111",
          "UARTRelay = 0x007C0003 on reg 0x2C", "Per-chip init complete for 108 chips",
          "TicketMask set to difficulty 128 (mask=0x0000007F)", "PLL ramp step 56.25 MHz", "PLL ramp step 475.00 MHz",
          "FastUART = 0x11300200 (1 Mbaud default)", "FPGA baud upgraded to 1.5M (BAUD_REG=0x07)",
          "HashCounting = 0x000015A4", "Final version mask = 0x9000FFFF", "WORK_TIME set for 108 chips at 475 MHz",
          "BM1368: Chain configuration complete — 108 chips at 475 MHz"}) {
        SCOPED_TRACE(text);
        const auto e = logs.with_message(text);
        // Asking for one match catches a message logged twice as well as a missing one, and it
        // guards the index below.
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].field("chain_id"), std::optional<std::string>("3"));
    }
    EXPECT_EQ(logs.with_message("WORK_TIME set for 108 chips at 475 MHz")[0].field("work_time"),
              std::optional<std::string>("0x00071072"));
    EXPECT_EQ(logs.with_message("PLL ramp step 475.00 MHz")[0].field("pll_reg"),
              std::optional<std::string>("0x40BE0240"));
}

// The FastUART value comes from the environment if it parses, in hex or decimal with blanks
// allowed around it: +4660 and 0X1234 both send 0x00001234. Text that does not parse sends the
// default. The note in the log depends on the value and not on where it came from, so an override
// equal to the default is logged as the default.
TEST(SimBm1368Init, ChipCountsTargetsAndFastUartOverride) {
    struct Case {
        const char* name;
        std::uint8_t chips;
        std::uint16_t freq;
        std::optional<std::string> fast_uart;
        std::uint32_t sent;
        const char* note;
        std::size_t ramp;
        std::chrono::milliseconds per_chip_pauses;
    };
    const char* DEFAULT = "1 Mbaud default";
    const char* OVERRIDE = "operator override (3 Mbaud capability; FPGA/host baud unchanged — flagged followup)";
    // The single chip adds no per-chip pause, while two chips add 5 ms each. The ramp runs in full
    // even with no chips.
    const Case cases[] = {
        {"one chip", 1, 470, std::nullopt, 0x11300200, DEFAULT, 67, 0ms},
        {"no chips", 0, 600, std::nullopt, 0x11300200, DEFAULT, 88, 0ms},
        {"default with blanks", 2, 475, " 0x11300200\t", 0x11300200, DEFAULT, 68, 10ms},
        {"upper-case prefix", 2, 475, "0X1234", 0x00001234, OVERRIDE, 68, 10ms},
        {"decimal", 2, 475, "+4660", 0x00001234, OVERRIDE, 68, 10ms},
        {"negative", 2, 475, "-5", 0x11300200, DEFAULT, 68, 10ms},
        {"bare prefix", 2, 475, "0x", 0x11300200, DEFAULT, 68, 10ms},
        {"bad digit", 2, 475, "0xG1", 0x11300200, DEFAULT, 68, 10ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::optional<EnvOverride> env;
        // Must come after the fixture, which clears this variable when it is built.
        if (c.fast_uart) env.emplace(std::string(bm1368::FAST_UART_ENV), *c.fast_uart);
        CaptureSubscriber logs;
        ASSERT_TRUE(f.driver.init_chain(f.chain, c.chips, c.freq).has_value());
        EXPECT_EQ(f.writes_of(0x28), (std::vector<ChipCommand>{all(0x28, c.sent)}));
        const auto e = logs.with_message(fmt::format("FastUART = 0x{:08X} ({})", c.sent, c.note));
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].field("fast_uart"), std::optional<std::string>(fmt::format("0x{:08X}", c.sent)));
        // The FPGA moves to 1.5625 Mbaud whatever the chips were told.
        EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::BAUD_REG), fc::BAUD_1_5625M);
        EXPECT_EQ(f.writes_of(0x08).size(), c.ramp);
        std::size_t per_chip = 0;
        for (const auto& w : f.engine->commands()) per_chip += (w.command == 0x48 && w.reg == 0xA8) ? 1 : 0;
        EXPECT_EQ(per_chip, c.chips);
        EXPECT_EQ(f.clock->slept(), 20ms + c.per_chip_pauses + static_cast<int>(c.ramp) * 10ms + 100ms);
        // With no chips this is the 0xFFFFFFFF case, so init_chain must get through it without
        // dividing by zero.
        EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::WORK_TIME), bm1368::work_time_for(c.chips));
    }
}

TEST(SimBm1368, SetFrequencyOneChipOrAll) {
    Fixture f;
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.set_frequency(f.chain, 0xFF, 500).has_value());
    ASSERT_TRUE(f.driver.set_frequency(f.chain, 0x10, 400).has_value());
    EXPECT_EQ(f.engine->commands(), (std::vector<ChipCommand>{all(0x08, 0x40A00211), one(0x10, 0x08, 0x40A00240)}));
    const auto w = f.engine->writes();
    ASSERT_EQ(w.size(), 4u);
    // Header bytes are packed from the low end up: 58 09 00 08 here, and 48 09 10 08 for the
    // single chip in w[2]. The words between them, w[1] and w[3], carry the values.
    EXPECT_EQ(w[0].value, 0x08000958u);
    EXPECT_EQ(w[2].value, 0x08100948u);
    EXPECT_EQ(f.clock->sleeps(), (std::vector<FakeHwClock::Duration>{10ms, 10ms}));
    const auto e = logs.with_message("BM1368: Setting PLL frequency");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].field("chip_addr"), std::optional<std::string>("0x10"));
    EXPECT_EQ(e[1].field("pll_reg"), std::optional<std::string>("0x40A00240"));
    // The logged dividers are the ones for 400 MHz: 25 x 160 / 2 / 5 / 1.
    EXPECT_EQ(e[1].field("fb_div"), std::optional<std::string>("160"));
    EXPECT_EQ(e[1].field("ref_div"), std::optional<std::string>("2"));
    EXPECT_EQ(e[1].field("post_div1"), std::optional<std::string>("5"));
    EXPECT_EQ(e[1].field("post_div2"), std::optional<std::string>("1"));
}

TEST(SimBm1368, ReadChipFrequency) {
    // The third case asks for 400 and reads 500 twice around a silent read. After three reads the
    // frequency found is returned although it is not the one asked for. The last case reads a word
    // outside the candidates and ends in an error that quotes it.
    const Pll0ReadBackCase cases[] = {
        {"first read matches", {0x40A00240}, 0xFF, 400, 400, nullptr, 1},
        {"lock bit set", {0xC0A00240}, 0x10, 400, 400, nullptr, 1},
        {"another candidate after three", {0x40A00211, std::nullopt, 0x40A00211}, 0x10, 400, 500, nullptr, 3},
        {"silent", {}, 0x10, 400, std::nullopt, "FIFO timeout on chain 3: BM1368 PLL0 readback timed out for chip 0x10",
         3},
        {"off the list", {0x40A00241, 0x40A00241, 0x40A00241}, 0x10, 400, std::nullopt,
         "invalid parameter: BM1368 PLL0 readback 0x40A00241 did not map to a known frequency", 3},
    };
    expect_pll0_read_backs_10ms_apart<Fixture>(cases);
}

TEST(SimBm1368, ReadChipFrequencyReturnsOnAWedgedReplyFifo) {
    Fixture f;
    expect_read_back_on_wedged_fifo(f.driver, f, 5,
                                    "FIFO timeout on chain 3: BM1368 PLL0 readback timed out for chip 0x05");
}

AsicWork sample_work() {
    AsicWork w;
    brovand_asic::drivers::Midstate m{};
    // Bytes 00 to 1F make the position of each byte visible in the expected words; the second
    // midstate, filled with 0xEE, must not show up there.
    std::iota(m.begin(), m.end(), std::uint8_t{0});
    brovand_asic::drivers::Midstate other{};
    other.fill(0xEE);
    w.midstates = {m, other};
    w.nbits = 0x1703A30C;
    w.ntime = 0x65A1B2C3;
    w.merkle_tail = {0xDE, 0xAD, 0xBE, 0xEF};
    w.work_id = 0xBEEF;
    w.midstate_shift = 3;
    return w;
}

TEST(SimBm1368, SendWorkTwelveWordsFirstMidstateOnly) {
    Fixture f;
    ASSERT_EQ(f.driver.send_work(f.chain, sample_work()), std::uint16_t{0xBEEF});
    // The midstate goes out from its last four bytes to its first, each group read high byte
    // first, so bytes 28 to 31 give 0x1C1D1E1F. The merkle tail DE AD BE EF is read low byte first
    // and becomes 0xEFBEADDE. The first word is the plain work id, whatever midstate_shift says.
    const std::vector<std::uint32_t> expected = {0x0000BEEF, 0x1703A30C, 0x65A1B2C3, 0xEFBEADDE,
                                                 0x1C1D1E1F, 0x18191A1B, 0x14151617, 0x10111213,
                                                 0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203};
    EXPECT_EQ(f.engine->work_words(), expected);
    // One room check, then a status read after words 3 and 7.
    EXPECT_EQ(f.engine->reads_of(fc::Block::WorkTx, fc::WORK_TX_STAT_REG), 3u);
    EXPECT_TRUE(f.clock->sleeps().empty());
}

TEST(SimBm1368, SendWorkOnAFullFifoWaitsTenMillisecondsThenWrites) {
    Fixture f;
    f.engine->set_work_tx_full(true);
    // A FIFO that stays full is not an error here: the call still returns the work id, and the
    // twelve words are written after the wait.
    ASSERT_EQ(f.driver.send_work(f.chain, sample_work()), std::uint16_t{0xBEEF});
    EXPECT_EQ(f.engine->work_words().size(), 12u);
    // 100 room checks, one for each 100 us pause, and the two status reads made while the words go
    // out.
    EXPECT_EQ(f.engine->reads_of(fc::Block::WorkTx, fc::WORK_TX_STAT_REG), 102u);
    EXPECT_EQ(f.clock->sleeps(), std::vector<FakeHwClock::Duration>(100, 100us));

    Fixture g;
    expect_empty_work_refused(g.driver, g);
}

TEST(Bm1368Driver, VoltageWarnsAndSucceedsAndBaudDivisorNeverDividesByZero) {
    const auto registry = brovand_asic::drivers::DriverRegistry::with_production_drivers();
    const auto d = registry.get(bm1368::CHIP_ID);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(dynamic_cast<const bm1368::Bm1368Driver*>(d.get()), nullptr);

    // A default-made handle is enough, since the call is expected to warn and succeed without
    // needing a working PIC.
    brovand_asic::pic::Pic16DirectHandle pic;
    CaptureSubscriber logs;
    EXPECT_TRUE(d->set_voltage(pic, 12000).has_value());
    const auto e = logs.with_message(
        "BM1368: set_voltage() called — S21 uses TAS5782M DAC, not PIC. On S9 control board, use PicController "
        "directly.");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, brovand_common::log::Level::Warn);

    // 0x10000000 x 16 is 2^32, zero in 32 bits, so it must take the same way out as a rate of
    // zero: 200000000 / 16 - 1. For 3125000 the division gives 4, less one.
    EXPECT_EQ(d->fpga_baud_divisor(0, 200000000), 12499999u);
    EXPECT_EQ(d->fpga_baud_divisor(0x10000000, 200000000), 12499999u);
    EXPECT_EQ(d->fpga_baud_divisor(3125000, 200000000), 3u);
    // The values fit 500 ms shared among the chips, with zero counted as one: 500 / 108 is cut to
    // 4.
    EXPECT_EQ(d->job_interval_ms(0), 500u);
    EXPECT_EQ(d->job_interval_ms(1), 500u);
    EXPECT_EQ(d->job_interval_ms(108), 4u);
}

}  // namespace
