#pragma once
// BM1362 (S19j Pro, 126 chips per chain): the FPGA-chain driver, its PLL0
// table, and the UART work frame and frequency ramp of the serial paths.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <brovand_asic/drivers/driver.hpp>

namespace brovand_asic::drivers::bm1362 {

inline constexpr std::uint16_t CHIP_ID = 0x1362;

// The PLL0 word and the table row's MHz for a frequency: clamped to
// 400..597, nearest of the 20 rows, ties to the lower row.
struct PllEntry {
    std::uint32_t word = 0;
    std::uint16_t mhz = 0;
    friend bool operator==(const PllEntry&, const PllEntry&) = default;
};
[[nodiscard]] PllEntry pll_for_frequency(std::uint16_t freq_mhz);
// The table row whose word equals `word` exactly, as MHz.
[[nodiscard]] std::optional<std::uint16_t> frequency_for_pll_word(std::uint32_t word);

// WORK_TIME (10 ns units) for n chips at f MHz.
[[nodiscard]] std::uint32_t work_time_for(std::uint8_t chip_count, std::uint16_t freq_mhz);
// Hash Counting Number (register 0x10) for a chip count.
[[nodiscard]] std::uint32_t hash_counting_number(std::uint8_t chip_count);

// Writes MiscCtrl (0x18) of all chips three times, 5 ms apart.
void triple_write_misc_ctrl(const Chain& chain, std::uint32_t value);

class Bm1362Driver final : public AsicDriver {
public:
    [[nodiscard]] std::uint16_t chip_id() const override { return CHIP_ID; }
    [[nodiscard]] std::string_view name() const override { return "BM1362"; }
    [[nodiscard]] std::uint32_t core_count() const override { return 4; }
    [[nodiscard]] std::uint32_t response_len() const override { return 11; }
    [[nodiscard]] std::uint32_t init_baud() const override { return 115200; }
    [[nodiscard]] std::uint32_t fast_baud() const override { return 3125000; }
    [[nodiscard]] AsicResult<void> init_chain(const Chain& chain, std::uint8_t chip_count,
                                              std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<void> set_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                 std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<std::optional<std::uint16_t>> read_chip_frequency(
        const Chain& chain, std::uint8_t chip_addr, std::uint16_t expected_mhz) const override;
    [[nodiscard]] AsicResult<void> set_voltage(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) const override;
    [[nodiscard]] AsicResult<std::uint16_t> send_work(const Chain& chain, const AsicWork& work) const override;
    [[nodiscard]] AsicResult<DecodedNonce> decode_nonce(std::uint32_t w0, std::uint32_t w1) const override;
    [[nodiscard]] std::uint32_t fpga_ctrl_value() const override { return 28; }
    [[nodiscard]] std::uint32_t job_interval_ms(std::uint8_t /*chip_count*/) const override { return 1; }
    [[nodiscard]] std::uint32_t ticket_mask(std::uint32_t difficulty) const override {
        return ticket_mask_plain(difficulty);
    }
    [[nodiscard]] PllConfig pll_config(std::uint16_t freq_mhz) const override;
};

// ---- UART work path -------------------------------------------------------------

// The job record of the UART work frame.
struct Bm1362Job {
    std::uint32_t version = 0;
    std::uint32_t nbits = 0;
    std::uint32_t ntime = 0;
    // Block-header byte order.
    std::array<std::uint8_t, 32> merkle_root{};
    // The job's previous hash with each 4-byte group reversed.
    std::array<std::uint8_t, 32> prev_block_hash{};
};

inline constexpr std::size_t WORK_FRAME_LEN = 88;
using WorkFrame = std::array<std::uint8_t, WORK_FRAME_LEN>;

// 55 AA 21 56, job id, 1, zero start nonce, nbits, ntime (LE), merkle root
// and previous hash with their 4-byte groups in reverse order, version (LE),
// CRC-16/CCITT-FALSE of bytes 2..85 high byte first. Allocates nothing.
[[nodiscard]] WorkFrame encode_work_frame(const Bm1362Job& job, std::uint8_t job_id);

// PLL words from 400 MHz up to the target (clamped to 400..597) in 25 MHz
// steps, then the target itself; consecutive steps on one table row appear
// once.
[[nodiscard]] std::vector<PllEntry> frequency_ramp(std::uint16_t target_mhz);

// 25 MHz x fbdiv / (refdiv x post1 x post2); none when fbdiv is 0.
[[nodiscard]] std::optional<std::uint32_t> decode_pll_word(std::uint32_t word);

}  // namespace brovand_asic::drivers::bm1362
