/*
 * Checks the BM1387 driver from its pure encoders and tables up to whole chain start, core opening
 * and board temperature reads. The chain tests place a ChipZero model behind the simulated FPGA
 * engine, so commands the driver writes change the model's registers and its later reads see the
 * result. A test bends the model's answers, runs one driver call, and compares the command order,
 * FIFO words, fake-clock sleeps and log lines. Baud changes are compared in one sequence with the
 * commands, since both ends must switch speed in step. The last test keeps the FIFOs from ever
 * reporting empty and requires the calls to return.
 */
#include <brovand_asic/drivers/bm1387.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include <brovand_asic/drivers/registry.hpp>
#include <brovand_hal/sim/i2c_target.hpp>

#include "driver_rig.hpp"

namespace {

using namespace std::chrono_literals;
using namespace brovand_asic::test;
namespace bm1387 = brovand_asic::drivers::bm1387;
namespace blog = brovand_common::log;
using brovand_asic::drivers::DecodedNonce;
using brovand_asic::drivers::PllConfig;

// ---- pure operations --------------------------------------------------------------

TEST(Bm1387Pll, NearestRowClampedTiesGoLow) {
    struct Case {
        std::uint16_t f;
        std::uint16_t mhz;
        std::uint32_t word;
    };
    // Rows are picked by distance: 112 is 12 from 100 and 13 from 125, so it stays at 100, while
    // 113 goes up to 125. 675 is 25 away from both 650 and 700, and the lower row wins. Requests
    // below 100 or above 900 are clamped to the end rows.
    const Case cases[] = {
        {0, 100, 0x00200241},     {50, 100, 0x00200241},  {112, 100, 0x00200241}, {113, 125, 0x00280241},
        {400, 400, 0x00400221},   {462, 462, 0x004A0221}, {468, 462, 0x004A0221}, {469, 475, 0x004C0221},
        {650, 650, 0x00680221},   {675, 650, 0x00680221}, {676, 700, 0x00700221}, {687, 700, 0x00700221},
        {825, 825, 0x00420211},   {900, 900, 0x00480211}, {1000, 900, 0x00480211}, {65535, 900, 0x00480211},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f);
        EXPECT_EQ(bm1387::pll_for_frequency(c.f), (bm1387::PllEntry{c.word, c.mhz}));
    }
    const bm1387::Bm1387Driver d;
    // The result carries the frequency of the chosen row, not the one asked for. The divider
    // fields stay 0 because the word comes ready from the table.
    EXPECT_EQ(d.pll_config(675), (PllConfig{0x00680221, 650, 0, 0, 0}));
    EXPECT_EQ(d.pll_config(462), (PllConfig{0x004A0221, 462, 0, 0, 0}));
}

TEST(Bm1387Pll, TableRowsAreDistinctAndMapBack) {
    const auto& table = bm1387::pll_table();
    ASSERT_EQ(table.size(), 33u);
    EXPECT_EQ(table.front(), (bm1387::PllEntry{0x00200241, 100}));
    EXPECT_EQ(table.back(), (bm1387::PllEntry{0x00480211, 900}));
    for (const auto& row : table) {
        SCOPED_TRACE(row.mhz);
        // There must be no 675 row, because that request is the tie the nearest-row test relies
        // on.
        EXPECT_NE(row.mhz, 675);
        EXPECT_EQ(bm1387::pll_for_frequency(row.mhz), row);
        EXPECT_EQ(bm1387::frequency_for_pll_word(row.word), std::optional<std::uint16_t>(row.mhz));
    }
    // The lookup wants an exact table word. 0x80680221 is the 650 MHz row with the lock bit set
    // and maps to nothing, so a caller has to clear that bit from a reading first.
    EXPECT_EQ(bm1387::frequency_for_pll_word(0x80680221), std::nullopt);
    EXPECT_EQ(bm1387::frequency_for_pll_word(0x12345678), std::nullopt);
}

TEST(Bm1387WorkTime, FromTheRequestedFrequency) {
    struct Case {
        std::uint16_t f;
        std::uint32_t wt;
    };
    // The non-zero cases fit 188,743,680 divided by the frequency, rounded down. For 675 that
    // gives 279,620, although the PLL row used for it is 650, which would give 290,374: the work
    // time follows the request. Zero must not divide and returns the largest value.
    for (const Case& c : {Case{100, 0x001CCCCC}, Case{650, 0x00046E46}, Case{900, 0x00033333},
                          Case{0, 0xFFFFFFFF}, Case{675, 279620}, Case{1000, 188743}, Case{65535, 2880}}) {
        EXPECT_EQ(bm1387::work_time_for(c.f), c.wt) << c.f;
    }
}

TEST(Bm1387Constants, TicketMaskDecodeAndDivisor) {
    const bm1387::Bm1387Driver d;
    expect_driver_constants(d, {0x1387, "BM1387", 114, 9, 115200, 6000000, 12});
    // The interval has a floor of 1 ms, so neither an empty chain nor a full one gets 0.
    EXPECT_EQ(d.job_interval_ms(0), 1u);
    EXPECT_EQ(d.job_interval_ms(63), 1u);

    struct Mask {
        std::uint32_t d;
        std::uint32_t mask;
    };
    // The mask is the difficulty less one with the bits of each byte reversed. For 64, 63 is 0x3F
    // and turns into 0xFC; for 512, 511 is 0x01FF and turns into 0x80FF. Difficulty 0 must not
    // wrap around when one is taken off, so it gives 0 like difficulty 1.
    for (const Mask& m : {Mask{0, 0}, Mask{1, 0}, Mask{2, 0x80}, Mask{64, 0xFC}, Mask{256, 0xFF}, Mask{512, 0x80FF},
                          Mask{65536, 0xFFFF}, Mask{0x01000001, 0x80000000}}) {
        EXPECT_EQ(d.ticket_mask(m.d), m.mask) << m.d;
    }

    // In 0x00ABCDEF, bits 23 to 8 are 0xABCD. Shifted right by two they give the work id 0x2AF3,
    // the two bits shifted out give the last field, 1, and the low byte 0xEF is kept as it is. The
    // value 0x21 is the nonce's low byte 0x87 shifted right by two.
    EXPECT_EQ(d.decode_nonce(0x12345687, 0x00ABCDEF), (DecodedNonce{0x12345687, 0x2AF3, 0x21, 0xEF, 1}));
    EXPECT_EQ(d.decode_nonce(0xFFFFFFFF, 0xFFFFFFFF), (DecodedNonce{0xFFFFFFFF, 0x3FFF, 0x3F, 0xFF, 3}));
    // Bits 23..8 of w1 are word 0 of the item that produced the nonce.
    EXPECT_EQ(d.decode_nonce(0, (0x0123u << 2 | 2) << 8)->work_id, 0x0123);

    struct Div {
        std::uint32_t baud;
        std::uint32_t clock;
        std::uint32_t divisor;
    };
    // The formula is clock / (16 x baud) - 1: 200,000,000 / 25,000,000 - 1 is 7. With a 1 MHz
    // clock and 115200 baud the division gives 0, and taking one off wraps to 0xFFFFFFFF. In the
    // last row 16 x 0x10000000 overflows to 0 in 32 bits and must be handled like the zero baud.
    for (const Div& c : {Div{1562500, 200000000, 7}, Div{115200, 25000000, 12}, Div{115200, 1000000, 0xFFFFFFFF},
                         // A zero divisor counts as baud 1.
                         Div{0, 200000000, 12499999}, Div{0x10000000, 200000000, 12499999}}) {
        EXPECT_EQ(d.fpga_baud_divisor(c.baud, c.clock), c.divisor) << c.baud;
    }
}

TEST(Bm1387Registry, ProductionEntryIsThisDriver) {
    const auto r = brovand_asic::drivers::DriverRegistry::with_production_drivers();
    const auto d = r.get(0x1387);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(dynamic_cast<const bm1387::Bm1387Driver*>(d.get()), nullptr);
}

TEST(Bm1387WorkItem, SlotsFromTheMidstateList) {
    // The midstates count up from different start bytes, so the first word of a slot tells which
    // midstate filled it.
    const Midstate m0 = counting_midstate(0x00);
    const Midstate m1 = counting_midstate(0x20);
    const Midstate m2 = counting_midstate(0x40);
    const Midstate m3 = counting_midstate(0x60);
    const Midstate m4 = counting_midstate(0x80);
    struct Case {
        std::vector<Midstate> mids;
        std::array<std::uint32_t, 4> slot_first;  // word 0 of each slot
    };
    // An item has four slots. Slots without a midstate of their own repeat the first one, so three
    // midstates leave the fourth slot equal to the first, and a fifth midstate is dropped.
    const Case cases[] = {
        {{m0}, {0x1C1D1E1F, 0x1C1D1E1F, 0x1C1D1E1F, 0x1C1D1E1F}},
        {{m0, m1, m2}, {0x1C1D1E1F, 0x3C3D3E3F, 0x5C5D5E5F, 0x1C1D1E1F}},
        {{m0, m1, m2, m3, m4}, {0x1C1D1E1F, 0x3C3D3E3F, 0x5C5D5E5F, 0x7C7D7E7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mids.size());
        AsicWork w;
        w.midstates = c.mids;
        w.nbits = 0x1703A30C;
        w.ntime = 0x65A1B2C3;
        w.merkle_tail = {0xDE, 0xAD, 0xBE, 0xEF};
        w.work_id = 0x0123;
        const auto item = bm1387::encode_work_item(w);
        // The work id is shifted left by two to leave room for the slot number that comes back
        // with a nonce: 0x0123 x 4 = 0x048C. The Merkle tail DE AD BE EF is read lowest byte first
        // and gives 0xEFBEADDE.
        EXPECT_EQ(item[0], 0x0000048Cu);
        EXPECT_EQ(item[1], 0x1703A30Cu);
        EXPECT_EQ(item[2], 0x65A1B2C3u);
        EXPECT_EQ(item[3], 0xEFBEADDEu);
        for (std::size_t s = 0; s < 4; ++s) {
            // A slot stores the midstate's words from last to first, each with its first byte
            // highest. For the midstate that starts at 0, word 0 holds bytes 1C to 1F and word 7
            // holds bytes 00 to 03, which is why the two differ by 0x1C1C1C1C.
            EXPECT_EQ(item[4 + 8 * s], c.slot_first[s]) << s;
            // The last word of a slot is the midstate's first four bytes,
            // reversed.
            EXPECT_EQ(item[4 + 8 * s + 7], c.slot_first[s] - 0x1C1C1C1C) << s;
        }
    }
    // A core-opening item needs no real block data: the core number goes where the work id sits,
    // the nbits word is all ones, and the remaining 34 words are zero.
    const auto open = bm1387::open_core_item(113);
    EXPECT_EQ(open[0], 113u << 2);
    EXPECT_EQ(open[1], 0xFFFFFFFFu);
    EXPECT_TRUE(std::all_of(open.begin() + 2, open.end(), [](std::uint32_t v) { return v == 0; }));
}

TEST(Bm1387Sensor, TypeFromIdentification) {
    using T = std::optional<std::string_view>;
    // For manufacturer 0x55 the device id decides, with 0x21 to 0x23 forming one family and the
    // neighbours on both sides falling to the other type. An unknown manufacturer gives no type
    // even when the device id looks familiar.
    EXPECT_EQ(bm1387::sensor_type(0x55, 0x21), T("TMP42x"));
    EXPECT_EQ(bm1387::sensor_type(0x55, 0x22), T("TMP42x"));
    EXPECT_EQ(bm1387::sensor_type(0x55, 0x23), T("TMP42x"));
    EXPECT_EQ(bm1387::sensor_type(0x55, 0x20), T("TMP451"));
    EXPECT_EQ(bm1387::sensor_type(0x55, 0x24), T("TMP451"));
    EXPECT_EQ(bm1387::sensor_type(0x41, 0x00), T("ADT7461"));
    EXPECT_EQ(bm1387::sensor_type(0x1A, 0xFF), T("NCT218"));
    EXPECT_EQ(bm1387::sensor_type(0x12, 0x22), std::nullopt);
}

// ---- against the FPGA engine model ------------------------------------------------

// Chip 0 of a BM1387 chain behind the engine: keeps what is written to it
// (to all or to chip 0), answers register reads, sets the PLL lock bit, and
// runs its I2C relay against a set of devices. A device read stays busy for
// `busy_polls` polls; a transaction to an address with no device stays busy.
struct ChipZero final : brovand_hal::sim::CommandResponder {
    // Only MiscCtrl starts with a value. Another register that is read before it is written comes
    // back as 0, because the map creates it on first use.
    std::map<std::uint8_t, std::uint32_t> regs{{bm1387::REG_MISC_CTRL, bm1387::MISC_RESET_VALUE}};
    // A silent chip also ignores writes, so its registers keep their old contents.
    bool silent = false;
    bool pll_locks = true;
    // PLL reads answered in order from here while it lasts (none: silent).
    std::deque<std::optional<std::uint32_t>> pll_answers;
    // Every MiscCtrl read answers this when set (none: silent).
    std::optional<std::optional<std::uint32_t>> misc_answer;
    // Every I2C command read answers this when set.
    std::optional<std::uint32_t> i2c_answer;
    // Keyed by device address, then by device register. Addresses are kept in the same form the
    // command word carries them, such as 0x98.
    std::map<std::uint8_t, std::map<std::uint8_t, std::uint8_t>> devices;
    unsigned busy_polls = 2;
    // Counts the polls since the last I2C command was written, and so decides when a transaction
    // stops being busy.
    unsigned polls = 0;

    std::vector<std::array<std::uint32_t, 2>> on_command(const ChipCommand& c) override {
        if (silent) return {};
        // A command that carries a value is a write and gets no reply; one without a value is a
        // read.
        if (c.value) {
            // Writes addressed to other chips pass by without effect, since only chip 0 is
            // modelled.
            if (c.command == bm1387::CMD_WRITE_ALL || c.chip == 0) {
                // not_set_baud only qualifies the write; the chip keeps the rest.
                regs[c.reg] = c.reg == bm1387::REG_MISC_CTRL ? *c.value & ~bm1387::MISC_NOT_SET_BAUD : *c.value;
                // A new I2C command starts a new transaction, so the busy count begins again.
                if (c.reg == bm1387::REG_I2C_COMMAND) polls = 0;
            }
            return {};
        }
        // Silence is the right answer for other chips: the test that reads chip 0x2A depends on it
        // to see a timeout.
        if (c.command != bm1387::CMD_READ || c.chip != 0) return {};
        std::optional<std::uint32_t> v = regs[c.reg];
        if (c.reg == bm1387::REG_PLL) {
            // Scripted answers take the place of the register and are used up one per read. When
            // they run out the chip answers from its register again, with the lock bit added, so a
            // test that wants lasting silence must script each read.
            if (!pll_answers.empty()) {
                v = pll_answers.front();
                pll_answers.pop_front();
            } else if (pll_locks) {
                *v |= bm1387::PLL_LOCKED;
            }
        }
        if (c.reg == bm1387::REG_MISC_CTRL && misc_answer) v = *misc_answer;
        if (c.reg == bm1387::REG_I2C_COMMAND) v = i2c_answer ? *i2c_answer : i2c_result();
        if (!v) return {};
        // A reply is two FIFO words: the register value in wire byte order, then a second word
        // that is the same for all registers.
        return {{fc::value_word(*v), 0x00000087}};
    }

    std::uint32_t i2c_result() {
        // Keeps bits 23 to 8, which are the device address and the device register, and drops the
        // command flag on top and the data byte below. The reply repeats them so the driver can
        // check which transaction it belongs to.
        const std::uint32_t cmd = regs[bm1387::REG_I2C_COMMAND] & 0x00FFFF00;
        // With busy_polls at 2 the first two polls return the busy bit and the third can carry
        // data. The counter goes up on each poll, whatever the answer.
        if (polls++ < busy_polls) return 0x80000000 | cmd;
        const auto dev = devices.find(static_cast<std::uint8_t>(cmd >> 16));
        // With no device at the address the busy bit never clears, so the driver's own poll limit
        // has to end the wait.
        if (dev == devices.end()) return 0x80000000 | cmd;
        const auto reg = dev->second.find(static_cast<std::uint8_t>(cmd >> 8));
        // A register the device does not define reads as 0xFF, so a test must list the registers
        // whose values matter to it.
        return cmd | (reg == dev->second.end() ? 0xFF : reg->second);
    }
};

struct Fixture : ChainRig {
    // Shared with the engine, which calls the chip on each command, while the tests go on changing
    // its answers through this pointer.
    std::shared_ptr<ChipZero> chip = std::make_shared<ChipZero>();
    std::atomic<bool> first_work_logged{false};
    bm1387::Bm1387Driver driver{first_work_logged};

    // The baud value is what the driver finds in the FPGA on entry. The default stands for a cold
    // chain; another value makes init treat the chips as already running fast. It is poked, so it
    // does not appear among the recorded writes.
    explicit Fixture(std::uint32_t baud = fc::BAUD_115200_CLASS) : ChainRig(fc::FpgaChainLayout::Am1S9, 2) {
        engine->poke(fc::Block::Common, fc::BAUD_REG, baud);
        engine->set_responder(chip);
    }

    // CMD_TX_FIFO words and BAUD_REG writes in order, as "cmd:<word>" and
    // "baud:<value>".
    std::vector<std::string> cmd_and_baud_writes() const {
        // Both registers go into one list because the order between them matters: a command sent
        // on the wrong side of a baud change would not be understood by the chips.
        std::vector<std::string> out;
        for (const auto& a : engine->writes()) {
            if (a.block == fc::Block::CmdRx && a.offset == fc::CMD_TX_FIFO) {
                out.push_back(fmt::format("cmd:{:08X}", a.value));
            } else if (a.block == fc::Block::Common && a.offset == fc::BAUD_REG) {
                out.push_back(fmt::format("baud:{:02X}", a.value));
            }
        }
        return out;
    }

    using ChainRig::writes_of;
    // Works on raw register writes. The base class has a function of the same name for chip
    // commands, which this one would hide without the using line above.
    std::vector<std::uint32_t> writes_of(fc::Block block, std::uint32_t offset) const {
        std::vector<std::uint32_t> out;
        for (const auto& a : engine->writes()) {
            if (a.block == block && a.offset == offset) out.push_back(a.value);
        }
        return out;
    }
};

ChipCommand all(std::uint8_t reg, std::uint32_t v) { return {0x58, 0x09, 0, reg, v}; }
ChipCommand one(std::uint8_t chip, std::uint8_t reg, std::uint32_t v) { return {0x48, 0x09, chip, reg, v}; }
// A read is five bytes long and has no value, against nine bytes for a write. The missing value is
// also how the chip model tells the two apart.
ChipCommand read_cmd(std::uint8_t chip, std::uint8_t reg) { return {0x44, 0x05, chip, reg, std::nullopt}; }

std::size_t count_of(const std::vector<ChipCommand>& v, const ChipCommand& c) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), c));
}

TEST(SimBm1387Init, ColdChainAt650) {
    Fixture f;
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.init_chain(f.chain, 63, 650).has_value());

    // MiscCtrl is broadcast twice. The first write changes the chips' baud and the second, with
    // bit 30 set, repeats the settings once the new speed is in use.
    EXPECT_EQ(f.engine->commands(),
              (std::vector<ChipCommand>{all(0x0C, 0x00680221), read_cmd(0, 0x0C), all(0x1C, 0x00208180),
                                        all(0x1C, 0x40208180), all(0x18, 0x000000FF), read_cmd(0, 0x1C)}));
    // The chips get the PLL word and the MiscCtrl baud change at the slow speed. Only then does
    // the FPGA move to baud value 07, and the second MiscCtrl, the ticket mask and the read-back
    // travel at the fast speed. Moving the FPGA first would leave the chips unable to hear the
    // command that tells them to follow.
    EXPECT_EQ(f.cmd_and_baud_writes(),
              (std::vector<std::string>{"baud:6C", "cmd:0C000958", "cmd:21026800", "cmd:0C000544", "cmd:1C000958",
                                        "cmd:80812000", "baud:07", "cmd:1C000958", "cmd:80812040", "cmd:18000958",
                                        "cmd:FF000000", "cmd:1C000544"}));
    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::WORK_TIME), 0x00046E46u);
    EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::BAUD_REG), fc::BAUD_1_5625M);
    EXPECT_EQ(f.clock->sleeps(), (std::vector<FakeHwClock::Duration>{10ms, 50ms, 200ms, 200ms, 50ms, 200ms}));

    const auto pll = logs.with_message("PLL write (broadcast at 115200) — all chips switching to 650 MHz");
    ASSERT_EQ(pll.size(), 1u);
    // The log shows the bytes in sending order, 00 68 02 21, while the FIFO word holds the first
    // byte lowest and so reads 0x21026800.
    EXPECT_EQ(pll[0].field("wire"), std::optional<std::string>("[58 09 00 0C 00 68 02 21]"));
    EXPECT_EQ(pll[0].field("pll_reg"), std::optional<std::string>("0x00680221"));
    EXPECT_EQ(pll[0].field("fifo_w1"), std::optional<std::string>("0x21026800"));
    EXPECT_EQ(pll[0].field("chain_id"), std::optional<std::string>("2"));
    EXPECT_TRUE(logs.contains("PLL readback VERIFIED — chip 0 at 650 MHz, PLL_LOCKED=true (attempt 1)"));
    EXPECT_TRUE(logs.contains("WORK_TIME set to 0x00046E46 (calculated for 650 MHz, 4 midstates)"));
    const auto tm = logs.with_message(
        "TicketMask write (at 1.5M baud) — difficulty 256 (only 1 in 256 hashes reported back)");
    ASSERT_EQ(tm.size(), 1u);
    EXPECT_EQ(tm[0].field("wire"), std::optional<std::string>("[58 09 00 18 00 00 00 FF]"));
    EXPECT_EQ(tm[0].field("reg"), std::optional<std::string>("0x18"));
    const auto rb = logs.with_message(
        "READBACK: MiscCtrl from chip 0 = 0x00208180 (gate_block=1, baud_div=1). Expected 0x00208180 "
        "(gate_block=1, baud_div=1). MATCH — ASIC received our writes!");
    ASSERT_EQ(rb.size(), 1u);
    // The verdict is logged as a warning even when it is a match, so it still shows when lower
    // levels are filtered out.
    EXPECT_EQ(rb[0].level, blog::Level::Warn);
    EXPECT_EQ(rb[0].field("raw_w0"), std::optional<std::string>("0x80812000"));
    EXPECT_EQ(rb[0].field("raw_w1"), std::optional<std::string>("0x00000087"));
    EXPECT_TRUE(logs.contains("BM1387: Chain configuration complete — 63 chips at 650 MHz, gate_block=1 (cores "
                              "blocked until open-core init)"));
    for (const auto& e : logs.events()) EXPECT_EQ(e.target, "brovand_asic::drivers::bm1387") << e.message;
}

TEST(SimBm1387Init, HotStartResetsTheChipsFirst) {
    struct Case {
        std::uint32_t baud;
        bool reset;
    };
    // A value other than the 115200 one counts as a hot start, and that includes 0. The chips may
    // then still listen at the fast speed.
    for (const Case& c : {Case{fc::BAUD_115200_CLASS, false}, Case{fc::BAUD_1_5625M, true}, Case{fc::BAUD_3_125M, true},
                          Case{0, true}}) {
        SCOPED_TRACE(c.baud);
        Fixture f(c.baud);
        CaptureSubscriber logs;
        ASSERT_TRUE(f.driver.init_chain(f.chain, 63, 650).has_value());
        const auto seq = f.cmd_and_baud_writes();
        const std::vector<std::string> head(seq.begin(), seq.begin() + 3);
        if (c.reset) {
            // The reset command has to leave at the speed found on entry, before the FPGA is moved
            // to 0x6C; after the move, chips still running fast could not read it. The wire word
            // 801A2000 is the value 0x00201A80, whose baud divider field is 0x1A, or 26.
            EXPECT_EQ(head, (std::vector<std::string>{"cmd:1C000958", "cmd:801A2000", "baud:6C"}));
            EXPECT_EQ(f.clock->sleeps().front(), 10ms);
            const auto hot = logs.with_message(
                "Hot start baud reset: sent MiscCtrl(not_set_baud=0, baud_div=26) at current baud — ASICs switching "
                "from fast baud back to 115200");
            ASSERT_EQ(hot.size(), 1u);
            EXPECT_EQ(hot[0].field("current_baud_div"), std::optional<std::string>(fmt::format("0x{:02X}", c.baud)));
        } else {
            EXPECT_EQ(head[0], "baud:6C");
            // A cold chain must not get the reset command at all.
            EXPECT_EQ(count_of(f.engine->commands(), all(0x1C, 0x00201A80)), 0u);
        }
    }
}

TEST(SimBm1387Init, RequestedFrequencyDrivesLogsAndWorkTime) {
    struct Case {
        std::uint16_t f;
        std::uint32_t word;
    };
    // The three requests are a tie between rows, one below the table and one above it. The PLL
    // word comes from the chosen row, while the log text and the work time keep the number the
    // caller asked for, so 675 writes the 650 MHz word but is logged as 675.
    for (const Case& c : {Case{675, 0x00680221}, Case{50, 0x00200241}, Case{1000, 0x00480211}}) {
        SCOPED_TRACE(c.f);
        Fixture f;
        CaptureSubscriber logs;
        ASSERT_TRUE(f.driver.init_chain(f.chain, 63, c.f).has_value());
        EXPECT_EQ(f.writes_of(0x0C).front(), all(0x0C, c.word));
        EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::WORK_TIME), bm1387::work_time_for(c.f));
        EXPECT_TRUE(
            logs.contains(fmt::format("PLL readback VERIFIED — chip 0 at {} MHz, PLL_LOCKED=true (attempt 1)", c.f)));
        EXPECT_TRUE(logs.contains(fmt::format("WORK_TIME set to 0x{:08X} (calculated for {} MHz, 4 midstates)",
                                              bm1387::work_time_for(c.f), c.f)));
    }
}

TEST(SimBm1387Init, PllReadBackAttempts) {
    using Answers = std::deque<std::optional<std::uint32_t>>;
    struct Case {
        const char* name;
        Answers answers;
        std::vector<std::string> lines;  // PLL read-back lines in order
        std::size_t pll_writes;
    };
    // A reading counts as verified when it equals the written word with the lock bit masked off;
    // whether the lock bit was set is only reported. A wrong or missing answer leads to another
    // write and read, up to three attempts, and the chain start succeeds even after the third one
    // fails.
    const Case cases[] = {
        {"locked", {0x80680221}, {"PLL readback VERIFIED — chip 0 at 650 MHz, PLL_LOCKED=true (attempt 1)"}, 1},
        {"not locked", {0x00680221}, {"PLL readback VERIFIED — chip 0 at 650 MHz, PLL_LOCKED=false (attempt 1)"}, 1},
        {"mismatch then silent then locked",
         {0x80700221, std::nullopt, 0x80680221},
         {"PLL readback MISMATCH — expected 0x00680221, got 0x80700221 (masked=0x00700221, attempt 1/3)",
          "PLL readback TIMEOUT — chip 0 did not respond (attempt 2/3)",
          "PLL readback VERIFIED — chip 0 at 650 MHz, PLL_LOCKED=true (attempt 3)"},
         3},
        {"never answers",
         {std::nullopt, std::nullopt, std::nullopt},
         {"PLL readback TIMEOUT — chip 0 did not respond (attempt 1/3)",
          "PLL readback TIMEOUT — chip 0 did not respond (attempt 2/3)",
          "PLL readback TIMEOUT — chip 0 did not respond (attempt 3/3)"},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.chip->pll_answers = c.answers;
        CaptureSubscriber logs;
        ASSERT_TRUE(f.driver.init_chain(f.chain, 63, 650).has_value());
        std::vector<std::string> lines;
        for (const auto& e : logs.events()) {
            if (e.message.starts_with("PLL readback")) lines.push_back(e.message);
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(count_of(f.engine->commands(), all(0x0C, 0x00680221)), c.pll_writes);
        // Attempts that time out have sent their read too, so there is one read for each logged
        // line.
        EXPECT_EQ(count_of(f.engine->commands(), read_cmd(0, 0x0C)), c.lines.size());
        const auto sleeps = f.clock->sleeps();
        // The 20 ms pause lies between attempts, so there is one fewer than there are PLL writes.
        EXPECT_EQ(static_cast<std::size_t>(std::count(sleeps.begin(), sleeps.end(), 20ms)), c.pll_writes - 1);
        // The sequence goes on to the end whatever the PLL said.
        EXPECT_EQ(f.engine->peek(fc::Block::Common, fc::BAUD_REG), fc::BAUD_1_5625M);
        EXPECT_EQ(count_of(f.engine->commands(), all(0x18, 0xFF)), 1u);
    }
    // The MISMATCH line's fields.
    Fixture f;
    // One wrong answer is enough: the second read falls back to the model's register, which holds
    // the right word by then.
    f.chip->pll_answers = {0x80700221};
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.init_chain(f.chain, 63, 650).has_value());
    const auto m = logs.with_message(
        "PLL readback MISMATCH — expected 0x00680221, got 0x80700221 (masked=0x00700221, attempt 1/3)");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].level, blog::Level::Warn);
    EXPECT_EQ(m[0].field("masked"), std::optional<std::string>("0x00700221"));
}

TEST(SimBm1387Init, MiscCtrlVerdicts) {
    struct Case {
        std::optional<std::uint32_t> answer;
        const char* text;
        blog::Level level;
    };
    // The whole word is compared, not just the two fields shown in the text. 0x00208100 and
    // 0x40208180 decode to the expected gate and divider but differ in another bit, so both are
    // unexpected. The reset value gets a verdict of its own because it means that none of the
    // writes arrived, and silence is the one case logged as an error.
    const Case cases[] = {
        {0x00208180,
         "READBACK: MiscCtrl from chip 0 = 0x00208180 (gate_block=1, baud_div=1). Expected 0x00208180 (gate_block=1, "
         "baud_div=1). MATCH — ASIC received our writes!",
         blog::Level::Warn},
        {0x40201A00,
         "READBACK: MiscCtrl from chip 0 = 0x40201A00 (gate_block=0, baud_div=26). Expected 0x00208180 "
         "(gate_block=1, baud_div=1). DEFAULT — ASIC did NOT receive writes (still at reset state)",
         blog::Level::Warn},
        {0x00208100,
         "READBACK: MiscCtrl from chip 0 = 0x00208100 (gate_block=1, baud_div=1). Expected 0x00208180 (gate_block=1, "
         "baud_div=1). UNEXPECTED — check baud mismatch or timing",
         blog::Level::Warn},
        {0x40208180,
         "READBACK: MiscCtrl from chip 0 = 0x40208180 (gate_block=1, baud_div=1). Expected 0x00208180 (gate_block=1, "
         "baud_div=1). UNEXPECTED — check baud mismatch or timing",
         blog::Level::Warn},
        {std::nullopt,
         "READBACK: MiscCtrl TIMEOUT — chip 0 did not respond to CMD read! ASIC UART is not working at the current "
         "baud (1.5M). Our register writes (PLL, MiscCtrl, TicketMask) likely never reached the chips.",
         blog::Level::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Fixture f;
        // Fills the outer optional even when the inner one is empty. That is what tells a chip
        // that stays silent on MiscCtrl from one that answers with its real register.
        f.chip->misc_answer.emplace(c.answer);
        // Stale nonces waiting at the read-back are emptied.
        f.engine->push_nonce(1, 2);
        f.engine->push_nonce(3, 4);
        CaptureSubscriber logs;
        ASSERT_TRUE(f.driver.init_chain(f.chain, 63, 650).has_value());
        const auto e = logs.with_message(c.text);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].level, c.level);
        EXPECT_EQ(f.engine->nonces_left(), 0u);
    }
}

TEST(SimBm1387Init, ChipCountOnlyShowsInTheLogs) {
    Fixture none;
    Fixture full;
    CaptureSubscriber logs;
    ASSERT_TRUE(none.driver.init_chain(none.chain, 0, 650).has_value());
    ASSERT_TRUE(full.driver.init_chain(full.chain, 63, 650).has_value());
    // Init works with broadcasts and chip 0 only, so a chain of 0 chips must give exactly the same
    // register writes as one of 63.
    EXPECT_EQ(none.engine->writes(), full.engine->writes());
    EXPECT_TRUE(logs.contains(
        "BM1387: Configuring 0 chips at 650 MHz (enumeration and addressing already complete)"));
}

TEST(SimBm1387, SetFrequencyOneChipOrAll) {
    Fixture f;
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.set_frequency(f.chain, 0x05, 650).has_value());
    ASSERT_TRUE(f.driver.set_frequency(f.chain, 0xFF, 700).has_value());
    // The chip address sits in the third byte sent: 0x0C050948 goes out as 48 09 05 0C. Address
    // 0xFF changes the command byte to 0x58 and sends 0 as the address.
    EXPECT_EQ(f.writes_of(fc::Block::CmdRx, fc::CMD_TX_FIFO),
              (std::vector<std::uint32_t>{0x0C050948, 0x21026800, 0x0C000958, 0x21027000}));
    EXPECT_EQ(f.clock->sleeps(), (std::vector<FakeHwClock::Duration>{10ms, 10ms}));
    const auto chip = logs.with_message("PLL write (chip 0x05) — 650 MHz");
    ASSERT_EQ(chip.size(), 1u);
    EXPECT_EQ(chip[0].field("wire"), std::optional<std::string>("[48 09 05 0C 00 68 02 21]"));
    EXPECT_TRUE(logs.contains("PLL write (broadcast) — telling all chips to run their SHA-256 cores at 700 MHz"));
    const auto set = logs.with_message("BM1387: Setting frequency");
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[1].field("chip_addr"), std::optional<std::string>("0xFF"));
    EXPECT_TRUE(logs.contains("PLL lock wait complete (10ms) — SHA-256 cores now clocking at 700 MHz"));
}

TEST(SimBm1387, ReadChipFrequency) {
    using Answers = std::deque<std::optional<std::uint32_t>>;
    struct Case {
        const char* name;
        std::uint8_t addr;
        Answers answers;
        std::optional<std::uint16_t> result;
        const char* error;
        std::size_t reads;
        FakeHwClock::Duration slept;
    };
    // Each read costs 20 ms and each miss another 10 ms: two reads with one miss take 50 ms, three
    // misses take 90 ms. A known row that is not the expected one is reported only after three
    // reads, and when the answers differ the last one decides.
    const Case cases[] = {
        {"first read matches", 0xFF, {0x80680221}, 650, nullptr, 1, 20ms},
        {"other table row after three", 0x00, {0x00700221, 0x00700221, 0x00700221}, 700, nullptr, 3, 90ms},
        {"unmapped",
         0x00,
         {0x12345678, 0x12345678, 0x12345678},
         std::nullopt,
         "invalid parameter: BM1387 PLL readback 0x12345678 did not map to a known frequency",
         3,
         90ms},
        {"last answer wins", 0x00, {0x12345678, 0x00680221}, 650, nullptr, 2, 50ms},
        {"silent", 0xFF, {std::nullopt, std::nullopt, std::nullopt}, std::nullopt,
         "FIFO timeout on chain 2: BM1387 PLL readback timed out for chip 0x00", 3, 90ms},
        {"silent chip 0x2A", 0x2A, {}, std::nullopt,
         "FIFO timeout on chain 2: BM1387 PLL readback timed out for chip 0x2A", 3, 90ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.chip->pll_answers = c.answers;
        const auto got = f.driver.read_chip_frequency(f.chain, c.addr, 650);
        if (c.error != nullptr) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().to_string(), c.error);
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.result);
        }
        // All chips cannot answer one read, so 0xFF is turned into chip 0.
        const std::uint8_t chip = c.addr == 0xFF ? 0 : c.addr;
        EXPECT_EQ(f.engine->commands(), std::vector<ChipCommand>(c.reads, read_cmd(chip, 0x0C)));
        EXPECT_EQ(f.clock->slept(), c.slept);
    }
}

// A request between two rows is written as the nearer row, and the chip that
// holds it reports that row's frequency at once: what it runs.
TEST(SimBm1387, ReadChipFrequencyOfARequestBetweenRowsIsTheRowWritten) {
    for (const auto& [requested, row] : {std::pair<std::uint16_t, std::uint16_t>{620, 625}, {412, 400}, {460, 462}}) {
        SCOPED_TRACE(requested);
        Fixture f;
        // The chip answers with the row's word plus the lock bit. The driver has to compare it
        // with the row for the request: 620 is written as 625, and comparing with 620 itself would
        // take two more reads.
        f.chip->pll_answers = {bm1387::pll_for_frequency(row).word | 0x80000000u};
        const auto got = f.driver.read_chip_frequency(f.chain, 0, requested);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, std::optional<std::uint16_t>(row));
        EXPECT_EQ(f.engine->commands().size(), 1u);
        EXPECT_EQ(f.clock->slept(), 20ms);
    }
}

TEST(SimBm1387, SetVoltageThroughThePic16) {
    Pic16Rig rig(0x55);
    ASSERT_NE(rig.pic.bus, nullptr);
    const bm1387::Bm1387Driver d;
    // Goes through the driver down to the simulated PIC16, so the check is on the DAC value that
    // arrives there: 8600 must end as 143.
    ASSERT_TRUE(d.set_voltage(rig.pic, 8600).has_value());
    EXPECT_EQ(rig.pic.dac, 143);
}

AsicWork sample_work() {
    AsicWork w;
    // One midstate is the least an item needs; the encoder copies it into the other three slots.
    w.midstates = {counting_midstate(0)};
    w.nbits = 0x1703A30C;
    w.ntime = 0x65A1B2C3;
    w.merkle_tail = {0xDE, 0xAD, 0xBE, 0xEF};
    w.work_id = 0x0123;
    return w;
}

TEST(SimBm1387, SendWorkWordsStatusReadsAndTheFirstItemLog) {
    Fixture f;
    f.engine->set_work_tx_full(true);  // never waited on
    CaptureSubscriber logs;
    AsicWork w = sample_work();
    ASSERT_EQ(f.driver.send_work(f.chain, w), std::uint16_t{0x0123});
    // 0x3FFF is the largest id that fits: shifted left by two it is 0xFFFC, which fills the 16
    // bits that come back with a nonce.
    w.work_id = 0x3FFF;
    ASSERT_EQ(f.driver.send_work(f.chain, w), std::uint16_t{0x3FFF});

    const auto words = f.engine->work_words();
    ASSERT_EQ(words.size(), 72u);
    const auto item = bm1387::encode_work_item(sample_work());
    EXPECT_TRUE(std::equal(item.begin(), item.end(), words.begin()));
    EXPECT_EQ(words[36], 0x3FFFu << 2);
    EXPECT_EQ(f.engine->reads_of(fc::Block::WorkTx, fc::WORK_TX_STAT_REG), 16u);
    // A status read follows words 3, 7, ..., 31 of each item.
    std::vector<std::size_t> read_after;
    std::size_t written = 0;
    // Walks reads and writes in the order they happened and notes how many words had gone out at
    // each status read. The second item starts at word 36, so its reads fall at 40 to 68, and none
    // falls right after a complete item.
    for (const auto& a : f.engine->log()) {
        if (a.block != fc::Block::WorkTx) continue;
        if (a.write) ++written;
        else read_after.push_back(written);
    }
    EXPECT_EQ(read_after, (std::vector<std::size_t>{4, 8, 12, 16, 20, 24, 28, 32, 40, 44, 48, 52, 56, 60, 64, 68}));

    // The first item is logged once, word by word.
    const std::vector<std::string> expected = {
        "WORK_TX_DIAG: First work item — 36 FIFO words (hex). Compare with BraiinsOS byte-for-byte.",
        "WORK_TX[0] work_id_shifted = 0x0000048C",
        "WORK_TX[1] nbits  = 0x1703A30C (LE bytes on AXI: 0C A3 03 17)",
        "WORK_TX[2] ntime  = 0x65A1B2C3 (LE bytes on AXI: C3 B2 A1 65)",
        "WORK_TX[3] merkle4 = 0xEFBEADDE (LE bytes on AXI: DE AD BE EF)",
        "WORK_TX[4] midstate[0] = 0x1C1D1E1F",
        "WORK_TX[5] midstate[1] = 0x18191A1B",
        "WORK_TX[6] midstate[2] = 0x14151617",
        "WORK_TX[7] midstate[3] = 0x10111213",
        "WORK_TX[8] midstate[4] = 0x0C0D0E0F",
        "WORK_TX[9] midstate[5] = 0x08090A0B",
        "WORK_TX[10] midstate[6] = 0x04050607",
        "WORK_TX[11] midstate[7] = 0x00010203",
    };
    std::vector<std::string> got;
    for (const auto& e : logs.events()) got.push_back(e.message);
    // The full list is compared, so the second item must add no line. Only 12 of the 36 words are
    // dumped, the four header words and the first midstate slot.
    EXPECT_EQ(got, expected);
    EXPECT_EQ(logs.events().front().field("work_id"), std::optional<std::string>("291"));
    EXPECT_TRUE(f.first_work_logged.load());

    // Another driver sharing the flag does not log again.
    logs.clear();
    const bm1387::Bm1387Driver other(f.first_work_logged);
    ASSERT_TRUE(other.send_work(f.chain, sample_work()).has_value());
    EXPECT_TRUE(logs.events().empty());
}

TEST(SimBm1387, SendWorkWithoutMidstateWritesNothing) {
    Fixture f;
    expect_empty_work_refused(f.driver, f);
    // The refused item must not use up the flag, or the first item that is really sent would go
    // unlogged.
    EXPECT_FALSE(f.first_work_logged.load());
}

// ---- open_cores ---------------------------------------------------------------------

TEST(SimBm1387OpenCores, InitNoncesCountedThenGateCleared) {
    Fixture f;
    // These values are set so that they can be recognised in the state line logged before the
    // cores are opened: 0x0C reads as enabled with a midstate count of 2.
    f.engine->poke(fc::Block::Common, fc::CTRL_REG, 0x0C);
    f.engine->poke(fc::Block::Common, fc::WORK_TIME, 0x00046E46);
    f.engine->poke(fc::Block::Common, fc::ERR_COUNTER, 5);
    // One nonce for each of the 114 cores is already waiting, so the first pass finds what it
    // needs and no retry follows.
    for (std::uint32_t i = 0; i < 114; ++i) f.engine->push_nonce(i, i << 10);
    f.chip->regs[bm1387::REG_MISC_CTRL] = bm1387::MISC_GATED_1_5M;
    CaptureSubscriber logs;
    const auto n = f.driver.open_cores(f.chain);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 114u);

    const auto words = f.engine->work_words();
    ASSERT_EQ(words.size(), 114u * 36u);
    for (std::size_t i = 0; i < 114; ++i) {
        SCOPED_TRACE(i);
        const auto item = bm1387::open_core_item(static_cast<std::uint8_t>(i));
        EXPECT_TRUE(std::equal(item.begin(), item.end(), words.begin() + static_cast<std::ptrdiff_t>(36 * i)));
    }
    // A TX_FULL poll before each item, eight status reads within it.
    EXPECT_EQ(f.engine->reads_of(fc::Block::WorkTx, fc::WORK_TX_STAT_REG), 114u * 9u + 2u);
    // The transmit FIFO is reset by the pair 2 and 4 twice, before the items go out and again
    // after the gate is cleared, so no opening item is left in front of real work.
    EXPECT_EQ(f.writes_of(fc::Block::WorkTx, fc::WORK_TX_CTRL_REG), (std::vector<std::uint32_t>{2, 4, 2, 4}));
    EXPECT_EQ(f.writes_of(fc::Block::WorkRx, fc::WORK_RX_CTRL_REG), (std::vector<std::uint32_t>{1, 4}));
    // The gate bit is 0x8000: 0x00208180 turns into 0x00200180 for all chips, and chip 0 is then
    // read back to confirm it.
    EXPECT_EQ(f.engine->commands(), (std::vector<ChipCommand>{all(0x1C, 0x00200180), read_cmd(0, 0x1C)}));
    EXPECT_EQ(f.writes_of(fc::Block::CmdRx, fc::CMD_TX_FIFO),
              (std::vector<std::uint32_t>{0x1C000958, 0x80012000, 0x1C000544}));
    EXPECT_EQ(f.engine->nonces_left(), 0u);
    // 2 + 1 ms, 114 x 10 ms, 100 ms, 1 ms, 50 ms, 100 ms, 2 ms.
    EXPECT_EQ(f.clock->slept(), 3ms + 1140ms + 100ms + 1ms + 50ms + 100ms + 2ms);

    EXPECT_TRUE(logs.contains(
        "DIAG: FPGA state BEFORE open-core — CTRL=0x0000000C (ENABLE=true, MIDSTATE_CNT=2), WORK_TIME=0x00046E46, "
        "BAUD=0x6C, ERRORS=5, WTX_STAT=0x00000004 (TX_EMPTY=true, TX_FULL=false), WRX_STAT=0x00000000 "
        "(RX_EMPTY=false), WTX_LAST=0x00000000"));
    EXPECT_TRUE(logs.contains(
        "OPEN-CORE: Sending 114 init work items to activate SHA-256 cores (gate_block=1 → cores enabled "
        "one-by-one)"));
    EXPECT_TRUE(logs.contains(
        "DIAG: FPGA state AFTER open-core — 114 nonces, CTRL=0x0000000C, CRC_ERRORS: 5→5 (delta=0), "
        "WTX_STAT=0x00000004 (TX_EMPTY=true), WRX_STAT=0x00000001 (RX_EMPTY=true), WTX_LAST=0x00000000. If WTX_LAST "
        "is still 0x0 after 114 work items, FPGA is NOT consuming work from TX FIFO!"));
    EXPECT_TRUE(logs.contains(
        "OPEN-CORE complete: 114 init nonces received and discarded — all 114 SHA-256 cores now active"));
    EXPECT_TRUE(logs.contains("MiscCtrl: gate_block CLEARED — cores now accept ALL incoming work (mining mode)"));
    const auto ok = logs.with_message("VERIFIED: MiscCtrl gate_block=0 — ASICs ready for mining work");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].field("readback"), std::optional<std::string>("0x00200180"));
    EXPECT_TRUE(logs.contains("WORK_TX FIFO reset after open-core — clean slate for mining"));
    EXPECT_FALSE(logs.contains("OPEN-CORE: 0 init nonces — cores may not have activated. Retrying open-core once."));
}

TEST(SimBm1387OpenCores, SilentChainRetriesOnceAndStillClearsTheGate) {
    Fixture f;
    // No reply of any kind arrives, so the count is 0 and the whole pass of 114 items is sent a
    // second time, 228 in all. There is no third pass, and the result is still a success with the
    // value 0.
    f.chip->silent = true;
    CaptureSubscriber logs;
    const auto n = f.driver.open_cores(f.chain);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(f.engine->work_words().size(), 228u * 36u);
    // A third reset pair shows that the FIFO is also cleared before the retry.
    EXPECT_EQ(f.writes_of(fc::Block::WorkTx, fc::WORK_TX_CTRL_REG), (std::vector<std::uint32_t>{2, 4, 2, 4, 2, 4}));
    EXPECT_TRUE(logs.contains("OPEN-CORE: 0 init nonces — cores may not have activated. Retrying open-core once."));
    const auto retry = logs.with_message("OPEN-CORE retry complete — 0 total init nonces after retry");
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0].field("nonces_after_retry"), std::optional<std::string>("0"));
    EXPECT_EQ(f.engine->commands(), (std::vector<ChipCommand>{all(0x1C, 0x00200180), read_cmd(0, 0x1C)}));
    EXPECT_TRUE(logs.contains("MiscCtrl readback timeout after gate_block clear — cannot verify (proceeding anyway)"));
}

TEST(SimBm1387OpenCores, RetryCountsItsOwnNonces) {
    Fixture f;
    // Nonces arrive only during the second pass.
    bool pushed = false;
    // The driver call blocks, so the fake clock's sleep hook is the place where the test can act
    // in the middle of it. More than 114 x 36 words can only have been written during the second
    // pass, and the flag keeps the nonces from being pushed again at later sleeps.
    f.clock->on_sleep([&](auto) {
        if (!pushed && f.engine->work_words().size() > 114u * 36u) {
            pushed = true;
            for (std::uint32_t i = 0; i < 7; ++i) f.engine->push_nonce(i, 0);
        }
    });
    CaptureSubscriber logs;
    EXPECT_EQ(f.driver.open_cores(f.chain), std::uint32_t{7});
    EXPECT_TRUE(logs.contains("OPEN-CORE retry complete — 7 total init nonces after retry"));
}

TEST(SimBm1387OpenCores, GateStillSetIsWrittenAgainOnce) {
    Fixture f;
    // A single nonce is enough to avoid the retry pass, which keeps the expected commands to the
    // gate handling.
    f.engine->push_nonce(1, 1);
    // MiscCtrl always reads back with the gate still set, whatever was written. The driver writes
    // the clear value once more and does not read again, so it cannot loop on a chip that never
    // changes.
    f.chip->misc_answer.emplace(0x00208180);
    CaptureSubscriber logs;
    EXPECT_EQ(f.driver.open_cores(f.chain), std::uint32_t{1});
    const auto crit = logs.with_message("CRITICAL: gate_block STILL SET after clear! Retrying MiscCtrl write...");
    ASSERT_EQ(crit.size(), 1u);
    EXPECT_EQ(crit[0].level, blog::Level::Error);
    EXPECT_EQ(crit[0].field("readback"), std::optional<std::string>("0x00208180"));
    EXPECT_EQ(f.engine->commands(),
              (std::vector<ChipCommand>{all(0x1C, 0x00200180), read_cmd(0, 0x1C), all(0x1C, 0x00200180)}));
}

TEST(SimBm1387OpenCores, FullTxFifoIsPolledThenPassedOver) {
    Fixture f;
    f.engine->push_nonce(1, 1);
    f.engine->set_work_tx_full(true);
    ASSERT_TRUE(f.driver.open_cores(f.chain).has_value());
    const auto sleeps = f.clock->sleeps();
    // A full FIFO is polled 100 times at 100 microseconds, so an item waits 10 ms at most and is
    // then written anyway. The pushed nonce matters here, as a retry pass would double both
    // counts.
    EXPECT_EQ(static_cast<std::size_t>(std::count(sleeps.begin(), sleeps.end(), 100us)), 114u * 100u);
    EXPECT_EQ(f.engine->work_words().size(), 114u * 36u);
}

// ---- board temperature ------------------------------------------------------------

struct TempCase {
    const char* name;
    std::map<std::uint8_t, std::map<std::uint8_t, std::uint8_t>> devices;
    std::optional<float> result;
    // The number of repeats shows how far the driver got at an address: one for no answer, two for
    // both identity registers, three with the remote temperature and four with the local one as
    // well.
    std::vector<std::uint8_t> probed;  // device addresses the relay was asked about, in order
    const char* line;                   // one line the call logs
};

TEST(SimBm1387Temperature, SensorsAndReadings) {
    using Dev = std::map<std::uint8_t, std::uint8_t>;
    // Register 0xFE holds the manufacturer, 0xFF the device id, 0x01 the remote temperature and
    // 0x00 the local one. A remote reading of 0 or 127 is not believed and the local one is tried;
    // a local 0 is accepted but a local 127 is not. An unknown manufacturer sends the search on to
    // the next address.
    const TempCase cases[] = {
        {"TMP42x at 0x98, remote",
         {{0x98, Dev{{0xFE, 0x55}, {0xFF, 0x22}, {0x01, 45}, {0x00, 30}}}},
         45.0f,
         {0x98, 0x98, 0x98},
         "Board temp (remote/ASIC diode): 45C"},
        {"TMP451 at 0x98",
         {{0x98, Dev{{0xFE, 0x55}, {0xFF, 0x20}, {0x01, 60}}}},
         60.0f,
         {0x98, 0x98, 0x98},
         "Temperature sensor detected on hash board"},
        {"remote 0 falls back to local",
         {{0x98, Dev{{0xFE, 0x41}, {0xFF, 0x00}, {0x01, 0}, {0x00, 33}}}},
         33.0f,
         {0x98, 0x98, 0x98, 0x98},
         "Board temp (local/PCB sensor): 33C (remote diode unavailable)"},
        {"local 0 is a reading",
         {{0x98, Dev{{0xFE, 0x1A}, {0xFF, 0x00}, {0x01, 127}, {0x00, 0}}}},
         0.0f,
         {0x98, 0x98, 0x98, 0x98},
         "Board temp (local/PCB sensor): 0C (remote diode unavailable)"},
        {"both out of range",
         {{0x98, Dev{{0xFE, 0x55}, {0xFF, 0x22}, {0x01, 127}, {0x00, 127}}}},
         std::nullopt,
         {0x98, 0x98, 0x98, 0x98},
         "Sensor found but temp read failed (remote=Some(127), local=Some(127))"},
        {"unknown device, then a sensor at 0x9C",
         {{0x98, Dev{{0xFE, 0x12}, {0xFF, 0x34}}}, {0x9C, Dev{{0xFE, 0x55}, {0xFF, 0x23}, {0x01, 70}}}},
         70.0f,
         {0x98, 0x98, 0x9A, 0x9C, 0x9C, 0x9C},
         "Unknown device at I2C address — skipping"},
        {"no device anywhere",
         {},
         std::nullopt,
         {0x98, 0x9A, 0x9C},
         "No temperature sensor found on hash board"},
    };
    for (const TempCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Gives the chip the register value it has in mining, so the relay-on write has a known
        // base to build on.
        f.chip->regs[bm1387::REG_MISC_CTRL] = bm1387::MISC_GATE_CLEARED;
        f.chip->devices = c.devices;
        CaptureSubscriber logs;
        EXPECT_EQ(f.driver.read_board_temperature(f.chain), c.result);
        EXPECT_TRUE(logs.contains(c.line));

        std::vector<std::uint8_t> probed;
        std::vector<ChipCommand> misc;
        for (const auto& cmd : f.engine->commands()) {
            if (cmd.reg == bm1387::REG_I2C_COMMAND && cmd.value) {
                EXPECT_EQ(cmd.command, 0x48);
                // The top byte 0x01 and the empty low byte mark a relayed read, with the device
                // address and register in between. Any other pattern would mean that the driver
                // tried to write to a device.
                EXPECT_EQ(*cmd.value >> 24, 0x01u);
                EXPECT_EQ(*cmd.value & 0xFF, 0u);
                probed.push_back(static_cast<std::uint8_t>(*cmd.value >> 16));
            }
            if (cmd.reg == bm1387::REG_MISC_CTRL) misc.push_back(cmd);
        }
        EXPECT_EQ(probed, c.probed);
        // Relay on from the value read, and off three times, chip 0 only.
        EXPECT_EQ(misc, (std::vector<ChipCommand>{read_cmd(0, 0x1C), one(0, 0x1C, 0x402041E0), one(0, 0x1C, 0x40200180),
                                                  one(0, 0x1C, 0x40200180), one(0, 0x1C, 0x40200180)}));
        // No reply may be left in the FIFO, or the next command's read would pick up an old
        // answer.
        EXPECT_EQ(f.engine->cmd_responses_left(), 0u);
        EXPECT_TRUE(logs.contains("I2C passthrough disabled — 3x MiscCtrl write (0x4020_0180)"));
    }
}

TEST(SimBm1387Temperature, SensorFoundLogCarriesItsIdentity) {
    Fixture f;
    f.chip->devices = {{0x98, {{0xFE, 0x55}, {0xFF, 0x22}, {0x01, 45}}}};
    CaptureSubscriber logs;
    ASSERT_EQ(f.driver.read_board_temperature(f.chain), std::optional<float>(45.0f));
    const auto found = logs.with_message("Temperature sensor detected on hash board");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].field("addr"), std::optional<std::string>("0x98"));
    EXPECT_EQ(found[0].field("manufacturer_id"), std::optional<std::string>("0x55"));
    EXPECT_EQ(found[0].field("device_id"), std::optional<std::string>("0x22"));
    EXPECT_EQ(found[0].field("sensor_type"), std::optional<std::string>("TMP42x"));
    // The relay-on base was the reset value read from chip 0.
    const auto on = logs.with_message("I2C passthrough enabled on chip 0");
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].field("old_misc"), std::optional<std::string>("0x40201A00"));
    // Turning the relay on adds bits to the value read: 0x40201A00 with 0x40004060 set gives
    // 0x40205A60. The mining value 0x00200180 gives 0x402041E0 in the same way.
    EXPECT_EQ(on[0].field("new_misc"), std::optional<std::string>("0x40205A60"));
    // Each device read: 1 ms, read, 2 ms per poll; two busy polls first.
    const auto sleeps = f.clock->sleeps();
    // Three device reads are made, for manufacturer, device id and remote temperature, and each
    // takes two busy polls and a final one, so there are nine pauses of 2 ms.
    EXPECT_EQ(static_cast<std::size_t>(std::count(sleeps.begin(), sleeps.end(), 2ms)), 3u * 3u);
}

TEST(SimBm1387Temperature, SilentChipUsesTheDefaultAndPollsFifty) {
    Fixture f;
    f.chip->silent = true;
    CaptureSubscriber logs;
    EXPECT_EQ(f.driver.read_board_temperature(f.chain), std::nullopt);
    EXPECT_TRUE(logs.contains("I2C enable: MiscCtrl readback timeout from chip 0 — using default"));
    const auto misc = f.writes_of(bm1387::REG_MISC_CTRL);
    ASSERT_GE(misc.size(), 2u);
    // Entry 0 is the MiscCtrl read that got no answer, so entry 1 is the relay-on write. Its value
    // is the one that the base 0x00200180 gives.
    EXPECT_EQ(misc[1], one(0, 0x1C, 0x402041E0));
    // Only the manufacturer read at each address, 50 polls each.
    EXPECT_EQ(count_of(f.engine->commands(), read_cmd(0, 0x20)), 150u);
    EXPECT_EQ(logs.with_message("I2C read: no CMD RX response (attempt 49)").size(), 3u);
    EXPECT_EQ(logs.with_message("I2C read: no CMD RX response (attempt 0)")[0].level, blog::Level::Trace);
    // The relay is switched off three times even though the chip never answered, so a failed
    // search does not leave it on.
    EXPECT_EQ(count_of(f.engine->commands(), one(0, 0x1C, 0x40200180)), 3u);
}

TEST(SimBm1387Temperature, BusyAndMismatchedReplies) {
    struct Case {
        const char* name;
        std::uint32_t answer;
        std::size_t mismatch_lines;
    };
    // 0x80FE9800 has the busy bit set and is polled without a log line. 0x009BFE55 is not busy and
    // carries 0x55, a known manufacturer, but names address 0x9B where 0x98 was asked for.
    // Accepting it would report a sensor from another transaction, so each of the 3 x 50 polls
    // refuses it.
    for (const Case& c : {Case{"busy forever", 0x80FE9800, 0}, Case{"other transaction", 0x009BFE55, 150}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.chip->i2c_answer = c.answer;
        CaptureSubscriber logs;
        EXPECT_EQ(f.driver.read_board_temperature(f.chain), std::nullopt);
        std::size_t trace = 0;
        for (const auto& e : logs.events()) trace += e.level == blog::Level::Trace ? 1 : 0;
        EXPECT_EQ(trace, c.mismatch_lines);
        if (c.mismatch_lines > 0) {
            const auto m = logs.with_message("I2C read: address/register mismatch");
            EXPECT_EQ(m[0].field("expected_addr"), std::optional<std::string>("0x98"));
            EXPECT_EQ(m[0].field("got_addr"), std::optional<std::string>("0x9B"));
            EXPECT_EQ(m[0].field("expected_reg"), std::optional<std::string>("0xFE"));
            EXPECT_EQ(m[0].field("got_reg"), std::optional<std::string>("0xFE"));
        }
        EXPECT_EQ(count_of(f.engine->commands(), read_cmd(0, 0x20)), 150u);
    }
}

// ---- a wedged engine ----------------------------------------------------------------

TEST(SimBm1387Wedged, EveryDrainReturns) {
    Fixture f;
    // Neither the command replies nor the nonces ever run out, so each loop that empties a FIFO
    // must stop at a limit of its own.
    f.engine->set_never_empty(true);
    CaptureSubscriber logs;

    ASSERT_TRUE(f.driver.init_chain(f.chain, 63, 650).has_value());
    EXPECT_EQ(logs.with_message("PLL readback TIMEOUT — chip 0 did not respond (attempt 3/3)").size(), 1u);
    EXPECT_EQ(logs.with_message("Nonce FIFO never reported empty; drain stopped after 32768 responses").size(), 1u);
    EXPECT_TRUE(logs.contains(
        "READBACK: MiscCtrl TIMEOUT — chip 0 did not respond to CMD read! ASIC UART is not working at the current "
        "baud (1.5M). Our register writes (PLL, MiscCtrl, TicketMask) likely never reached the chips."));
    // Nothing was asked of a chip whose reply could not be told apart.
    EXPECT_EQ(f.writes_of(0x0C).size(), 3u);

    const auto n = f.driver.open_cores(f.chain);
    ASSERT_TRUE(n.has_value());
    // The count is the drain limit itself, since the nonces never end. As it is not zero, it also
    // means that no second opening pass is sent.
    EXPECT_EQ(*n, brovand_asic::drivers::NONCE_DRAIN_CAP);

    const auto freq = f.driver.read_chip_frequency(f.chain, 0, 650);
    ASSERT_FALSE(freq.has_value());
    EXPECT_EQ(freq.error().to_string(), "FIFO timeout on chain 2: BM1387 PLL readback timed out for chip 0x00");

    EXPECT_EQ(f.driver.read_board_temperature(f.chain), std::nullopt);
    // The relay is still switched off at the end, even though no reply could be read.
    EXPECT_EQ(count_of(f.engine->commands(), one(0, 0x1C, 0x40200180)), 3u);
}

}  // namespace
