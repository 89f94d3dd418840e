/*
 * Checks the BM1397 driver against fixed numbers and simulated hardware. The pure-rule tests
 * compare divider search, work time, baud divisors and nonce splitting with worked values. The Sim
 * tests build a Fixture, load chip replies as a repeated answer (`steady`) or as one answer per
 * read (`script`), make driver calls, and then compare the recorded commands, register accesses,
 * fake-clock sleeps and log events. Replies must be loaded before the driver call, and a
 * CaptureSubscriber must exist before the messages it is to see. Bring-up sequences are compared
 * exactly, so a reordered command or a changed delay fails even when the final register state is
 * the same.
 */
#include <brovand_asic/drivers/bm1397.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>

#include <brovand_asic/drivers/registry.hpp>
#include <brovand_asic/pic/pic.hpp>

#include "bm139x_rig.hpp"

namespace {

using namespace std::chrono_literals;
using namespace brovand_asic::test;
using namespace brovand_asic::test::bm139x;
namespace bm1397 = brovand_asic::drivers::bm1397;
namespace blog = brovand_common::log;
using brovand_asic::drivers::DecodedNonce;
using brovand_asic::drivers::PllConfig;
using Ms = FakeHwClock::Duration;

// The rig sits on chain 2, which is why the log checks below expect chain_id "2" and the timeout
// text names chain 2. The baud argument is what BAUD_REG holds before the driver runs: 0x6C gives
// a cold start, and another value lets a test begin on a chain that is already fast.
struct Fixture : ChipRig<bm1397::Bm1397Driver> {
    explicit Fixture(std::uint32_t baud = 0x6C) : ChipRig(fc::FpgaChainLayout::Am1S9, 2, baud) {}
};

// ---- pure rules ------------------------------------------------------------------

TEST(Bm1397Pll, SearchPacksTheNearestDividers) {
    // Each row holds the requested MHz, the packed word with its fbdiv, refdiv, post1 and post2,
    // and the MHz reached when that differs from the request. The frequency is 25 x fbdiv /
    // (refdiv x post1 x post2), so 104 / (2 x 2 x 1) gives 650. A request for 437 lands on 437.5
    // and is listed as 438. Requests outside the reachable range end at its edges: 0 gives 50, and
    // 900 and 1000 both give 800.
    const PllSearchCase cases[] = {
        // Exact hits with several divider sets take the smallest post1 x post2.
        {650, {0x40680221, 104, 2, 2, 1}, std::nullopt},
        {520, {0x40680151, 104, 1, 5, 1}, std::nullopt},
        {750, {0x403C0211, 60, 2, 1, 1}, std::nullopt},
        {100, {0x40400242, 64, 2, 4, 2}, std::nullopt},
        {437, {0x40460221, 70, 2, 2, 1}, 438},
        {0, {0x403C0253, 60, 2, 5, 3}, 50},
        {900, {0x40400211, 64, 2, 1, 1}, 800},
        {1000, {0x40400211, 64, 2, 1, 1}, 800},
    };
    expect_pll_search(&bm1397::pll_for_frequency, "BM1397", "brovand_asic::drivers::bm1397", cases);
}

TEST(Bm1397Pll, ReadBackTableMapsToItself) {
    // Collecting the words in a set proves that no two table frequencies share a register word.
    // With a duplicate the set would be smaller than the table, and the reverse lookup could not
    // tell the two apart.
    std::set<std::uint32_t> words;
    for (const std::uint16_t f : bm1397::READBACK_FREQUENCIES) {
        SCOPED_TRACE(f);
        const PllConfig p = bm1397::pll_for_frequency(f);
        // Exact floating-point equality works here because table frequencies have to be hit
        // without rounding. An entry such as 437, which is reached as 437.5, would fail.
        EXPECT_EQ(25.0 * p.fbdiv / (p.refdiv * p.post1 * p.post2), f);
        words.insert(p.register_word);
        EXPECT_EQ(bm1397::frequency_for_pll_register(p.register_word), f);
    }
    EXPECT_EQ(words.size(), bm1397::READBACK_FREQUENCIES.size());
    // Bit 31 is set in this word and clear in the one the search packs. The reverse lookup has to
    // ignore it, because a chip whose PLL has locked reports it set.
    EXPECT_EQ(bm1397::frequency_for_pll_register(0xC0680221), std::optional<std::uint16_t>(650));
    // 675 MHz is set-able but not in the table.
    EXPECT_EQ(bm1397::pll_for_frequency(675).register_word, 0x406C0221u);
    EXPECT_EQ(bm1397::frequency_for_pll_register(0x406C0221), std::nullopt);
}

TEST(Bm1397Rules, WorkTime) {
    struct Case {
        std::uint16_t f;
        std::uint32_t wt;
    };
    // The expected values equal 188743680 / f rounded down: 500 gives 377487, which is 0x0005C28F,
    // and 65535 gives 2880. Frequency 0 would divide by zero, so it yields the largest 32-bit
    // value instead.
    for (const Case& c : {Case{500, 0x0005C28F}, Case{650, 0x00046E46}, Case{800, 0x00039999}, Case{0, 0xFFFFFFFF},
                          Case{65535, 2880}}) {
        EXPECT_EQ(bm1397::work_time_for(c.f), c.wt) << c.f;
    }
}

TEST(Bm1397Rules, ConstantsAndBaudDivisor) {
    // The registry is a temporary that is gone after this statement, so the test relies on the
    // returned pointer keeping the driver alive. The dynamic_cast then proves that id 0x1397 leads
    // to this class and not just to some driver.
    const auto driver = brovand_asic::drivers::DriverRegistry::with_production_drivers().get(0x1397);
    ASSERT_NE(driver, nullptr);
    ASSERT_NE(dynamic_cast<const bm1397::Bm1397Driver*>(driver.get()), nullptr);
    const auto& d = *driver;
    expect_family_constants(d, 0x1397, "BM1397");
    EXPECT_EQ(d.job_interval_ms(48), 1u);
    EXPECT_EQ(d.pll_config(650).register_word, 0x40680221u);
    // The temporary Fixture lives until the end of the full expression, so its chain stays valid
    // during the call. The driver answers nullopt for board temperature.
    EXPECT_EQ(d.read_board_temperature(Fixture().chain), std::nullopt);
    // The rows are baud, clock and divisor, where the divisor is clock / (16 x baud) - 1 in 32-bit
    // unsigned arithmetic. 200000000 / 50000000 - 1 gives 3. With a 1 MHz clock the quotient for
    // 115200 is 0, and subtracting 1 wraps to 0xFFFFFFFF.
    const BaudDivisorCase cases[] = {
        {3125000, 200000000, 3},
        {115200, 25000000, 12},
        {115200, 1000000, 0xFFFFFFFF},
        // No zero divisor: baud 0, and a baud whose 16 x baud wraps to 0,
        // count as 1.
        {0, 200000000, 12499999},
        {0x30000000, 200000000, 12499999},
    };
    expect_baud_divisors(d, cases);
}

TEST(Bm1397Rules, NonceSplitIsTwoBitsWhateverTheItemSize) {
    Fixture f;
    struct Case {
        std::uint32_t w0;
        std::uint32_t w1;
        DecodedNonce want;
    };
    // The first row traced: w1 >> 8 is 0xABCD in its low 16 bits, whose low two bits give midstate
    // 1 and whose remaining bits give work id 0x2AF3. The low byte 0x12 is passed through as the
    // extra byte. The chip index is the byte starting at bit 17 of w0, so 0x12345678 gives 0x1A.
    // In the all-ones row the top byte of w1 has no effect.
    const Case cases[] = {
        {0x12345678, 0x00ABCD12, {0x12345678, 0x2AF3, 0x1A, 0x12, 1}},
        {0xFFFFFFFF, 0xFFFFFFFF, {0xFFFFFFFF, 0x3FFF, 0xFF, 0xFF, 3}},
        {0x00020000, 0x00000400, {0x00020000, 1, 1, 0, 0}},
    };
    AsicWork w;
    w.midstates = {Midstate{}};
    // An item is sent with each code before decoding, so that any state send_work left behind
    // would show. Both rounds expect the same split, unlike the BM1398 driver, whose split follows
    // the last item sent.
    for (const std::uint8_t code : {std::uint8_t{2}, std::uint8_t{3}}) {
        w.midstate_shift = code;
        ASSERT_TRUE(f.driver.send_work(f.chain, w).has_value());
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "code " << +code << " w1 " << std::hex << c.w1);
            EXPECT_EQ(f.driver.decode_nonce(c.w0, c.w1), c.want);
        }
    }
}

// ---- bring-up --------------------------------------------------------------------

std::vector<ChipCommand> cold_commands(std::uint32_t pll) {
    // The order matters as much as the values. Register 0x18 first gets 0x7A31 for the slow rate,
    // both PLL registers are written twice, and chip 0 is asked for 0x08 before 0x18 changes to
    // 0x6031 for the fast rate. The closing read of 0x18 therefore travels at the new baud and
    // shows whether the switch worked.
    return {all(0x80, 0),          all(0x84, 0),          all(0x20, 1),          all(0x3C, 0x80008074),
            all(0x68, 0xC0700111), all(0x28, 0x0600000F), all(0x14, 0xFF),       all(0x18, 0x00007A31),
            all(0x70, 0x0F0F0F00), all(0x70, 0x0F0F0F00), all(0x08, pll),        all(0x08, pll),
            read(0, 0x08),         all(0x18, 0x00006031), read(0, 0x18)};
}

TEST(SimBm1397Init, ColdBootSwitchesToTheFastBaud) {
    Fixture f;
    // This is the word for 650 MHz with bit 31 set, so the read-back verifies on the first attempt
    // and is logged with PLL_LOCKED=true. No PLL rewrite follows.
    f.chips->steady[0x08] = 0xC0680221;
    f.chips->steady[0x18] = 0x00006031;
    CaptureSubscriber logs;

    ASSERT_TRUE(f.driver.init_chain(f.chain, 48, 650).has_value());

    EXPECT_EQ(f.engine->commands(), cold_commands(0x40680221));
    // CTRL is never written.
    EXPECT_EQ(f.writes_to(fc::Block::Common), (std::vector<Access>{wr(fc::Block::Common, fc::BAUD_REG, 0x6C),
                                                                   wr(fc::Block::Common, fc::WORK_TIME, 0x00046E46),
                                                                   wr(fc::Block::Common, fc::BAUD_REG, 0x03)}));
    expect_work_fifo_resets(f);
    // The waits are compared one by one and then as a sum, so moving a delay to another step is
    // noticed even if the total stays at 513 ms.
    EXPECT_EQ(f.clock->sleeps(),
              (std::vector<Ms>{10ms, 10ms, 10ms, 10ms, 20ms, 50ms, 100ms, 100ms, 200ms, 2ms, 1ms}));
    EXPECT_EQ(f.clock->slept(), 513ms);

    EXPECT_TRUE(logs.contains("PLL0 readback VERIFIED -- chip 0 at 650 MHz, PLL_LOCKED=true (attempt 1)"));
    const auto misc = logs.with_message("READBACK: MiscCtrl from chip 0 = 0x00006031. MATCH -- ASIC received writes!");
    ASSERT_EQ(misc.size(), 1u);
    EXPECT_EQ(misc[0].field("readback"), std::optional<std::string>("0x00006031"));
    EXPECT_EQ(misc[0].field("chain_id"), std::optional<std::string>("2"));
    const auto wt = logs.with_message("WORK_TIME set to 0x00046E46 (650 MHz, 4 midstates)");
    ASSERT_EQ(wt.size(), 1u);
    EXPECT_EQ(wt[0].field("work_time"), std::optional<std::string>("0x00046E46"));
    const auto ticket = logs.with_message("TicketMask write -- difficulty 256 (only 1 in 256 hashes reported)");
    ASSERT_EQ(ticket.size(), 1u);
    EXPECT_EQ(ticket[0].field("reg"), std::optional<std::string>("0x14"));
    EXPECT_EQ(ticket[0].field("mask"), std::optional<std::string>("0x000000FF"));
    for (const char* text : {"BM1397: Configuring 48 chips at 650 MHz (enumeration already complete)",
                             "FPGA baud set to 115200 (BAUD_REG=0x6C)",
                             "PLL3 = 0xC0700111 (2800 MHz for baud clock)",
                             "Fast UART Config = 0x0600000F (PLL3_DIV4=6)",
                             "MiscControl = 0x00006031 (BT8D=0, 3.125 MHz baud)",
                             "FPGA baud set to 3,125,000 (BAUD_REG=0x03)",
                             "BM1397: Chain configuration complete -- 48 chips at 650 MHz, 3.125M baud"}) {
        EXPECT_TRUE(logs.contains(text)) << text;
    }
    // On a cold start the chips are already at the slow rate, so the extra MiscControl command
    // that begins a hot start must not be reported.
    EXPECT_FALSE(logs.contains(
        "Hot start baud reset: sent MiscCtrl(BT8D=26) at current baud -- ASICs switching back to 115740 baud"));
}

TEST(SimBm1397Init, HotStartSendsMiscCtrlAtTheOldBaudFirst) {
    // BAUD_REG starts at the fast divisor 0x03, as if an earlier run had already switched the
    // chain.
    Fixture f(fc::BAUD_3_125M);
    f.chips->steady[0x08] = 0x40680221;
    f.chips->steady[0x18] = 0x00006031;
    CaptureSubscriber logs;

    ASSERT_TRUE(f.driver.init_chain(f.chain, 48, 650).has_value());

    auto expected = cold_commands(0x40680221);
    // A hot start differs from a cold one by this single command in front. It has to leave at the
    // old rate, because chips still listening at 3.125 Mbaud could not receive it after the FPGA
    // had dropped to 115200.
    expected.insert(expected.begin(), all(0x18, 0x00007A31));
    EXPECT_EQ(f.engine->commands(), expected);
    // The very first accesses: BAUD_REG read, the MiscControl command at the
    // old rate, then BAUD_REG back to 0x6C.
    const auto log = f.engine->log();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], (Access{false, fc::Block::Common, fc::BAUD_REG, 0x03}));
    // The FIFO words carry the command bytes lowest first: 0x18000951 is 0x51, length 9, chip 0,
    // register 0x18. The value follows with its high byte first, so 0x00007A31 becomes 0x317A0000.
    EXPECT_EQ(log[1], wr(fc::Block::CmdRx, fc::CMD_TX_FIFO, 0x18000951));
    EXPECT_EQ(log[2], wr(fc::Block::CmdRx, fc::CMD_TX_FIFO, 0x317A0000));
    EXPECT_EQ(log[3], wr(fc::Block::Common, fc::BAUD_REG, 0x6C));
    EXPECT_EQ(f.clock->sleeps().front(), 10ms);
    EXPECT_EQ(f.clock->slept(), 523ms);
    const auto hot = logs.with_message(
        "Hot start baud reset: sent MiscCtrl(BT8D=26) at current baud -- ASICs switching back to 115740 baud");
    ASSERT_EQ(hot.size(), 1u);
    EXPECT_EQ(hot[0].field("current_baud_div"), std::optional<std::string>("0x00000003"));
    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::BAUD_REG), fc::BAUD_3_125M);
}

TEST(SimBm1397Init, ReadBacksOnlyLog) {
    // `pll` is consumed one answer per read, with nullopt for a reply that does not come, while
    // `misc` is a repeated answer. `misc_info` is null when the outcome is a warning and is then
    // covered by `warns`. Each failed PLL attempt except the third adds one rewrite and 70 ms:
    // three silent reads make 4 writes and 513 + 140 = 653 ms.
    struct Case {
        const char* name;
        std::deque<std::optional<std::uint32_t>> pll;
        std::optional<std::uint32_t> misc;
        std::size_t pll_writes;
        std::vector<std::string> warns;
        const char* misc_info;
        Ms slept;
    };
    const Case cases[] = {
        {"reset MiscControl",
         {0x40680221},
         0x00003A01,
         2,
         {},
         "READBACK: MiscCtrl from chip 0 = 0x00003A01. DEFAULT -- ASIC did NOT receive writes",
         513ms},
        {"odd MiscControl",
         {0x40680221},
         0x00001234,
         2,
         {},
         "READBACK: MiscCtrl from chip 0 = 0x00001234. UNEXPECTED -- check baud mismatch",
         513ms},
        {"silent chain",
         {std::nullopt, std::nullopt, std::nullopt},
         std::nullopt,
         4,
         {"PLL0 readback TIMEOUT -- chip 0 did not respond (attempt 1/3)",
          "PLL0 readback TIMEOUT -- chip 0 did not respond (attempt 2/3)",
          "PLL0 readback TIMEOUT -- chip 0 did not respond (attempt 3/3)",
          "READBACK: MiscCtrl TIMEOUT -- chip 0 did not respond at 3.125M baud"},
         nullptr,
         653ms},
        {"mismatch then match",
         {0x40400242, 0x40680221},
         0x00006031,
         3,
         {"PLL0 readback MISMATCH (attempt 1/3)"},
         "READBACK: MiscCtrl from chip 0 = 0x00006031. MATCH -- ASIC received writes!",
         583ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.chips->script[0x08] = c.pll;
        if (c.misc) f.chips->steady[0x18] = *c.misc;
        CaptureSubscriber logs;
        ASSERT_TRUE(f.driver.init_chain(f.chain, 48, 650).has_value());
        EXPECT_EQ(f.count_of(all(0x08, 0x40680221)), c.pll_writes);
        std::vector<std::string> warns;
        // Warnings are gathered in order and compared as a whole list, so an extra or missing one
        // fails as well as a wrong text.
        for (const auto& e : logs.events()) {
            if (e.level != blog::Level::Warn) continue;
            warns.push_back(e.message);
            EXPECT_EQ(e.field("chain_id"), std::optional<std::string>("2"));
        }
        EXPECT_EQ(warns, c.warns);
        if (c.misc_info != nullptr) {
            EXPECT_TRUE(logs.contains(c.misc_info));
        }
        EXPECT_EQ(f.clock->slept(), c.slept);
        // The chain is switched and reset whatever the read-backs said.
        EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::BAUD_REG), fc::BAUD_3_125M);
        EXPECT_TRUE(logs.contains("BM1397: Chain configuration complete -- 48 chips at 650 MHz, 3.125M baud"));
    }
    expect_first_pll0_mismatch<Fixture>(48, 650, "0x40680221");
}

TEST(SimBm1397Init, OneStaleNonceIsDroppedBeforeTheMiscCtrlReply) {
    Fixture f;
    f.chips->steady[0x08] = 0x40680221;
    f.chips->steady[0x18] = 0x00006031;
    f.engine->push_nonce(0x11111111, 0x22222222);
    f.engine->push_nonce(0x33333333, 0x44444444);
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.init_chain(f.chain, 48, 650).has_value());
    // One entry, two words, no loop; the FIFO reset clears the rest.
    EXPECT_EQ(f.engine->reads_of(fc::Block::WorkRx, fc::WORK_RX_FIFO), 2u);
    EXPECT_EQ(f.engine->nonces_left(), 0u);
    EXPECT_TRUE(logs.contains("READBACK: MiscCtrl from chip 0 = 0x00006031. MATCH -- ASIC received writes!"));
}

TEST(SimBm1397Init, WedgedFifosStillEnd) {
    Fixture f;
    // The FIFO status never reports empty, so a drain that waits for empty would not return. The
    // test is about termination: bring-up has to succeed and warn once per drain that hits its
    // limit.
    f.engine->set_never_empty(true);
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.init_chain(f.chain, 48, 650).has_value());
    // Four bounded drains (three PLL0 read-backs, one MiscControl read-back),
    // each followed by one reply read; one stale nonce entry.
    EXPECT_LE(f.engine->reads_of(fc::Block::CmdRx, fc::CMD_RX_FIFO), 4u * (2 * 1001 + 2));
    EXPECT_EQ(f.engine->reads_of(fc::Block::WorkRx, fc::WORK_RX_FIFO), 2u);
    EXPECT_EQ(drain_warnings(logs, "2"), 4u);
    EXPECT_TRUE(logs.contains("BM1397: Chain configuration complete -- 48 chips at 650 MHz, 3.125M baud"));
}

// ---- frequency and voltage -------------------------------------------------------

TEST(SimBm1397, SetFrequencyOneChipOrAll) {
    Fixture f;
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.set_frequency(f.chain, 0xFF, 650).has_value());
    ASSERT_TRUE(f.driver.set_frequency(f.chain, 0x05, 500).has_value());
    EXPECT_EQ(f.engine->commands(), frequency_commands_650_all_then_500_chip5());
    EXPECT_EQ(f.clock->sleeps(),
              (std::vector<Ms>{10ms, 10ms, 10ms, 10ms, 20ms, 10ms, 10ms, 10ms, 10ms, 20ms}));
    // Changing the frequency only writes. Zero reply reads shows that confirming the result is
    // left to read_chip_frequency.
    EXPECT_EQ(f.engine->reads_of(fc::Block::CmdRx, fc::CMD_RX_FIFO), 0u);
    const auto set = logs.with_message("BM1397: Setting frequency");
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].field("chip_addr"), std::optional<std::string>("0xFF"));
    EXPECT_EQ(set[1].field("chip_addr"), std::optional<std::string>("0x05"));
    EXPECT_EQ(set[0].field("pll_reg"), std::optional<std::string>("0x40680221"));
    EXPECT_TRUE(logs.contains("PLL0 lock wait complete (20ms) -- SHA-256 cores now at 500 MHz"));
}

TEST(SimBm1397, ReadChipFrequency) {
    struct Case {
        const char* name;
        std::uint8_t chip;
        std::optional<std::uint32_t> steady;
        std::uint16_t expected;
        std::optional<std::uint16_t> result;
        const char* error;
        std::size_t reads;
    };
    // A word matching the expected frequency ends the loop after one read, even for 675 MHz, which
    // the table lacks. Otherwise the driver uses all three reads and then looks the word up: 650
    // is returned although 600 was expected, an unknown word becomes an error, and silence becomes
    // a timeout.
    const Case cases[] = {
        {"as expected", 0xFF, 0x40680221, 650, 650, nullptr, 1},
        {"another table frequency after three", 0x03, 0x40680221, 600, 650, nullptr, 3},
        {"675 MHz is off the table but is what was programmed", 0x00, 0xC06C0221, 675, 675, nullptr, 1},
        {"675 MHz is off the table and was not asked for", 0x00, 0xC06C0221, 650, std::nullopt,
         "invalid parameter: BM1397 PLL0 readback 0xC06C0221 did not map to a known frequency", 3},
        {"silent", 0x05, std::nullopt, 650, std::nullopt,
         "FIFO timeout on chain 2: BM1397 PLL0 readback timed out for chip 0x05", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        expect_scripted_read_back(f.driver, f, *f.chips, {}, c.steady, c.chip, c.expected, c.result, c.error, c.reads);
    }
}

TEST(SimBm1397, SetVoltageThroughThePic16) {
    Pic16Rig rig(0x21);
    ASSERT_NE(rig.pic.bus, nullptr);
    // A default-constructed driver is enough, since set_voltage works on the PIC handle alone and
    // needs no chain. The last byte sent carries the voltage.
    const bm1397::Bm1397Driver d;
    ASSERT_TRUE(d.set_voltage(rig.pic, 8600).has_value());
    EXPECT_EQ(rig.bytes_sent(), (std::vector<std::uint8_t>{0x55, 0xAA, 0x10, 143}));
}

// ---- work ------------------------------------------------------------------------

TEST(SimBm1397Work, ItemLayoutPerMidstateCode) {
    // The columns are the requested code, the number of midstates and the code actually used. Code
    // 1 is raised to 2. Code 2 has four slots and code 3 has eight, so the rows cover both partly
    // filled items and more midstates than slots.
    const ItemLayoutCase cases[] = {{1, 1, 2}, {2, 8, 2}, {3, 1, 3}, {3, 5, 3}};
    AsicWork header;
    header.nbits = 0x1705AE3A;
    header.ntime = 0x5F5E1000;
    header.merkle_tail = {0x01, 0x02, 0x03, 0x04};
    header.work_id = 0x3FFF;
    expect_item_layouts<Fixture>(cases, header, {0x1705AE3A, 0x5F5E1000, 0x04030201});
}

TEST(SimBm1397Work, NoMidstatesWritesNothing) {
    Fixture f;
    CaptureSubscriber logs;
    expect_empty_work_refused(f.driver, f);
    // The refusal does not use up the first-item log.
    EXPECT_FALSE(f.first_work_logged.load());
}

TEST(SimBm1397Work, FirstItemIsLoggedOnce) {
    Fixture f;
    CaptureSubscriber logs;
    AsicWork w;
    w.midstates = {counting_midstate(0)};
    w.nbits = 0x1705AE3A;
    w.ntime = 0x5F5E1000;
    w.merkle_tail = {0x01, 0x02, 0x03, 0x04};
    w.work_id = 0x0101;
    ASSERT_TRUE(f.driver.send_work(f.chain, w).has_value());
    ASSERT_TRUE(f.driver.send_work(f.chain, w).has_value());
    std::vector<std::string> messages;
    for (const auto& e : logs.events()) messages.push_back(e.message);
    // The work id is shifted left by two to leave room for the midstate index: 0x0101 becomes
    // 0x0404. Midstate words go out last four bytes first, so bytes 0x1C to 0x1F lead. One
    // midstate still makes a 36-word item, and the second send adds no message.
    const std::vector<std::string> expected = {
        "WORK_TX_DIAG: First BM1397 work item -- 36 FIFO words, 1 midstate(s), shift=2",
        "WORK_TX[0] work_id_shifted = 0x00000404",
        "WORK_TX[1] nbits  = 0x1705AE3A",
        "WORK_TX[2] ntime  = 0x5F5E1000",
        "WORK_TX[3] merkle4 = 0x04030201",
        "WORK_TX[4] midstate0[0] = 0x1C1D1E1F",
        "WORK_TX[5] midstate0[1] = 0x18191A1B",
        "WORK_TX[6] midstate0[2] = 0x14151617",
        "WORK_TX[7] midstate0[3] = 0x10111213",
        "WORK_TX[8] midstate0[4] = 0x0C0D0E0F",
        "WORK_TX[9] midstate0[5] = 0x08090A0B",
        "WORK_TX[10] midstate0[6] = 0x04050607",
        "WORK_TX[11] midstate0[7] = 0x00010203",
    };
    EXPECT_EQ(messages, expected);
    const auto first = logs.events().front();
    EXPECT_EQ(first.field("chain_id"), std::optional<std::string>("2"));
    EXPECT_EQ(first.field("work_id"), std::optional<std::string>("257"));
    EXPECT_EQ(first.field("num_midstates"), std::optional<std::string>("1"));
    EXPECT_EQ(first.field("midstate_cnt"), std::optional<std::string>("2"));
}

}  // namespace
