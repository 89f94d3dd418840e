#pragma once

// Test rig for the BM139x chips (BM1397, BM1398): they share the command
// set, the bring-up read-backs and the work item layout.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver_rig.hpp"

namespace brovand_asic::test::bm139x {

// A register write to every chip, a write to one chip, and a register read.
inline ChipCommand all(std::uint8_t reg, std::uint32_t v) { return {0x51, 0x09, 0, reg, v}; }
inline ChipCommand one(std::uint8_t chip, std::uint8_t reg, std::uint32_t v) { return {0x41, 0x09, chip, reg, v}; }
inline ChipCommand read(std::uint8_t chip, std::uint8_t reg) { return {0x42, 0x05, chip, reg, std::nullopt}; }

// A chain of `Driver` chips that answer register reads from `chips`, with the
// FPGA's BAUD_REG at `baud` as an earlier run left it.
template <class Driver>
struct ChipRig : ChainRig {
    std::shared_ptr<ReadResponder> chips = std::make_shared<ReadResponder>();
    std::atomic<bool> first_work_logged{false};
    Driver driver{first_work_logged};

    ChipRig(fc::FpgaChainLayout layout, std::uint8_t chain_id, std::uint32_t baud) : ChainRig(layout, chain_id) {
        engine->set_responder(chips);
        engine->poke(fc::Block::Common, fc::BAUD_REG, baud);
    }
};

// The constants the family's drivers share, under their own id and name.
inline void expect_family_constants(const drivers::AsicDriver& d, std::uint16_t chip_id, const char* name) {
    expect_driver_constants(d, {chip_id, name, 672, 9, 115740, 3125000, 28});
    EXPECT_EQ(d.ticket_mask(0), 0u);
    EXPECT_EQ(d.ticket_mask(256), 255u);
}

// Bring-up resets each work FIFO once: WORK_TX_CTRL 2 then 4, WORK_RX_CTRL 1
// then 4.
inline void expect_work_fifo_resets(const ChainRig& rig) {
    EXPECT_EQ(rig.writes_to(fc::Block::WorkTx), (std::vector<Access>{wr(fc::Block::WorkTx, fc::WORK_TX_CTRL_REG, 2),
                                                                     wr(fc::Block::WorkTx, fc::WORK_TX_CTRL_REG, 4)}));
    EXPECT_EQ(rig.writes_to(fc::Block::WorkRx), (std::vector<Access>{wr(fc::Block::WorkRx, fc::WORK_RX_CTRL_REG, 1),
                                                                     wr(fc::Block::WorkRx, fc::WORK_RX_CTRL_REG, 4)}));
}

struct BaudDivisorCase {
    std::uint32_t baud;
    std::uint32_t clock;
    std::uint32_t divisor;
};

inline void expect_baud_divisors(const drivers::AsicDriver& d, std::span<const BaudDivisorCase> cases) {
    for (const BaudDivisorCase& c : cases) EXPECT_EQ(d.fpga_baud_divisor(c.baud, c.clock), c.divisor) << c.baud;
}

// What set_frequency sends for 650 MHz on every chip, then 500 MHz on chip 5:
// register 0x70 twice, then PLL0 (0x08) twice, per call.
inline std::vector<ChipCommand> frequency_commands_650_all_then_500_chip5() {
    return {all(0x70, 0x0F0F0F00), all(0x70, 0x0F0F0F00), all(0x08, 0x40680221), all(0x08, 0x40680221),
            one(5, 0x70, 0x0F0F0F00), one(5, 0x70, 0x0F0F0F00), one(5, 0x08, 0x40500221), one(5, 0x08, 0x40500221)};
}

// The WARNs of bounded reply-FIFO drains that gave up, each naming chain_id.
inline std::size_t drain_warnings(const CaptureSubscriber& logs, std::string_view chain_id) {
    std::size_t count = 0;
    for (const auto& e : logs.events()) {
        if (e.level == brovand_common::log::Level::Warn &&
            e.message.starts_with("Command reply FIFO never reported empty")) {
            ++count;
            EXPECT_EQ(e.field("chain_id"), std::optional<std::string>(std::string(chain_id)));
        }
    }
    return count;
}

// The FIFO words of work item `w` sent in 2^slot_shift slots: the four
// header words `head`, then a slot per midstate of `w` in order (the first
// midstate in the slots past its last), and a status read after every fourth
// word but the last.
inline void expect_item_words(const FpgaChainEngine& engine, const AsicWork& w, unsigned slot_shift,
                              const std::array<std::uint32_t, 4>& head) {
    const std::size_t slots = std::size_t{1} << slot_shift;
    const auto words = engine.work_words();
    ASSERT_EQ(words.size(), 4 + 8 * slots);
    for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(words[i], head[i]) << i;
    for (std::size_t k = 0; k < slots; ++k) {
        const Midstate& m = k < w.midstates.size() ? w.midstates[k] : w.midstates[0];
        for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(words[4 + 8 * k + j], midstate_word(m, j)) << k << "/" << j;
    }
    EXPECT_EQ(status_reads_after(engine), every_fourth_but_last(words.size()));
}

// A bring-up of chip_count chips at `mhz` whose first PLL0 read-back answers
// 0x40400242: one MISMATCH for attempt 1, naming the word written and the
// word read.
template <class Rig>
void expect_first_pll0_mismatch(std::uint8_t chip_count, std::uint16_t mhz, const char* written) {
    Rig f;
    f.chips->script[0x08] = {0x40400242};
    CaptureSubscriber logs;
    ASSERT_TRUE(f.driver.init_chain(f.chain, chip_count, mhz).has_value());
    const auto miss = logs.with_message("PLL0 readback MISMATCH (attempt 1/3)");
    ASSERT_EQ(miss.size(), 1u);
    EXPECT_EQ(miss[0].field("expected"), std::optional<std::string>(written));
    EXPECT_EQ(miss[0].field("got"), std::optional<std::string>("0x40400242"));
}

struct ItemLayoutCase {
    std::uint8_t code;
    std::size_t midstates;
    unsigned shift;
};

// Each case's item (the fields of `header`, the case's count of counting
// midstates 0.., 32.., ... and its midstate code) sent on a fresh `Rig`: the
// work id back, `also` (when set), then the words laid out in 2^shift slots
// behind the shifted work id and the header words `head`.
template <class Rig>
void expect_item_layouts(std::span<const ItemLayoutCase> cases, const AsicWork& header,
                         const std::array<std::uint32_t, 3>& head,
                         const std::function<void(Rig&, const ItemLayoutCase&)>& also = {}) {
    for (const ItemLayoutCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << +c.code << ", " << c.midstates << " midstates");
        Rig f;
        AsicWork w = header;
        for (std::size_t k = 0; k < c.midstates; ++k) {
            w.midstates.push_back(counting_midstate(static_cast<std::uint8_t>(32 * k)));
        }
        w.midstate_shift = c.code;
        const auto id = f.driver.send_work(f.chain, w);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(*id, header.work_id);
        if (also) also(f, c);
        expect_item_words(*f.engine, w, c.shift,
                          {static_cast<std::uint32_t>(header.work_id) << c.shift, head[0], head[1], head[2]});
    }
}

}  // namespace brovand_asic::test::bm139x
