#pragma once
// Pieces of the register and work paths that several chip families share:
// the PLL0 write of set_frequency, the PLL0 read-back loop, the midstate's
// FIFO words, the nearest-row lookup of table-driven PLLs, and a few small
// helpers. Family texts and constants stay with each family.

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <brovand_asic/drivers/driver.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/register_block.hpp>

namespace brovand_asic::drivers::detail {

// The command bytes of a family's register writes to one chip and to all.
struct WriteCommands {
    std::uint8_t one;
    std::uint8_t all;
};

// PLL0 of one chip, or of every chip for 0xFF, then the 10 ms lock wait.
void write_pll0(const Chain& chain, WriteCommands commands, std::uint8_t chip_addr, std::uint32_t word);

// Maps a PLL0 register value to MHz; none when it is no known setting.
using PllWordDecoder = std::optional<std::uint16_t> (*)(std::uint32_t value);

// PLL0 of one chip (0xFF reads chip 0) as MHz: up to `attempts` reads, 10 ms
// after each that does not give expected_mhz; the last reading's frequency
// otherwise. A reading equal to `expected_word` (the word this driver writes
// for expected_mhz, lock bit clear) is expected_mhz even when the decoder's
// list does not hold that frequency: whatever the daemon programs reads back
// as itself. FifoTimeout when no read was answered, InvalidParameter when
// the last reading maps to no frequency; `family` leads both texts.
[[nodiscard]] AsicResult<std::optional<std::uint16_t>> read_back_frequency(const Chain& chain,
                                                                           std::string_view family,
                                                                           std::uint8_t chip_addr,
                                                                           std::uint16_t expected_mhz,
                                                                           std::uint32_t expected_word,
                                                                           unsigned attempts, PllWordDecoder decode);

// The eight FIFO words of a midstate: word j holds bytes 31-4j .. 28-4j in
// bits 7..0 .. 31..24, so the 32 bytes leave in reverse order. Each word is
// the big-endian reading of four bytes, so it is one load and a byte swap.
// Stored straight into the item: words copied on from a temporary array
// would be read back in wider loads than they were stored with, which the
// processor cannot forward from its store buffer and so waits for.
inline void store_midstate_words(const Midstate& m, std::uint32_t* out) {
    for (std::size_t j = 0; j < 8; ++j) {
        std::uint32_t w;
        std::memcpy(&w, m.data() + 28 - 4 * j, sizeof w);
        if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
        out[j] = w;
    }
}
[[nodiscard]] inline std::array<std::uint32_t, 8> midstate_words(const Midstate& m) {
    std::array<std::uint32_t, 8> out;
    store_midstate_words(m, out.data());
    return out;
}

// Streams a midstate work item into the work TX FIFO without building it:
// the four header words, then the eight words of each of `slots` slots
// (slots past the given midstates repeat the first), with the status read
// after every fourth word but the last, as write_work_words() does for the
// built item. Each word goes from the midstate's bytes to the bus in a
// register. Needs at least one midstate.
inline void stream_midstate_item(const brovand_hal::RegisterBlock& tx, const std::array<std::uint32_t, 4>& head,
                                 const AsicWork& work, std::size_t slots) {
    constexpr std::uint32_t FIFO = brovand_hal::fpga_chain::WORK_TX_FIFO;
    constexpr std::uint32_t STAT = brovand_hal::fpga_chain::WORK_TX_STAT_REG;
    const auto word = [](const std::uint8_t* m, std::size_t j) {
        std::uint32_t w;
        std::memcpy(&w, m + 28 - 4 * j, sizeof w);
        if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
        return w;
    };
    tx.write32(FIFO, head[0]);
    tx.write32(FIFO, head[1]);
    tx.write32(FIFO, head[2]);
    tx.write32(FIFO, head[3]);
    const std::size_t given = work.midstates.size();
    for (std::size_t s = 0; s < slots; ++s) {
        const std::uint8_t* m = work.midstates[s < given ? s : 0].data();
        (void)tx.read32(STAT);
        tx.write32(FIFO, word(m, 0));
        tx.write32(FIFO, word(m, 1));
        tx.write32(FIFO, word(m, 2));
        tx.write32(FIFO, word(m, 3));
        (void)tx.read32(STAT);
        tx.write32(FIFO, word(m, 4));
        tx.write32(FIFO, word(m, 5));
        tx.write32(FIFO, word(m, 6));
        tx.write32(FIFO, word(m, 7));
    }
}

// Writes a work item into the work TX FIFO, reading its status register
// after every fourth word but the last: the reads pace the engine's bus and
// their values are not needed.
inline void write_work_words(const brovand_hal::RegisterBlock& tx, const std::uint32_t* words, std::size_t count) {
    std::size_t i = 0;
    for (; i + 4 < count; i += 4) {
        tx.write32(brovand_hal::fpga_chain::WORK_TX_FIFO, words[i]);
        tx.write32(brovand_hal::fpga_chain::WORK_TX_FIFO, words[i + 1]);
        tx.write32(brovand_hal::fpga_chain::WORK_TX_FIFO, words[i + 2]);
        tx.write32(brovand_hal::fpga_chain::WORK_TX_FIFO, words[i + 3]);
        (void)tx.read32(brovand_hal::fpga_chain::WORK_TX_STAT_REG);
    }
    for (; i < count; ++i) tx.write32(brovand_hal::fpga_chain::WORK_TX_FIFO, words[i]);
}

// Whether this call is the process's first work item, for the one-time
// log: a plain load once the flag is set, the exchange only before.
[[nodiscard]] inline bool claim_first_work(std::atomic<bool>& flag) {
    return !flag.load(std::memory_order_relaxed) && !flag.exchange(true);
}

// The first row of `table` whose MHz is nearest to f (ties to the earlier
// row). Rows carry `word` and `mhz`.
template <class Row>
[[nodiscard]] Row nearest_row(std::span<const Row> table, int f) {
    Row best = table.front();
    int best_dist = std::abs(f - static_cast<int>(best.mhz));
    for (const Row& row : table) {
        const int dist = std::abs(f - static_cast<int>(row.mhz));
        if (dist < best_dist) {
            best = row;
            best_dist = dist;
        }
    }
    return best;
}

// The MHz of the first row of `table` whose word equals `word` exactly.
template <class Row>
[[nodiscard]] std::optional<std::uint16_t> row_mhz_of_word(std::span<const Row> table, std::uint32_t word) {
    for (const Row& row : table) {
        if (row.word == word) return row.mhz;
    }
    return std::nullopt;
}

// Hash Counting Number of the chains that size it by chip-count bands.
[[nodiscard]] std::uint32_t banded_hash_counting_number(std::uint8_t chip_count);

// True when the environment switch is set to exactly "1".
[[nodiscard]] bool env_switch_on(std::string_view name);

}  // namespace brovand_asic::drivers::detail
