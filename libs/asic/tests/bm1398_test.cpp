/*
 * Checks the BM1398 driver in the same two ways as the BM1397 tests: rule functions against worked
 * numbers, and whole driver calls against a simulated chain with a fake clock and captured logs.
 * What sets this driver apart is state. send_work records a midstate code that decode_nonce later
 * uses to split nonces, and init_chain puts that code back to 2, so the order of calls inside a
 * test matters. Bring-up also has two paths, chosen by the baud rate found on the chain: a cold
 * start switches to 3.125 Mbaud, while a hand-off keeps the rate it finds. Read-back failures
 * during bring-up are logged and do not stop it.
 */
#include <brovand_asic/drivers/bm1398.hpp>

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
namespace bm1398 = brovand_asic::drivers::bm1398;
namespace blog = brovand_common::log;
using brovand_asic::drivers::DecodedNonce;
using brovand_asic::drivers::PllConfig;
using Ms = FakeHwClock::Duration;

// The rig sits on chain 3, so logs and errors here name 3. The layout comes first among the
// arguments because the hand-off test needs an am2 register map, whereas the other tests use the
// defaults.
struct Fixture : ChipRig<bm1398::Bm1398Driver> {
    explicit Fixture(fc::FpgaChainLayout layout = fc::FpgaChainLayout::Am1S9, std::uint32_t baud = 0x6C)
        : ChipRig(layout, 3, baud) {}
};

// ---- pure rules ------------------------------------------------------------------

TEST(Bm1398Pll, SearchPacksTheNearestDividers) {
    // The columns are the request, the packed word with its dividers, and the MHz reached when the
    // request is missed. 500 is 25 x 80 / (2 x 2 x 1), and 437 lands on 437.5, listed as 438. The
    // upper edge is higher than for the BM1397: 1000 ends at 25 x 72 / 2 = 900.
    const PllSearchCase cases[] = {
        // Exact hits with several divider sets take the smallest post1 x post2.
        {500, {0x40500221, 80, 2, 2, 1}, std::nullopt},
        {650, {0x40680221, 104, 2, 2, 1}, std::nullopt},
        {520, {0x40680151, 104, 1, 5, 1}, std::nullopt},
        {750, {0x403C0211, 60, 2, 1, 1}, std::nullopt},
        {437, {0x40460221, 70, 2, 2, 1}, 438},
        {0, {0x403C0253, 60, 2, 5, 3}, 50},
        {1000, {0x40480211, 72, 2, 1, 1}, 900},
    };
    expect_pll_search(&bm1398::pll_for_frequency, "BM1398", "brovand_asic::drivers::bm1398", cases);
    const bm1398::Bm1398Driver d;
    // The driver's virtual entry point has to give the same result as the free function, since
    // bring-up is checked through the one and the table through the other.
    EXPECT_EQ(d.pll_config(650), bm1398::pll_for_frequency(650));
}

TEST(Bm1398Pll, ReadBackTableMapsToItself) {
    // A set drops duplicates, so its size equals the table's only if each frequency has its own
    // register word. Otherwise a read-back could not be mapped to one frequency.
    std::set<std::uint32_t> words;
    for (const std::uint16_t f : bm1398::READBACK_FREQUENCIES) {
        SCOPED_TRACE(f);
        const PllConfig p = bm1398::pll_for_frequency(f);
        // Every table frequency is reached exactly.
        EXPECT_EQ(25.0 * p.fbdiv / (p.refdiv * p.post1 * p.post2), f);
        words.insert(p.register_word);
        EXPECT_EQ(bm1398::frequency_for_pll_register(p.register_word), f);
        // Bit 31 is the lock flag that a chip adds to the word it was given. The lookup has to
        // return the same frequency with the flag set or clear.
        EXPECT_EQ(bm1398::frequency_for_pll_register(p.register_word | 0x80000000u), f);
    }
    EXPECT_EQ(words.size(), bm1398::READBACK_FREQUENCIES.size());
    EXPECT_EQ(bm1398::frequency_for_pll_register(0x12345678), std::nullopt);
    // 437.5 MHz is reachable but not in the table.
    EXPECT_EQ(bm1398::frequency_for_pll_register(0x40460221), std::nullopt);
}

TEST(Bm1398Rules, WorkTimeAndHashCountingNumber) {
    struct Wt {
        std::uint16_t f;
        std::uint32_t wt;
    };
    // Frequency 1 exposes the constant behind the rule: the result is 188743680 / f rounded down,
    // so 600 gives 314572, or 0x0004CCCC. Frequency 0 has no quotient and yields the 32-bit
    // maximum.
    for (const Wt& c : {Wt{500, 0x0005C28F}, Wt{600, 0x0004CCCC}, Wt{0, 0xFFFFFFFF}, Wt{1, 188743680},
                        Wt{65535, 2880}}) {
        EXPECT_EQ(bm1398::work_time_for(c.f), c.wt) << c.f;
    }
    struct Hcn {
        std::uint8_t n;
        std::uint32_t v;
    };
    // The pairs sit on both sides of each step: 8 and 9, 16 and 17, 32 and 33, 64 and 65. A power
    // of two still belongs to the lower band. Beyond 64 chips one fixed value serves up to 255,
    // including the 114 used in bring-up, and 0 chips falls in the first band.
    for (const Hcn& c : {Hcn{0, 0xFFFFFF1F}, Hcn{8, 0xFFFFFF1F}, Hcn{9, 0xFFFFFF0F}, Hcn{16, 0xFFFFFF0F},
                         Hcn{17, 0xFFFFFF07}, Hcn{32, 0xFFFFFF07}, Hcn{33, 0xFFFFFF03}, Hcn{64, 0xFFFFFF03},
                         Hcn{65, 0x00001381}, Hcn{114, 0x00001381}, Hcn{255, 0x00001381}}) {
        EXPECT_EQ(bm1398::hash_counting_number(c.n), c.v) << +c.n;
    }
}

TEST(Bm1398Rules, ConstantsAndBaudDivisor) {
    const auto driver = brovand_asic::drivers::DriverRegistry::with_production_drivers().get(0x1398);
    ASSERT_NE(driver, nullptr);
    ASSERT_NE(dynamic_cast<const bm1398::Bm1398Driver*>(driver.get()), nullptr);
    const auto& d = *driver;
    expect_family_constants(d, 0x1398, "BM1398");
    // The interval is the same for no chips and for 114, so it does not depend on the chain
    // length.
    EXPECT_EQ(d.job_interval_ms(0), 1u);
    EXPECT_EQ(d.job_interval_ms(114), 1u);
    // The divisor is clock / (16 x baud) - 1, rounded down before the subtraction: 200000000 /
    // 16000000 is 12.5, giving 11, the 0x0B that the hand-off test finds in BAUD_REG. When the
    // clock is too slow the quotient is 0 and the result wraps to 0xFFFFFFFF.
    const BaudDivisorCase cases[] = {
        {3125000, 200000000, 3},
        {1000000, 200000000, 11},
        {115200, 25000000, 12},
        {115200, 1000000, 0xFFFFFFFF},
        // No zero divisor: baud 0, and a baud whose 16 x baud wraps to 0,
        // count as 1.
        {0, 200000000, 12499999},
        {0x10000000, 200000000, 12499999},
    };
    expect_baud_divisors(d, cases);
}

// ---- bring-up --------------------------------------------------------------------

std::vector<ChipCommand> config_commands(std::uint32_t hcn, std::uint32_t pll) {
    // This is the part that both baud paths share, so it stops at the PLL read-back and leaves the
    // fast-baud commands to the caller. Unlike the BM1397 list it has no writes to 0x68 and 0x28,
    // and it adds 0x58 and 0x10. The value for 0x10 depends on the chip count, hence the
    // parameter.
    return {all(0x80, 0),          all(0x84, 0),          all(0x20, 1),          all(0x3C, 0x80008074),
            all(0x14, 0xFF),       all(0x58, 0x00011111), all(0x10, hcn),        all(0x18, 0x00007A31),
            all(0x70, 0x0F0F0F00), all(0x70, 0x0F0F0F00), all(0x08, pll),        all(0x08, pll),
            read(0, 0x08)};
}

TEST(SimBm1398Init, ColdBootSwitchesToTheFastBaud) {
    Fixture f;
    f.chips->steady[0x08] = 0xC0500221;
    // A code-3 item from an earlier run: bring-up puts the code back to 2.
    AsicWork w;
    w.midstates = {Midstate{}};
    w.midstate_shift = 3;
    ASSERT_TRUE(f.driver.send_work(f.chain, w).has_value());
    ASSERT_EQ(f.driver.runtime_midstate_cnt(), 3u);
    // The item just sent would otherwise show up in the exact access lists below. The log capture
    // starts after it for the same reason.
    f.engine->clear_log();
    CaptureSubscriber logs;

    ASSERT_TRUE(f.driver.init_chain(f.chain, 114, 500).has_value());

    auto expected = config_commands(0x00001381, 0x40500221);
    // The fast-baud value is sent twice: once at 115200 to move the chips, and again after the
    // FPGA has followed to 0x03. The two commands look identical in the list, and only the
    // BAUD_REG write between them tells them apart.
    expected.push_back(all(0x18, 0x00006031));
    expected.push_back(all(0x18, 0x00006031));
    EXPECT_EQ(f.engine->commands(), expected);
    // WORK_TIME is written while the slow rate is still in use, and CTRL comes last, after the
    // baud switch. The list is exact, so any further write to this block would fail here.
    EXPECT_EQ(f.writes_to(fc::Block::Common),
              (std::vector<Access>{wr(fc::Block::Common, fc::BAUD_REG, 0x6C),
                                   wr(fc::Block::Common, fc::WORK_TIME, 0x0005C28F),
                                   wr(fc::Block::Common, fc::BAUD_REG, 0x03),
                                   wr(fc::Block::Common, fc::CTRL_REG, 0x1C)}));
    expect_work_fifo_resets(f);
    // Nonces are split by this code, so a 3 left over from the earlier item would make
    // decode_nonce take three index bits from nonces of four-slot items.
    EXPECT_EQ(f.driver.runtime_midstate_cnt(), 2u);
    EXPECT_EQ(f.clock->sleeps(),
              (std::vector<Ms>{10ms, 10ms, 10ms, 10ms, 10ms, 10ms, 20ms, 50ms, 200ms, 100ms, 10ms, 2ms, 2ms, 1ms}));
    EXPECT_EQ(f.clock->slept(), 445ms);

    const auto verified = logs.with_message("PLL0 readback VERIFIED -- chip 0 at 500 MHz, PLL_LOCKED=true (attempt 1)");
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0].field("readback"), std::optional<std::string>("0xC0500221"));
    EXPECT_EQ(verified[0].field("pll_locked"), std::optional<std::string>("true"));
    const auto pll = logs.with_message("PLL0 write (1/2) -- all chips switching to 500 MHz");
    ASSERT_EQ(pll.size(), 1u);
    EXPECT_EQ(pll[0].field("pll_reg"), std::optional<std::string>("0x40500221"));
    EXPECT_EQ(pll[0].field("fb_div"), std::optional<std::string>("80"));
    EXPECT_EQ(pll[0].field("ref_div"), std::optional<std::string>("2"));
    const auto wt = logs.with_message(
        "WORK_TIME set to 0x0005C28F (500 MHz, 4 FPGA midstates) — cold-boot canonical, not inherited from CTRL");
    ASSERT_EQ(wt.size(), 1u);
    EXPECT_EQ(wt[0].field("work_time"), std::optional<std::string>("0x0005C28F"));
    EXPECT_EQ(wt[0].field("midstate_cnt"), std::optional<std::string>("2"));
    for (const char* text : {"BM1398: Configuring 114 chips at 500 MHz (enumeration already complete)",
                             "Steps 5-6: SKIP PLL3+FastUART (staying at 115200, default 25MHz CLKI)",
                             "TicketMask write -- difficulty 256 (only 1 in 256 hashes reported)",
                             "Step 7b: IO Driver Strength = 0x00011111",
                             "Step 7c: Hash Counting Number = 0x00001381 (for 114 chips)",
                             "MiscCtrl=0x6031 at 115200 → ASIC switching to 3.125 MHz",
                             "FPGA BAUD=0x03 (3.125 MHz). MiscCtrl re-sent at new baud. NO PLL3 written.",
                             "Step 11b (W13.B3): EXPLICIT CTRL write 0x0000001C + runtime_midstate_cnt=2 — overrides "
                             "any bosminer 0x1E remnant",
                             "BM1398: init complete — 114 chips at 500 MHz, 3.125M baud (CTRL=0x1C, no PLL3)"}) {
        EXPECT_TRUE(logs.contains(text)) << text;
    }
    EXPECT_FALSE(logs.contains("SKIP baud upgrade — already at operational baud 0x03 (am2 handoff)"));
    // A clean bring-up is expected to raise no warning, which also shows that no read-back attempt
    // failed and no drain hit its limit.
    EXPECT_EQ(count_level(logs, blog::Level::Warn), 0u);
    const auto done =
        logs.with_message("BM1398: init complete — 114 chips at 500 MHz, 3.125M baud (CTRL=0x1C, no PLL3)");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("chain_id"), std::optional<std::string>("3"));
}

TEST(SimBm1398Init, HandOffKeepsTheOperationalBaud) {
    // An am2 chain left at 1 Mbaud by the miner it takes over from.
    Fixture f(fc::FpgaChainLayout::Am2Uio16, fc::BAUD_1M);
    // The control register is preloaded with a value that has IP_ENABLE set, so that the refusal
    // of a write without that bit can be seen as an unchanged register.
    f.engine->poke(fc::Block::Common, fc::AM2_CTRL, 0x00901002);
    f.chips->steady[0x08] = 0x40680221;
    CaptureSubscriber logs;

    ASSERT_TRUE(f.driver.init_chain(f.chain, 48, 650).has_value());

    // The same configuration at the found rate; no baud switch.
    EXPECT_EQ(f.engine->commands(), config_commands(0xFFFFFF03, 0x40680221));
    EXPECT_EQ(f.count_of(all(0x18, 0x00006031)), 0u);
    // No BAUD_REG write, and the guard kept CTRL: 0x1C lacks IP_ENABLE.
    EXPECT_EQ(f.writes_to(fc::Block::Common),
              (std::vector<Access>{wr(fc::Block::Common, fc::WORK_TIME, bm1398::work_time_for(650))}));
    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::BAUD_REG), fc::BAUD_1M);
    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::AM2_CTRL), 0x00901002u);
    // This is the cold start's 445 ms without the 200, 100 and 10 ms waits of the baud switch.
    EXPECT_EQ(f.clock->slept(), 135ms);

    const auto keep =
        logs.with_message("KEEP OPERATIONAL BAUD 0x0B: sending config commands at current baud (am2 handoff)");
    ASSERT_EQ(keep.size(), 1u);
    EXPECT_EQ(keep[0].field("baud"), std::optional<std::string>("0x0B"));
    const auto skip = logs.with_message("SKIP baud upgrade — already at operational baud 0x0B (am2 handoff)");
    ASSERT_EQ(skip.size(), 1u);
    EXPECT_EQ(skip[0].field("baud"), std::optional<std::string>("0x0B"));
    EXPECT_EQ(skip[0].field("chain_id"), std::optional<std::string>("3"));
    // The refusal is the FPGA layer's; the bring-up still reports its request.
    std::size_t refusals = 0;
    // Exactly one error is allowed, and it has to come from the FPGA layer's target. The rfind
    // with position 0 is a prefix test, so the rest of the message may vary.
    for (const auto& e : logs.events()) {
        if (e.level == blog::Level::Error) {
            ++refusals;
            EXPECT_EQ(e.target, "brovand_hal::fpga_chain");
            EXPECT_EQ(e.message.rfind("refusing am2 CTRL write without IP_ENABLE", 0), 0u) << e.message;
        }
    }
    EXPECT_EQ(refusals, 1u);
    EXPECT_TRUE(logs.contains("Step 11b (W13.B3): EXPLICIT CTRL write 0x0000001C + runtime_midstate_cnt=2 — "
                              "overrides any bosminer 0x1E remnant"));
    EXPECT_TRUE(logs.contains("BM1398: init complete — 48 chips at 650 MHz, 3.125M baud (CTRL=0x1C, no PLL3)"));
    EXPECT_FALSE(logs.contains("FPGA baud set to 115200 (BAUD_REG=0x6C)"));
}

TEST(SimBm1398Init, PllReadBackOnlyLogs) {
    // `answers` is consumed one per read-back, with nullopt standing for no reply. `pll_writes`
    // counts the two regular writes plus one for each retry. Three silent reads mean two retries,
    // so 4 writes and 445 + 2 x 70 = 585 ms. The third failure adds neither a write nor a wait.
    struct Case {
        const char* name;
        std::deque<std::optional<std::uint32_t>> answers;
        std::size_t pll_writes;
        std::size_t timeouts;
        std::size_t mismatches;
        bool verified;
        Ms slept;
    };
    const Case cases[] = {
        {"silent chip", {std::nullopt, std::nullopt, std::nullopt}, 4, 3, 0, false, 585ms},
        {"mismatch then locked", {0x40400242, 0xC0500221}, 3, 0, 1, true, 515ms},
        {"unlocked match", {0x40500221}, 2, 0, 0, true, 445ms},
        {"timeout, mismatch, mismatch", {std::nullopt, 0x12345678, 0x00000000}, 4, 1, 2, false, 585ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.chips->script[0x08] = c.answers;
        CaptureSubscriber logs;
        ASSERT_TRUE(f.driver.init_chain(f.chain, 114, 500).has_value());
        EXPECT_EQ(f.count_of(all(0x08, 0x40500221)), c.pll_writes);
        // An attempt ends as a timeout, a mismatch or the one match that stops the loop, so the
        // three outcomes add up to the number of read commands sent.
        EXPECT_EQ(f.count_of(read(0, 0x08)), c.timeouts + c.mismatches + (c.verified ? 1 : 0));
        std::size_t timeouts = 0;
        std::size_t mismatches = 0;
        for (const auto& e : logs.events()) {
            if (e.message.starts_with("PLL0 readback TIMEOUT -- chip 0 did not respond (attempt ")) {
                ++timeouts;
                EXPECT_EQ(e.level, blog::Level::Warn);
                EXPECT_EQ(e.field("chain_id"), std::optional<std::string>("3"));
            }
            if (e.message.starts_with("PLL0 readback MISMATCH (attempt ")) {
                ++mismatches;
                EXPECT_EQ(e.field("expected"), std::optional<std::string>("0x40500221"));
            }
        }
        EXPECT_EQ(timeouts, c.timeouts);
        EXPECT_EQ(mismatches, c.mismatches);
        // A case verifies either on attempt 1 without lock or on attempt 2 with it, so the two
        // texts cover both. The comparison with `verified` also demands that neither appears when
        // all attempts fail.
        EXPECT_EQ(logs.contains("PLL0 readback VERIFIED -- chip 0 at 500 MHz, PLL_LOCKED=false (attempt 1)") ||
                      logs.contains("PLL0 readback VERIFIED -- chip 0 at 500 MHz, PLL_LOCKED=true (attempt 2)"),
                  c.verified);
        EXPECT_EQ(f.clock->slept(), c.slept);
        EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::BAUD_REG), fc::BAUD_3_125M);
    }
    expect_first_pll0_mismatch<Fixture>(114, 500, "0x40500221");
}

TEST(SimBm1398Init, WedgedReplyFifoStillEnds) {
    Fixture f;
    // With a FIFO that never reports empty, each drain has to stop at its own limit. The bound
    // allows 3 x 2004 = 6012 reads. The BM1397 needs a fourth drain because it also reads back
    // MiscControl, which this driver does not.
    f.engine->set_never_empty(true);
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.init_chain(f.chain, 114, 500).has_value());
    // Three bounded drains and three reads of one reply each.
    EXPECT_LE(f.engine->reads_of(fc::Block::CmdRx, fc::CMD_RX_FIFO), 3u * (2 * 1001 + 2));
    EXPECT_EQ(drain_warnings(logs, "3"), 3u);
    EXPECT_TRUE(logs.contains("BM1398: init complete — 114 chips at 500 MHz, 3.125M baud (CTRL=0x1C, no PLL3)"));
}

// ---- cores, frequency, voltage ---------------------------------------------------

TEST(SimBm1398OpenCores, SweepOnlyUnderItsSwitch) {
    // Only the exact string "1" turns the sweep on. Values that look close, such as "true", "01"
    // and " 1" with a leading blank, count as off, and so does an unset variable.
    for (const char* value : {static_cast<const char*>(nullptr), "true", "01", " 1", "1"}) {
        SCOPED_TRACE(value == nullptr ? "unset" : value);
        // The object is named so that it lives until the end of the iteration. As a temporary it
        // would be destroyed before open_cores reads the environment.
        auto env = value == nullptr ? EnvOverride::unset(std::string(bm1398::OPEN_CORE_ENV))
                                    : EnvOverride(std::string(bm1398::OPEN_CORE_ENV), value);
        Fixture f;
        CaptureSubscriber logs;
        const auto r = f.driver.open_cores(f.chain);
        ASSERT_TRUE(r.has_value());
        // Switched off, the call still succeeds, reporting 0 cores without touching a register or
        // logging, so callers need not check the switch themselves.
        if (std::string_view(value == nullptr ? "" : value) != "1") {
            EXPECT_EQ(*r, 0u);
            EXPECT_TRUE(f.engine->log().empty());
            EXPECT_TRUE(logs.events().empty());
            continue;
        }
        EXPECT_EQ(*r, 252u);
        const auto cmds = f.engine->commands();
        ASSERT_EQ(cmds.size(), 252u);
        std::vector<std::uint32_t> cores;
        for (const auto& c : cmds) {
            EXPECT_EQ(c.command, 0x51);
            EXPECT_EQ(c.reg, 0x3C);
            // The mask removes the byte that holds the core number and requires the rest to be
            // constant. Core 84 is 0x54, so its value is 0x005484AA. As the top byte is proved
            // zero, the shift below yields the core number alone.
            EXPECT_EQ(*c.value & 0xFF00FFFF, 0x000084AAu);
            cores.push_back(*c.value >> 16);
        }
        // Cores are visited across three groups of 84: write n goes to core (n mod 3) x 84 + n /
        // 3. Write 4 therefore reaches core 85, and the last, 251, reaches 168 + 83 = 251.
        EXPECT_EQ((std::vector<std::uint32_t>(cores.begin(), cores.begin() + 6)),
                  (std::vector<std::uint32_t>{0, 84, 168, 1, 85, 169}));
        EXPECT_EQ(cores.back(), 251u);
        // Sorting discards the order already checked and leaves the coverage check: each core from
        // 0 to 251 appears exactly once, with no gap and no repeat.
        std::sort(cores.begin(), cores.end());
        std::vector<std::uint32_t> every(252);
        std::iota(every.begin(), every.end(), 0u);
        EXPECT_EQ(cores, every);
        EXPECT_EQ(f.clock->sleeps(), std::vector<Ms>(252, 1ms));
        const auto done = logs.with_message("BM139X open-core per-core enable sweep complete (jig-ported, gated)");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].field("core_enable_writes"), std::optional<std::string>("252"));
        EXPECT_EQ(count_level(logs, blog::Level::Warn), 1u);
    }
}

TEST(SimBm1398, SetFrequencyOneChipOrAll) {
    Fixture f;
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.set_frequency(f.chain, 0xFF, 650).has_value());
    ASSERT_TRUE(f.driver.set_frequency(f.chain, 0x05, 500).has_value());
    EXPECT_EQ(f.engine->commands(), frequency_commands_650_all_then_500_chip5());
    std::vector<std::uint32_t> first_words;
    // A command takes two FIFO words, and register 0x70 is written twice before 0x08, so the four
    // starts checked are at 0, 4, 8 and 12. Read lowest byte first, 0x70000951 is a broadcast
    // (0x51), and 0x70050941 addresses chip 5 alone (0x41).
    for (const auto& a : f.writes_to(fc::Block::CmdRx)) first_words.push_back(a.value);
    EXPECT_EQ(first_words[0], 0x70000951u);
    EXPECT_EQ(first_words[4], 0x08000951u);
    EXPECT_EQ(first_words[8], 0x70050941u);
    EXPECT_EQ(first_words[12], 0x08050941u);
    // Each call waits 60 ms, 10 after each of its four writes and 20 for the lock, and there is no
    // read-back.
    EXPECT_EQ(f.clock->slept(), 120ms);
    EXPECT_EQ(f.engine->reads_of(fc::Block::CmdRx, fc::CMD_RX_FIFO), 0u);
    const auto set = logs.with_message("BM1398: Setting frequency");
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[1].field("chip_addr"), std::optional<std::string>("0x05"));
    EXPECT_EQ(set[1].field("pll_reg"), std::optional<std::string>("0x40500221"));
    EXPECT_TRUE(logs.contains("PLL0 lock wait complete (20ms) -- SHA-256 cores now at 650 MHz"));
}

TEST(SimBm1398, ReadChipFrequency) {
    struct Case {
        const char* name;
        std::uint8_t chip;
        std::deque<std::optional<std::uint32_t>> answers;
        std::optional<std::uint32_t> steady;
        std::uint16_t expected;
        std::optional<std::uint16_t> result;
        const char* error;
        std::size_t reads;
    };
    // Reading stops at the first word that matches the expected frequency, so the late match needs
    // 3 reads although two attempts failed before it. Without a match all ten attempts are used,
    // and only then is a known frequency such as 500 returned in place of 450. A word outside the
    // table and a silent chip give different errors.
    const Case cases[] = {
        {"locked, as expected", 0xFF, {0xC0500221}, std::nullopt, 500, 500, nullptr, 1},
        {"another table frequency after ten", 0x02, {}, 0x40500221, 450, 500, nullptr, 10},
        {"late match", 0x02, {std::nullopt, 0x40400242, 0x40500221}, std::nullopt, 500, 500, nullptr, 3},
        {"unmapped", 0x00, {}, 0x12345678, 500, std::nullopt,
         "invalid parameter: BM1398 PLL0 readback 0x12345678 did not map to a known frequency", 10},
        {"silent", 0x05, {}, std::nullopt, 500, std::nullopt,
         "FIFO timeout on chain 3: BM1398 PLL0 readback timed out for chip 0x05", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        expect_scripted_read_back(f.driver, f, *f.chips, c.answers, c.steady, c.chip, c.expected, c.result, c.error,
                                  c.reads);
    }
}

TEST(SimBm1398, ReadChipFrequencyOnAWedgedFifoTimesOut) {
    Fixture f;
    f.engine->set_never_empty(true);
    const auto got = f.driver.read_chip_frequency(f.chain, 0, 500);
    // Unlike bring-up, which logs a failed read-back and goes on, this call has nothing to return
    // without a reply and so reports an error. The loop stays bounded at ten attempts, and the
    // read limit below is 20020.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "FIFO timeout on chain 3: BM1398 PLL0 readback timed out for chip 0x00");
    EXPECT_LE(f.engine->reads_of(fc::Block::CmdRx, fc::CMD_RX_FIFO), 10u * 2 * 1001);
}

TEST(SimBm1398, SetVoltageThroughThePic16) {
    struct Case {
        std::uint16_t mv;
        std::uint8_t sent;
    };
    // A higher voltage sends a smaller byte: from 8800 to 9000 mV it drops by 34, from 109 to 75.
    // At 9400 it is 6, and 9500 sends 6 as well, so the byte stops falling there.
    for (const Case& c : {Case{9000, 75}, Case{8800, 109}, Case{9400, 6}, Case{9500, 6}}) {
        SCOPED_TRACE(c.mv);
        Pic16Rig rig(0x20);
        ASSERT_NE(rig.pic.bus, nullptr);
        const bm1398::Bm1398Driver d;
        ASSERT_TRUE(d.set_voltage(rig.pic, c.mv).has_value());
        EXPECT_EQ(rig.bytes_sent(), (std::vector<std::uint8_t>{0x55, 0xAA, 0x10, c.sent}));
    }
}

// ---- work and nonces -------------------------------------------------------------

TEST(SimBm1398Work, ItemLayoutPerMidstateCode) {
    // The columns are the requested code, the midstate count and the code in effect. Requests
    // below 2 become 2 and those above 3 become 3, as in the rows for 0 and 7. An item is 4 header
    // words plus 8 per slot: 36 words for four slots and 68 for eight.
    const ItemLayoutCase cases[] = {{0, 1, 2}, {1, 1, 2}, {2, 1, 2}, {2, 8, 2}, {3, 1, 3}, {3, 2, 3}, {7, 8, 3}};
    AsicWork header;
    header.nbits = 0x1703A30C;
    header.ntime = 0x65A1B2C3;
    header.merkle_tail = {0xDE, 0xAD, 0xBE, 0xEF};
    header.work_id = 0x1ABC;
    // The extra check runs for each row and ties the layout to the stored code. If the two drifted
    // apart, items would go out in one format and nonces be decoded in the other.
    const auto midstate_cnt = [](Fixture& f, const ItemLayoutCase& c) {
        EXPECT_EQ(f.driver.runtime_midstate_cnt(), c.shift);
    };
    expect_item_layouts<Fixture>(cases, header, {0x1703A30C, 0x65A1B2C3, 0xEFBEADDE}, midstate_cnt);
    EXPECT_EQ(midstate_word(counting_midstate(0), 0), 0x1C1D1E1Fu);
}

TEST(SimBm1398Work, NoMidstatesWritesNothing) {
    Fixture f;
    AsicWork w;
    // The refused item asks for code 3 on purpose. The code must stay at 2, since nothing was sent
    // and later nonces still belong to earlier items.
    w.midstate_shift = 3;
    expect_empty_work_refused(f.driver, f, w);
    EXPECT_EQ(f.driver.runtime_midstate_cnt(), 2u);
}

TEST(SimBm1398Work, FirstItemIsLoggedOnce) {
    Fixture f;
    CaptureSubscriber logs;
    AsicWork w;
    w.midstates = {counting_midstate(0), counting_midstate(1)};
    w.work_id = 7;
    ASSERT_TRUE(f.driver.send_work(f.chain, w).has_value());
    // Changing the code between the sends shows that the message appears once per flag and not
    // once per format.
    w.midstate_shift = 3;
    ASSERT_TRUE(f.driver.send_work(f.chain, w).has_value());
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "WORK_TX_DIAG: BM1398 runtime 36-word/4-slot/shift=2 format");
    EXPECT_EQ(events[0].field("work_id"), std::optional<std::string>("7"));
    EXPECT_EQ(events[0].field("num_midstates"), std::optional<std::string>("2"));
    EXPECT_EQ(events[0].field("work_words"), std::optional<std::string>("36"));
    // Another driver on the same flag stays quiet.
    bm1398::Bm1398Driver other(f.first_work_logged);
    ASSERT_TRUE(other.send_work(f.chain, w).has_value());
    EXPECT_EQ(logs.events().size(), 1u);
}

TEST(SimBm1398Work, NonceSplitFollowsTheLastItemSent) {
    Fixture f;
    AsicWork w;
    w.midstates = {counting_midstate(0)};
    struct Case {
        std::uint8_t code;
        std::uint32_t w0;
        std::uint32_t w1;
        DecodedNonce want;
    };
    // The first two rows decode the same words under different codes. From 0xABCD, code 2 takes
    // two index bits, giving midstate 1 and work id 0x2AF3, and code 3 takes three, giving
    // midstate 5 and work id 0x1579. The last row shows that the top byte of w1 is ignored.
    const Case cases[] = {
        {2, 0x12345678, 0x00ABCD12, {0x12345678, 0x2AF3, 0x1A, 0x12, 1}},
        {3, 0x12345678, 0x00ABCD12, {0x12345678, 0x1579, 0x1A, 0x12, 5}},
        {2, 0xFFFFFFFF, 0xFFFFFFFF, {0xFFFFFFFF, 0x3FFF, 0xFF, 0xFF, 3}},
        {3, 0x00000000, 0xFF000000, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << +c.code << " w1 " << std::hex << c.w1);
        w.midstate_shift = c.code;
        ASSERT_TRUE(f.driver.send_work(f.chain, w).has_value());
        EXPECT_EQ(f.driver.decode_nonce(c.w0, c.w1), c.want);
    }
    // A nonce from the FIFO for slot 6 of item 0x0ABC sent with code 3.
    w.midstate_shift = 3;
    w.work_id = 0x0ABC;
    ASSERT_TRUE(f.driver.send_work(f.chain, w).has_value());
    const auto words = f.engine->work_words();
    ASSERT_GE(words.size(), 68u);
    // An eight-slot item has 68 words, so this index is the header word of the last one: 0x0ABC <<
    // 3 = 0x55E0. Adding slot 6 and the low byte gives 0x0055E642, which decodes back to work id
    // 0x0ABC and index 6.
    const std::uint32_t info = (words[words.size() - 68] | 6u) << 8 | 0x42;
    f.engine->push_nonce(0x002E0000u | 0x1234, info);
    // The two words of an entry have to be read in this order, first the nonce and then its info
    // word, because both come from the same FIFO address. For 0x002E1234 the byte from bit 17
    // gives chip index 0x17.
    const std::uint32_t w0 = f.chain.work_rx().read32(fc::WORK_RX_FIFO);
    const std::uint32_t w1 = f.chain.work_rx().read32(fc::WORK_RX_FIFO);
    const auto d = f.driver.decode_nonce(w0, w1);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->work_id, 0x0ABC);
    EXPECT_EQ(d->midstate_index, 6);
    EXPECT_EQ(d->chip_index, 0x17);
    EXPECT_EQ(d->extra_byte, 0x42);
}

}  // namespace
