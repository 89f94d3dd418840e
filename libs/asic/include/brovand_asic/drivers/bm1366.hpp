#pragma once
// BM1366 (S19 XP, 110 chips per chain): the FPGA-chain driver and the PLL
// divider search it programs PLL0 with.
//
// Register traffic uses the 0x58 (all chips) and 0x48 (one chip) write
// commands. init_chain, in order: an optional hot-start MiscCtrl broadcast
// (0x18 = 0xFF0FC100) when BAUD_REG is not 0x6C; BAUD_REG = 0x6C; version
// mask 0xA4 = 0x9000FFFF three times; 0xA8 = 0x00070000; 0x18 = 0xFF0FC100;
// 0x3C = 0x80008540 then 0x80008020; TicketMask 0x14 = 0xFF; 0x54 = 3;
// 0x58 = 0x02111111; chip 0 only 0x2C = 0x007C0003; per chip i at address
// (i x 256/n) & 0xFF: 0xA8 = 0x000701F0, 0x18 = 0xF000C100, 0x3C =
// 0x80008540, 0x80008020, 0x800082AA; the PLL0 ramp (frequency_ramp) and the
// final PLL0 of the target; WORK_TIME (work_time_for); Hash Counting Number
// 0x10; 0xA4 = 0x9000FFFF; FastUART 0x28 = 0x11300200 (chips to ~1 Mbaud);
// BAUD_REG = 0x0B. All writes but the chip-0 and per-chip ones are
// broadcasts.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <brovand_asic/drivers/driver.hpp>

namespace brovand_asic::drivers::bm1366 {

inline constexpr std::uint16_t CHIP_ID = 0x1366;

// Overrides the Hash Counting Number (register 0x10) written by init_chain.
inline constexpr std::string_view HASH_COUNTING_ENV = "BROVA_BM1366_HASH_COUNTING";

// The PLL0 word nearest `freq_mhz`: 25 MHz x fbdiv / (refdiv x post1 x
// post2) over fbdiv 144..235, refdiv 1 then 2, post1 1..7, post2 1..post1;
// ties go to the lower VCO, then to the smaller post-divider product. Exact
// hits end up with refdiv 2 (500 MHz: 0x40A00211). Below ~18 MHz the lowest
// reachable setting (~36.7 MHz, 0x40900266) wins.
[[nodiscard]] std::uint32_t pll_divider_search(std::uint16_t freq_mhz);

// The first of 350, 375, ..., 750 MHz whose searched word equals `word`
// with bit 31 (lock) cleared.
[[nodiscard]] std::optional<std::uint16_t> frequency_for_pll_word(std::uint32_t word);

// The MHz values of the ramp's PLL0 writes (each searched as is) for a
// target: 50 MHz raised by 6.25 MHz per step (truncated: 56, 62, 68, 75, ...)
// up to the target; empty for targets of 50 MHz and less. init_chain writes
// the target's own word once more after them.
[[nodiscard]] std::vector<std::uint16_t> frequency_ramp(std::uint16_t target_mhz);

// WORK_TIME (10 ns units) at f MHz: the time one chip takes for four
// midstates' 1.8 x 2^20 hashes; at least 1. The chip count does not enter.
[[nodiscard]] std::uint32_t work_time_for(std::uint16_t freq_mhz);

// Default Hash Counting Number for a chip count: 0x115A below 78 chips,
// else 0x151C.
[[nodiscard]] std::uint32_t hash_counting_number(std::uint8_t chip_count);

// A register value from operator text: surrounding white space trimmed, then
// "0x"/"0X" and hexadecimal digits, or decimal digits; one leading "+" is
// allowed (after the prefix for hex). None for empty, signed, malformed or
// out-of-range text.
[[nodiscard]] std::optional<std::uint32_t> parse_register_value(std::string_view text);

class Bm1366Driver final : public AsicDriver {
public:
    [[nodiscard]] std::uint16_t chip_id() const override { return CHIP_ID; }
    [[nodiscard]] std::string_view name() const override { return "BM1366"; }
    [[nodiscard]] std::uint32_t core_count() const override { return 894; }
    [[nodiscard]] std::uint32_t response_len() const override { return 11; }
    [[nodiscard]] std::uint32_t init_baud() const override { return 115200; }
    [[nodiscard]] std::uint32_t fast_baud() const override { return 1000000; }
    [[nodiscard]] AsicResult<void> init_chain(const Chain& chain, std::uint8_t chip_count,
                                              std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<void> set_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                 std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<std::optional<std::uint16_t>> read_chip_frequency(
        const Chain& chain, std::uint8_t chip_addr, std::uint16_t expected_mhz) const override;
    // Through the board's PIC16.
    [[nodiscard]] AsicResult<void> set_voltage(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) const override;
    // The BM1362 work item: work id << s, nbits, ntime, merkle tail, then
    // 2^s slots (s = 3 when the midstate code is above 2, else 2), each the
    // first midstate's 32 bytes reversed as eight words.
    [[nodiscard]] AsicResult<std::uint16_t> send_work(const Chain& chain, const AsicWork& work) const override;
    [[nodiscard]] AsicResult<DecodedNonce> decode_nonce(std::uint32_t w0, std::uint32_t w1) const override;
    [[nodiscard]] std::uint32_t fpga_ctrl_value() const override { return 28; }
    [[nodiscard]] std::uint32_t job_interval_ms(std::uint8_t chip_count) const override {
        return chip_count == 0 ? 100 : 2000u / chip_count;
    }
    [[nodiscard]] std::uint32_t ticket_mask(std::uint32_t difficulty) const override {
        return ticket_mask_plain(difficulty);
    }
    [[nodiscard]] PllConfig pll_config(std::uint16_t freq_mhz) const override;
};

}  // namespace brovand_asic::drivers::bm1366
