#pragma once
// BM1397 (S17/T17 class): the FPGA-chain driver, its PLL0 search and
// read-back table, and WORK_TIME.
//
// Register commands go to CMD_TX_FIFO as 41 09 chip reg / 51 09 00 reg plus
// the value (most significant byte first) and 42 05 chip reg for reads.
// init_chain, all chips at once:
//   - hot start (BAUD_REG not 0x6C): MiscControl (0x18) = 0x00007A31 at the
//     FPGA's current rate first, which returns the chips to 115740 baud; then
//     BAUD_REG = 0x6C in every case;
//   - Clock Order 0x80/0x84 = 0, Ordered Clock Enable 0x20 = 1, Core
//     Register Control 0x3C = 0x80008074, PLL3 0x68 = 0xC0700111 (the baud
//     clock), Fast UART 0x28 = 0x0600000F, TicketMask 0x14 = 0xFF,
//     MiscControl 0x18 = 0x00007A31;
//   - 0x70 = 0x0F0F0F00 twice, PLL0 0x08 = pll_for_frequency(f) twice, then
//     up to three PLL0 read-backs of chip 0 (a miss rewrites PLL0);
//   - WORK_TIME = work_time_for(f) (common + 0x14, written directly);
//   - MiscControl = 0x00006031 (the chips move to 3.125 Mbaud), then
//     BAUD_REG = 0x03; one MiscControl read-back of chip 0 at the new rate
//     (0x00006031: the chips heard; 0x00003A01: reset value, they did not);
//   - work FIFOs reset. CTRL is never written.
// Work items are 4 + 8 x 2^c words (c = 2, or 3 when the record's
// midstate-count code is above 2): work id << c, nbits, ntime, the merkle
// tail word, then each slot's midstate with its 32 bytes reversed (midstate
// 0 repeated where the record has fewer). Nonces split with a fixed 2-bit
// midstate index: chip w0[24..17], work id w1[23..10], slot w1[9..8].

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include <brovand_asic/drivers/driver.hpp>

namespace brovand_asic::drivers::bm1397 {

inline constexpr std::uint16_t CHIP_ID = 0x1397;
// MiscControl (0x18) values: 115740 baud, 3.125 Mbaud, and a chip's reset
// value (it heard none of the writes).
inline constexpr std::uint32_t MISC_CTRL_115740 = 0x00007A31;
inline constexpr std::uint32_t MISC_CTRL_3125K = 0x00006031;
inline constexpr std::uint32_t MISC_CTRL_RESET = 0x00003A01;
inline constexpr std::uint32_t PLL3_BAUD_CLOCK = 0xC0700111;
inline constexpr std::uint32_t FAST_UART_CONFIG = 0x0600000F;
// Requests are clamped to 50..MAX_MHZ.
inline constexpr std::uint16_t MAX_MHZ = 800;

// The frequencies a PLL0 read-back maps to, searched in this order (675 is
// not among them).
inline constexpr std::array<std::uint16_t, 21> READBACK_FREQUENCIES = {
    50, 100, 150, 200, 250, 300, 350, 400, 425, 450, 475, 500, 525, 550, 575, 600, 625, 650, 700, 750, 800};

// PLL0 of a frequency: 0x40000000 | fbdiv << 16 | refdiv << 8 | post1 << 4 |
// post2, the output 25 MHz x fbdiv / (refdiv x post1 x post2) nearest to
// the clamped request, exact ties to the smaller post1 x post2. Logs DEBUG
// when the rounded output differs from the request.
[[nodiscard]] PllConfig pll_for_frequency(std::uint16_t freq_mhz);
// The first READBACK_FREQUENCIES entry whose PLL0 word equals `value`
// without its lock bit (31).
[[nodiscard]] std::optional<std::uint16_t> frequency_for_pll_register(std::uint32_t value);
// WORK_TIME (10 ns units) for f MHz; at least 1, 0xFFFFFFFF for 0 MHz.
[[nodiscard]] std::uint32_t work_time_for(std::uint16_t freq_mhz);

class Bm1397Driver final : public AsicDriver {
public:
    // Logs the first work item of the process.
    Bm1397Driver();
    // Logs the first work item sent while `first_work_logged` is false.
    explicit Bm1397Driver(std::atomic<bool>& first_work_logged) : m_first_work_logged(&first_work_logged) {}

    [[nodiscard]] std::uint16_t chip_id() const override { return CHIP_ID; }
    [[nodiscard]] std::string_view name() const override { return "BM1397"; }
    [[nodiscard]] std::uint32_t core_count() const override { return 672; }
    [[nodiscard]] std::uint32_t response_len() const override { return 9; }
    [[nodiscard]] std::uint32_t init_baud() const override { return 115740; }
    [[nodiscard]] std::uint32_t fast_baud() const override { return 3125000; }
    // Never fails: read-backs only log their verdicts.
    [[nodiscard]] AsicResult<void> init_chain(const Chain& chain, std::uint8_t chip_count,
                                              std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<void> set_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                 std::uint16_t freq_mhz) const override;
    // Three reads of PLL0.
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
    [[nodiscard]] PllConfig pll_config(std::uint16_t freq_mhz) const override { return pll_for_frequency(freq_mhz); }

private:
    std::atomic<bool>* m_first_work_logged;
};

}  // namespace brovand_asic::drivers::bm1397
