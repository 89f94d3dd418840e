#pragma once
// BM1398 (S19/S19 Pro class): the FPGA-chain driver, its PLL0 search and
// read-back table, WORK_TIME and the Hash Counting Number.
//
// Register commands go to CMD_TX_FIFO as 41 09 chip reg / 51 09 00 reg plus
// the value (most significant byte first) and 42 05 chip reg for reads.
// init_chain, all chips at once, on the 25 MHz chip clock (PLL3 and the
// fast-UART register are never written):
//   - BAUD_REG 0x6C on entry is a cold boot: BAUD_REG = 0x6C. Any other value
//     is a hand-off from a miner that left the chain at its operating rate:
//     everything goes out at that rate and the baud is left as found;
//   - Clock Order 0x80/0x84 = 0, Ordered Clock Enable 0x20 = 1, Core
//     Register Control 0x3C = 0x80008074, TicketMask 0x14 = 0xFF, IO Driver
//     Strength 0x58 = 0x00011111, Hash Counting Number 0x10 =
//     hash_counting_number(n), MiscControl 0x18 = 0x00007A31 (115740 baud);
//   - 0x70 = 0x0F0F0F00 twice, PLL0 0x08 = pll_for_frequency(f) twice, then
//     up to three PLL0 read-backs of chip 0 (a miss rewrites PLL0);
//   - WORK_TIME = work_time_for(f) (common + 0x14, written directly);
//   - cold boot only: MiscControl = 0x00006031 at 115740 (the chips move to
//     3.125 Mbaud), BAUD_REG = 0x03, MiscControl = 0x00006031 again at the
//     new rate;
//   - CTRL = 0x1C through FpgaChain::write_ctrl (refused and logged there on
//     am2 chains), runtime_midstate_cnt = 2, work FIFOs reset.
// Work items are 4 + 8 x 2^c words (c = 2, or 3 when the record's
// midstate-count code is above 2): work id << c, nbits, ntime, the merkle
// tail word, then each slot's midstate with its 32 bytes reversed (midstate
// 0 repeated where the record has fewer). send_work remembers c; nonces
// split with it: chip w0[24..17], work id w1[23..8] >> c, slot the low c
// bits of w1[23..8].

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include <brovand_asic/drivers/driver.hpp>

namespace brovand_asic::drivers::bm1398 {

inline constexpr std::uint16_t CHIP_ID = 0x1398;
// MiscControl (0x18) values: 115740 baud and 3.125 Mbaud.
inline constexpr std::uint32_t MISC_CTRL_115740 = 0x00007A31;
inline constexpr std::uint32_t MISC_CTRL_3125K = 0x00006031;
inline constexpr std::uint32_t IO_DRIVER_STRENGTH = 0x00011111;
// The FPGA CTRL word requested: BM139X, ENABLE, MIDSTATE_CNT = 2.
inline constexpr std::uint32_t FPGA_CTRL = 0x1C;
// Requests are clamped to 50..MAX_MHZ.
inline constexpr std::uint16_t MAX_MHZ = 900;

// The frequencies a PLL0 read-back maps to, searched in this order.
inline constexpr std::array<std::uint16_t, 22> READBACK_FREQUENCIES = {
    50, 100, 150, 200, 250, 300, 350, 400, 425, 450, 475, 500, 525, 550, 575, 600, 625, 650, 675, 700, 750, 800};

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
// Hash Counting Number (register 0x10) for a chip count.
[[nodiscard]] std::uint32_t hash_counting_number(std::uint8_t chip_count);

// The environment switch of the per-core enable sweep of open_cores (on
// only when exactly "1").
inline constexpr std::string_view OPEN_CORE_ENV = "BROVA_BM139X_OPEN_CORE";

class Bm1398Driver final : public AsicDriver {
public:
    // Logs the first work item of the process.
    Bm1398Driver();
    // Logs the first work item sent while `first_work_logged` is false.
    explicit Bm1398Driver(std::atomic<bool>& first_work_logged) : m_first_work_logged(&first_work_logged) {}

    [[nodiscard]] std::uint16_t chip_id() const override { return CHIP_ID; }
    [[nodiscard]] std::string_view name() const override { return "BM1398"; }
    [[nodiscard]] std::uint32_t core_count() const override { return 672; }
    [[nodiscard]] std::uint32_t response_len() const override { return 9; }
    [[nodiscard]] std::uint32_t init_baud() const override { return 115740; }
    [[nodiscard]] std::uint32_t fast_baud() const override { return 3125000; }
    // Never fails: read-backs only log their verdicts.
    [[nodiscard]] AsicResult<void> init_chain(const Chain& chain, std::uint8_t chip_count,
                                              std::uint16_t freq_mhz) const override;
    // With BROVA_BM139X_OPEN_CORE=1: 252 per-core enable writes of register
    // 0x3C (84 slots x 3 cores, 1 ms apart), returning 252; else 0 and
    // nothing touched.
    [[nodiscard]] AsicResult<std::uint32_t> open_cores(const Chain& chain) const override;
    [[nodiscard]] AsicResult<void> set_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                 std::uint16_t freq_mhz) const override;
    // Ten reads of PLL0.
    [[nodiscard]] AsicResult<std::optional<std::uint16_t>> read_chip_frequency(
        const Chain& chain, std::uint8_t chip_addr, std::uint16_t expected_mhz) const override;
    [[nodiscard]] AsicResult<void> set_voltage(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) const override;
    // Sets runtime_midstate_cnt to the item's shift before writing it.
    [[nodiscard]] AsicResult<std::uint16_t> send_work(const Chain& chain, const AsicWork& work) const override;
    // Splits w1 with the current runtime_midstate_cnt.
    [[nodiscard]] AsicResult<DecodedNonce> decode_nonce(std::uint32_t w0, std::uint32_t w1) const override;
    [[nodiscard]] std::uint32_t fpga_ctrl_value() const override { return FPGA_CTRL; }
    [[nodiscard]] std::uint32_t job_interval_ms(std::uint8_t /*chip_count*/) const override { return 1; }
    [[nodiscard]] std::uint32_t ticket_mask(std::uint32_t difficulty) const override {
        return ticket_mask_plain(difficulty);
    }
    [[nodiscard]] PllConfig pll_config(std::uint16_t freq_mhz) const override { return pll_for_frequency(freq_mhz); }

    // The FPGA midstate-count code in use (2: four slots, 3: eight), shared
    // by every chain this driver serves.
    [[nodiscard]] std::uint32_t runtime_midstate_cnt() const {
        return m_runtime_midstate_cnt.load(std::memory_order_relaxed);
    }

private:
    std::atomic<bool>* m_first_work_logged;
    mutable std::atomic<std::uint32_t> m_runtime_midstate_cnt{2};
};

}  // namespace brovand_asic::drivers::bm1398
