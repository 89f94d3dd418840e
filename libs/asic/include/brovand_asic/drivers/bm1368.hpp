#pragma once
// BM1368 (S21, 108 chips per chain): the FPGA-chain driver, its 6.25 MHz
// frequency table and the PLL parameter search behind it.
//
// Register traffic uses the 0x58 (all chips) and 0x48 (one chip) write
// commands. init_chain, in order: BAUD_REG = 0x6C; version mask 0xA4 =
// 0x9000FFFF four times; broadcasts 0xA8 = 0x00070000, MiscCtrl 0x18 =
// 0xFF0FC100, 0x3C = 0x80008B00 then 0x80008018, TicketMask 0x14 = 0x7F
// (difficulty 128), 0x54 = 3, 0x58 = 0x02111111; chip 0 only 0x2C =
// 0x007C0003; per chip i at address (i x 256/n) mod 256: 0xA8 = 0x000701F0,
// 0x18 = 0xF000C100, 0x3C = 0x80008B00, 0x80008018, 0x800082AA; TicketMask
// 0x14 = 0x7F again; the PLL0 ramp (frequency_ramp, broadcast); FastUART
// 0x28 = 0x11300200 (or the operator's FAST_UART_ENV value); BAUD_REG = 0x07
// (1.5625 Mbaud: the divisor this family pairs with FastUART, whatever value
// was sent), then 100 ms; Hash Counting Number
// 0x10 = 0x15A4; 0xA4 = 0x9000FFFF; WORK_TIME (work_time_for).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <brovand_asic/drivers/driver.hpp>

namespace brovand_asic::drivers::bm1368 {

inline constexpr std::uint16_t CHIP_ID = 0x1368;

// Replaces the FastUART value init_chain sends (the FPGA divisor stays 0x07).
inline constexpr std::string_view FAST_UART_ENV = "BROVA_S21_FAST_UART_VALUE";
// "1": the parameter search keeps to refdiv 2 and a VCO of 2000..3200 MHz.
inline constexpr std::string_view JIG_VCO_CLAMP_ENV = "BROVA_BM1368_JIG_VCO_CLAMP";

inline constexpr std::uint32_t DEFAULT_FAST_UART = 0x11300200;

struct PllParams {
    std::uint8_t fbdiv = 0;
    std::uint8_t refdiv = 0;
    std::uint8_t post1 = 0;
    std::uint8_t post2 = 0;
    // 25 MHz x fbdiv / (refdiv x post1 x post2).
    double freq_mhz = 0;
    friend bool operator==(const PllParams&, const PllParams&) = default;
};

// The PLL0 word: range code 0x5 when the VCO (25 MHz x fbdiv / refdiv) is
// at least 2400 MHz, else 0x4, in bits 31..28; fbdiv, refdiv, post1 - 1,
// post2 - 1 below.
[[nodiscard]] std::uint32_t pll_word(const PllParams& p);

// Parameters for a target: the table entry of the target itself or of its
// nearest 6.25 MHz step (53.125 up to 478.125 MHz), else a search of fbdiv
// 144..235, refdiv 1 then 2, post1 1..7, post2 1..post1 for the smallest
// error, then the lower VCO, then the smaller post-divider product.
[[nodiscard]] PllParams pll_params_for(double freq_mhz);

// The first of 400, 425, ..., 600 MHz whose word equals `word` with bit 31
// (lock) cleared.
[[nodiscard]] std::optional<std::uint16_t> decode_pll_readback(std::uint32_t word);

// One PLL0 write of the ramp.
struct RampStep {
    // Hundredths of a MHz.
    std::uint32_t centi_mhz = 0;
    std::uint32_t word = 0;
    friend bool operator==(const RampStep&, const RampStep&) = default;
};
// The table entries from 56.25 MHz up to the target's nearest 6.25 MHz step
// (at most 475 MHz), then computed 6.25 MHz steps from 481.25 MHz up to the
// target (at most 600 MHz).
[[nodiscard]] std::vector<RampStep> frequency_ramp(std::uint16_t freq_mhz);

// WORK_TIME (10 ns units) for n chips: 0.5 / n x 10^8, at least 1 (n = 0
// saturates).
[[nodiscard]] std::uint32_t work_time_for(std::uint8_t chip_count);

class Bm1368Driver final : public AsicDriver {
public:
    [[nodiscard]] std::uint16_t chip_id() const override { return CHIP_ID; }
    [[nodiscard]] std::string_view name() const override { return "BM1368"; }
    [[nodiscard]] std::uint32_t core_count() const override { return 1280; }
    [[nodiscard]] std::uint32_t response_len() const override { return 11; }
    [[nodiscard]] std::uint32_t init_baud() const override { return 115200; }
    [[nodiscard]] std::uint32_t fast_baud() const override { return 3000000; }
    [[nodiscard]] AsicResult<void> init_chain(const Chain& chain, std::uint8_t chip_count,
                                              std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<void> set_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                 std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<std::optional<std::uint16_t>> read_chip_frequency(
        const Chain& chain, std::uint8_t chip_addr, std::uint16_t expected_mhz) const override;
    // The boards' supply is a DAC this driver does not drive: warns and
    // succeeds.
    [[nodiscard]] AsicResult<void> set_voltage(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) const override;
    // 12 words: work id, nbits, ntime, merkle tail, then the first
    // midstate's 32 bytes reversed as eight words. Waits up to 100 x 100 us
    // for TX_FULL to clear, then writes regardless.
    [[nodiscard]] AsicResult<std::uint16_t> send_work(const Chain& chain, const AsicWork& work) const override;
    [[nodiscard]] AsicResult<DecodedNonce> decode_nonce(std::uint32_t w0, std::uint32_t w1) const override;
    [[nodiscard]] std::uint32_t fpga_ctrl_value() const override { return 24; }
    [[nodiscard]] std::uint32_t job_interval_ms(std::uint8_t chip_count) const override {
        return 500u / (chip_count == 0 ? 1u : chip_count);
    }
    [[nodiscard]] std::uint32_t ticket_mask(std::uint32_t difficulty) const override {
        return ticket_mask_plain(difficulty);
    }
    [[nodiscard]] PllConfig pll_config(std::uint16_t freq_mhz) const override;
};

}  // namespace brovand_asic::drivers::bm1368
