#pragma once
// What the chip-driver tests share: an FPGA chain over the simulated engine
// and a virtual clock, chips that answer register reads, a PIC16 on the
// simulated hash-board bus, and the work inputs the tests build.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <brovand_asic/drivers/driver.hpp>
#include <brovand_asic/pic/pic.hpp>
#include <brovand_common/byte_order.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/sim/i2c_target.hpp>

#include "controller_board.hpp"

namespace brovand_asic::test {

namespace fc = brovand_hal::fpga_chain;
using brovand_asic::drivers::AsicWork;
using brovand_asic::drivers::Midstate;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_hal::sim::ChipCommand;
using brovand_hal::sim::FakeHwClock;
using brovand_hal::sim::FpgaChainEngine;
using Access = FpgaChainEngine::Access;

// One FPGA chain over the simulated engine, sleeping on a virtual clock.
struct ChainRig {
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<FpgaChainEngine> engine = FpgaChainEngine::create();
    fc::FpgaChain chain;

    ChainRig(fc::FpgaChainLayout layout, std::uint8_t chain_id)
        : chain(fc::FpgaChain::from_blocks(engine->blocks(), layout, chain_id, clock)) {}

    // The chip commands to one register, in order.
    [[nodiscard]] std::vector<ChipCommand> writes_of(std::uint8_t reg) const {
        std::vector<ChipCommand> out;
        for (const auto& c : engine->commands()) {
            if (c.reg == reg) out.push_back(c);
        }
        return out;
    }
    // The register writes to one block, in order.
    [[nodiscard]] std::vector<Access> writes_to(fc::Block block) const {
        std::vector<Access> out;
        for (const auto& a : engine->writes()) {
            if (a.block == block) out.push_back(a);
        }
        return out;
    }
    [[nodiscard]] std::size_t count_of(const ChipCommand& c) const {
        const auto cmds = engine->commands();
        return static_cast<std::size_t>(std::count(cmds.begin(), cmds.end(), c));
    }
};

inline Access wr(fc::Block block, std::uint32_t offset, std::uint32_t value) { return {true, block, offset, value}; }

// Chips that answer register reads (command 0x42) from a script per register
// (none: no reply), then with a fixed value when one is set.
struct ReadResponder final : brovand_hal::sim::CommandResponder {
    std::map<std::uint8_t, std::deque<std::optional<std::uint32_t>>> script;
    std::map<std::uint8_t, std::uint32_t> steady;
    std::vector<std::array<std::uint32_t, 2>> on_command(const ChipCommand& c) override {
        if (c.command != 0x42) return {};
        std::optional<std::uint32_t> answer;
        auto& queue = script[c.reg];
        if (!queue.empty()) {
            answer = queue.front();
            queue.pop_front();
        } else if (const auto it = steady.find(c.reg); it != steady.end()) {
            answer = it->second;
        }
        if (!answer) return {};
        return {{fc::value_word(*answer), 0x00000098}};
    }
};

// Chips that answer every command with the next PLL0 value of `answers`
// (none: no reply), noting the chip each command went to.
struct Pll0Responder final : brovand_hal::sim::CommandResponder {
    std::vector<std::optional<std::uint32_t>> answers;
    std::size_t next = 0;
    std::vector<std::uint8_t> chips;
    std::vector<std::array<std::uint32_t, 2>> on_command(const ChipCommand& c) override {
        chips.push_back(c.chip);
        const auto a = next < answers.size() ? answers[next] : std::nullopt;
        ++next;
        if (!a) return {};
        return {{fc::value_word(*a), 0}};
    }
};

// The fixed figures of a chip family's driver.
struct DriverConstants {
    std::uint16_t chip_id;
    const char* name;
    std::uint32_t cores, reply, init_baud, fast_baud, ctrl;
};

inline void expect_driver_constants(const drivers::AsicDriver& d, const DriverConstants& c) {
    EXPECT_EQ(d.chip_id(), c.chip_id);
    EXPECT_EQ(d.name(), c.name);
    EXPECT_EQ(d.core_count(), c.cores);
    EXPECT_EQ(d.response_len(), c.reply);
    EXPECT_EQ(d.init_baud(), c.init_baud);
    EXPECT_EQ(d.fast_baud(), c.fast_baud);
    EXPECT_EQ(d.fpga_ctrl_value(), c.ctrl);
}

// A read frequency: `result` when `error` is null, otherwise that error text.
inline void expect_frequency_or_error(const drivers::AsicResult<std::optional<std::uint16_t>>& got,
                                      std::optional<std::uint16_t> result, const char* error) {
    if (error != nullptr) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().to_string(), error);
    } else {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, result);
    }
}

// One read of a chip's frequency against PLL0 answers given in order.
struct Pll0ReadBackCase {
    const char* name;
    std::vector<std::optional<std::uint32_t>> answers;
    std::uint8_t chip;
    std::uint16_t expected;
    std::optional<std::uint16_t> result;
    const char* error;
    std::size_t reads;
};

// Reads the frequency of chip_addr with PLL0 answered from `answers` in
// order; checks the frequency or the error text, and that `reads` reads went
// to the chip (chip 0 for 0xFF).
inline void expect_pll0_read_back(const drivers::AsicDriver& driver, ChainRig& rig,
                                  std::vector<std::optional<std::uint32_t>> answers, std::uint8_t chip_addr,
                                  std::uint16_t expected_mhz, std::optional<std::uint16_t> result, const char* error,
                                  std::size_t reads) {
    auto r = std::make_shared<Pll0Responder>();
    r->answers = std::move(answers);
    rig.engine->set_responder(r);
    expect_frequency_or_error(driver.read_chip_frequency(rig.chain, chip_addr, expected_mhz), result, error);
    EXPECT_EQ(r->chips, std::vector<std::uint8_t>(reads, chip_addr == 0xFF ? 0 : chip_addr));
}

// Each case on a fresh `Rig` (a ChainRig with its family's `driver`); a read
// that needs more than one try pauses 10 ms three times, one that matches at
// once never.
template <class Rig>
void expect_pll0_read_backs_10ms_apart(std::span<const Pll0ReadBackCase> cases) {
    using namespace std::chrono_literals;
    for (const Pll0ReadBackCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig f;
        expect_pll0_read_back(f.driver, f, c.answers, c.chip, c.expected, c.result, c.error, c.reads);
        const auto sleeps = f.clock->sleeps();
        EXPECT_EQ(static_cast<std::size_t>(std::count(sleeps.begin(), sleeps.end(), 10ms)), c.reads == 1 ? 0 : 3);
    }
}

// A divider-search case: the setting for f, and the frequency its
// DEBUG line names when the search misses f.
struct PllSearchCase {
    std::uint16_t f;
    drivers::PllConfig pll;
    std::optional<std::uint16_t> logged_actual;
};

// Each case's setting from `pll_for`, with exactly one DEBUG "<family> PLL:
// requested f MHz, closest achievable is a MHz" (target and actual fields,
// log target `target`) when it misses f, and no event otherwise.
inline void expect_pll_search(drivers::PllConfig (*pll_for)(std::uint16_t), std::string_view family,
                              std::string_view target, std::span<const PllSearchCase> cases) {
    for (const PllSearchCase& c : cases) {
        SCOPED_TRACE(c.f);
        CaptureSubscriber logs;
        EXPECT_EQ(pll_for(c.f), c.pll);
        const auto debug = logs.events();
        if (c.logged_actual) {
            ASSERT_EQ(debug.size(), 1u);
            EXPECT_EQ(debug[0].level, brovand_common::log::Level::Debug);
            EXPECT_EQ(debug[0].target, target);
            EXPECT_EQ(debug[0].message, fmt::format("{} PLL: requested {} MHz, closest achievable is {} MHz", family,
                                                    c.f, *c.logged_actual));
            EXPECT_EQ(debug[0].field("target"), std::optional<std::string>(std::to_string(c.f)));
            EXPECT_EQ(debug[0].field("actual"), std::optional<std::string>(std::to_string(*c.logged_actual)));
        } else {
            EXPECT_TRUE(debug.empty());
        }
    }
}

// Reads the frequency of chip_addr with chips answering PLL0 (0x08) reads
// from `script`, then with `steady` when set; checks the frequency or the
// error text, that `reads` read commands went to the chip (chip 0 for 0xFF),
// and one 10 ms sleep after each read that missed expected_mhz.
inline void expect_scripted_read_back(const drivers::AsicDriver& driver, ChainRig& rig, ReadResponder& chips,
                                      std::deque<std::optional<std::uint32_t>> script,
                                      std::optional<std::uint32_t> steady, std::uint8_t chip_addr,
                                      std::uint16_t expected_mhz, std::optional<std::uint16_t> result,
                                      const char* error, std::size_t reads) {
    chips.script[0x08] = std::move(script);
    if (steady) chips.steady[0x08] = *steady;
    expect_frequency_or_error(driver.read_chip_frequency(rig.chain, chip_addr, expected_mhz), result, error);
    const std::uint8_t addr = chip_addr == 0xFF ? 0 : chip_addr;
    const ChipCommand read{0x42, 0x05, addr, 0x08, std::nullopt};
    EXPECT_EQ(rig.engine->commands(), std::vector<ChipCommand>(reads, read));
    const std::size_t misses = result && *result == expected_mhz ? reads - 1 : reads;
    const auto sleeps = rig.clock->sleeps();
    EXPECT_EQ(static_cast<std::size_t>(std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(10))),
              misses);
}

// How many words had been written to the work FIFO at each status read; every
// read must be of WORK_TX_STAT_REG.
inline std::vector<std::size_t> status_reads_after(const FpgaChainEngine& engine) {
    std::size_t written = 0;
    std::vector<std::size_t> read_after;
    for (const auto& a : engine.log()) {
        if (a.write) {
            ++written;
        } else {
            EXPECT_EQ(a.offset, fc::WORK_TX_STAT_REG);
            read_after.push_back(written);
        }
    }
    return read_after;
}

// 4, 8, ... below `words`: a status read after every fourth word but the last.
inline std::vector<std::size_t> every_fourth_but_last(std::size_t words) {
    std::vector<std::size_t> out;
    for (std::size_t n = 4; n < words; n += 4) out.push_back(n);
    return out;
}

inline std::size_t count_level(const CaptureSubscriber& logs, brovand_common::log::Level level) {
    const auto events = logs.events();
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.level == level; }));
}

// A read of the frequency on a reply FIFO that never reports empty: every
// attempt's drain gives up with one WARN and sends nothing, and the read
// ends in `error`.
inline void expect_read_back_on_wedged_fifo(const drivers::AsicDriver& driver, ChainRig& rig, std::uint8_t chip_addr,
                                            std::string_view error) {
    rig.engine->set_never_empty(true);
    CaptureSubscriber logs;
    const auto got = driver.read_chip_frequency(rig.chain, chip_addr, 500);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), error);
    EXPECT_EQ(count_level(logs, brovand_common::log::Level::Warn), 3u);
    EXPECT_TRUE(rig.engine->commands().empty());
}

// An environment switch set to `value`, or unset.
inline EnvOverride env_switch(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return EnvOverride::unset(std::string(name));
    return EnvOverride(std::string(name), *value);
}

// Accepts every byte written to it.
struct AckTarget final : brovand_hal::sim::I2cTarget {
    bool start(bool) override { return true; }
    bool write_byte(std::uint8_t) override { return true; }
    std::uint8_t read_byte() override { return 0; }
    void stop() override {}
};

// A PIC16 at `address` on the simulated hash-board bus 0 that acknowledges
// every byte.
struct Pic16Rig {
    ControllerBoard board;
    pic::Pic16DirectHandle pic;

    explicit Pic16Rig(std::uint8_t address) {
        board.bus0->attach(address, std::make_shared<AckTarget>());
        auto bus = brovand_hal::i2c::I2cBus::open(board.env, 0);
        EXPECT_TRUE(bus.has_value());
        if (bus) pic = pic::Pic16DirectHandle{std::make_shared<brovand_hal::i2c::I2cBus>(std::move(*bus)), address, 0};
    }

    // Every byte written to the PIC, in order.
    [[nodiscard]] std::vector<std::uint8_t> bytes_sent() const {
        std::vector<std::uint8_t> sent;
        for (const auto& w : board.bus0->writes_to(pic.addr)) sent.insert(sent.end(), w.begin(), w.end());
        return sent;
    }
};

// Bytes start, start + 1, ..., start + 31.
inline Midstate counting_midstate(std::uint8_t start = 0) {
    Midstate m{};
    std::iota(m.begin(), m.end(), start);
    return m;
}

// send_work of an item without midstates: refused with "no midstates
// provided", and nothing reaches the engine.
inline void expect_empty_work_refused(const drivers::AsicDriver& driver, ChainRig& rig, const AsicWork& work = {}) {
    const auto r = driver.send_work(rig.chain, work);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "invalid parameter: no midstates provided");
    EXPECT_TRUE(rig.engine->log().empty());
}

// send_work of work id 0x0123 with two midstates, the first counting 0..31,
// under midstate code `shift`: the work id shifted by slot_shift, nbits,
// ntime and the merkle tail, then 2^slot_shift slots that each hold the
// first midstate with its bytes in reverse order, and a status read after
// every fourth word but the last.
inline void expect_first_midstate_item(const drivers::AsicDriver& driver, ChainRig& rig, std::uint8_t shift,
                                       unsigned slot_shift) {
    AsicWork w;
    w.midstates = {counting_midstate(), Midstate{}};
    w.nbits = 0x1703A30C;
    w.ntime = 0x65A1B2C3;
    w.merkle_tail = {0xDE, 0xAD, 0xBE, 0xEF};
    w.work_id = 0x0123;
    w.midstate_shift = shift;
    ASSERT_EQ(driver.send_work(rig.chain, w), std::uint16_t{0x0123});
    const std::size_t slots = std::size_t{1} << slot_shift;
    const auto words = rig.engine->work_words();
    ASSERT_EQ(words.size(), 4 + 8 * slots);
    EXPECT_EQ(words[0], 0x0123u << slot_shift);
    EXPECT_EQ(words[1], 0x1703A30Cu);
    EXPECT_EQ(words[2], 0x65A1B2C3u);
    EXPECT_EQ(words[3], 0xEFBEADDEu);
    for (std::size_t k = 0; k < slots; ++k) {
        EXPECT_EQ(words[4 + 8 * k], 0x1C1D1E1Fu);
        EXPECT_EQ(words[4 + 8 * k + 7], 0x00010203u);
    }
    EXPECT_EQ(rig.engine->reads_of(fc::Block::WorkTx, fc::WORK_TX_STAT_REG), words.size() / 4 - 1);
}

// Midstate word j of a slot: bytes 31-4j .. 28-4j, first in the low byte.
inline std::uint32_t midstate_word(const Midstate& m, std::size_t j) {
    const std::size_t hi = 31 - 4 * j;
    return static_cast<std::uint32_t>(m[hi]) | static_cast<std::uint32_t>(m[hi - 1]) << 8 |
           static_cast<std::uint32_t>(m[hi - 2]) << 16 | static_cast<std::uint32_t>(m[hi - 3]) << 24;
}

using brovand_common::load_le32;

// The genesis block header; its double SHA-256 ends in four zero bytes with
// this nonce.
inline constexpr std::uint32_t GENESIS_NONCE = 0x7C2BAC1D;
inline std::array<std::uint8_t, 80> genesis_header() {
    const char* hex =
        "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e67768f617fc8"
        "1bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c";
    std::array<std::uint8_t, 80> out{};
    for (std::size_t i = 0; i < 80; ++i) {
        out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    return out;
}

// The work fields a block header carries (no midstate, work id 0).
inline AsicWork header_work(const std::array<std::uint8_t, 80>& header) {
    AsicWork w;
    w.version = load_le32(&header[0]);
    std::copy_n(header.begin() + 4, 32, w.prev_block_hash.begin());
    std::copy_n(header.begin() + 36, 32, w.merkle_root.begin());
    std::copy_n(header.begin() + 64, 4, w.merkle_tail.begin());
    w.ntime = load_le32(&header[68]);
    w.nbits = load_le32(&header[72]);
    return w;
}

}  // namespace brovand_asic::test
