#pragma once
// What the BM1397 and BM1398 drivers share: the wide PLL0 word and its
// divider search, WORK_TIME, the register writes of their bring-up common to
// both, the PLL0 programming and its verification, and the 36/68-word work item.
// Each caller passes its own log target and family name.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <brovand_asic/drivers/bm1397.hpp>
#include <brovand_asic/drivers/bm1398.hpp>
#include <brovand_asic/drivers/driver.hpp>

#include "chip_common.hpp"

namespace brovand_asic::drivers::detail::bm139x {

inline constexpr std::uint8_t CMD_WRITE_ONE = 0x41;
inline constexpr std::uint8_t CMD_WRITE_ALL = 0x51;

inline constexpr std::uint8_t REG_PLL0 = 0x08;
inline constexpr std::uint8_t REG_TICKET_MASK = 0x14;
inline constexpr std::uint8_t REG_MISC_CTRL = 0x18;
inline constexpr std::uint8_t REG_ORDERED_CLOCK_ENABLE = 0x20;
inline constexpr std::uint8_t REG_CORE = 0x3C;
inline constexpr std::uint8_t REG_PLL0_DIVIDER = 0x70;
inline constexpr std::uint8_t REG_CLOCK_ORDER_0 = 0x80;
inline constexpr std::uint8_t REG_CLOCK_ORDER_1 = 0x84;

inline constexpr std::uint32_t TICKET_MASK_256 = 0x000000FF;
// The chips' MiscCtrl for 115740 baud, as each chip's header names it.
using bm1397::MISC_CTRL_115740;
static_assert(bm1398::MISC_CTRL_115740 == MISC_CTRL_115740);
inline constexpr std::uint32_t CORE_ASICBOOST = 0x80008074;
inline constexpr std::uint32_t PLL0_DIVIDER_PRECONFIG = 0x0F0F0F00;

// The largest work item: 4 header words and 8 midstate slots of 8 words.
inline constexpr std::size_t MAX_WORK_WORDS = 4 + 8 * 8;

// Divider search over refdiv 1..2, post1 1..7, post2 1..post1 for the
// output nearest max(50, min(f, max_mhz)); exact ties go to the smaller
// post1 x post2. DEBUG "<family> PLL: requested .." when the rounded output
// differs from f.
[[nodiscard]] PllConfig pll_search(std::uint16_t freq_mhz, std::uint16_t max_mhz, std::string_view target,
                                   std::string_view family);
// The same search without the log line.
[[nodiscard]] PllConfig pll_search_quiet(std::uint16_t freq_mhz, std::uint16_t max_mhz);

// 0.9 x 2^21 / f seconds in 10 ns units, truncated and saturated, at least 1
// (f = 0 saturates to 0xFFFFFFFF).
[[nodiscard]] std::uint32_t work_time(std::uint16_t freq_mhz);

// The first frequency of `table` whose PLL0 word equals `value` with its
// lock bit (31) cleared.
[[nodiscard]] std::optional<std::uint16_t> frequency_for_register(std::uint32_t value,
                                                                  std::span<const std::uint16_t> table,
                                                                  std::uint16_t max_mhz);

void write_all(const Chain& chain, std::uint8_t reg, std::uint32_t value);
void write_one(const Chain& chain, std::uint8_t chip, std::uint8_t reg, std::uint32_t value);
// All chips when `chip` is 0xFF.
void write_to(const Chain& chain, std::uint8_t chip, std::uint8_t reg, std::uint32_t value);

// Clock Order Control 0/1 zeroed, Ordered Clock Enable 1, AsicBoost on.
void write_clock_and_core_setup(const Chain& chain, std::string_view target);

// TicketMask (0x14) = 0xFF on all chips, difficulty 256, with its INFO line.
void write_ticket_mask_256(const Chain& chain, std::string_view target);

// MiscControl (0x18) = 0x00007A31 on all chips (115740 baud), then the PLL0
// of `pll_for(freq_mhz)` (searched after that write, so its DEBUG line
// follows it): register 0x70 twice and PLL0 twice on all chips with 60 ms of
// sleeps, then up to three reads of chip 0's PLL0, a miss rewriting it before
// the next try (only logged).
void program_pll0_at_115740(const Chain& chain, std::string_view target, std::uint16_t freq_mhz,
                            PllConfig (*pll_for)(std::uint16_t));

// Up to `attempts` PLL0 reads of one chip against the word the quiet search
// gives for expected_mhz under max_mhz (see read_back_frequency).
[[nodiscard]] AsicResult<std::optional<std::uint16_t>> read_pll0_frequency(const Chain& chain, std::string_view family,
                                                                           std::uint8_t chip_addr,
                                                                           std::uint16_t expected_mhz,
                                                                           std::uint16_t max_mhz, unsigned attempts,
                                                                           PllWordDecoder decode);

// Pre-config and PLL0 of one chip or all, 60 ms; nothing read back.
void set_frequency(const Chain& chain, std::string_view target, std::string_view family, std::uint8_t chip_addr,
                   std::uint16_t freq_mhz, const PllConfig& pll);

// The midstate shift of a work item: 3 when its midstate-count code is above
// 2, else 2. InvalidParameter "no midstates provided" when it has none.
[[nodiscard]] AsicResult<unsigned> work_shift(const AsicWork& work);

// The work item for midstate shift `shift` (2 or 3) into `out`; its word
// count.
std::size_t build_work_item(const AsicWork& work, unsigned shift, std::array<std::uint32_t, MAX_WORK_WORDS>& out);
// Writes the item build_work_item() gives into WORK_TX_FIFO, reading
// WORK_TX_STAT_REG after every fourth word but the last, without building it.
void stream_work_item(const Chain& chain, const AsicWork& work, unsigned shift);

// Work FIFO resets: WORK_TX_CTRL 2, 2 ms, 4; WORK_RX_CTRL 1, 1 ms, 4.
void reset_work_fifos(const Chain& chain);

}  // namespace brovand_asic::drivers::detail::bm139x
