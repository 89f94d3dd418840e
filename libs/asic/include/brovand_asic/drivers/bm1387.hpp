#pragma once
// BM1387 (S9 class, 63 chips per chain, 114 cores): the FPGA-chain driver on
// the am1 s9io engine, its fixed PLL table, the 36-word work item, the
// reversed-bit ticket mask and the board temperature read through chip 0's
// I2C relay.
//
// What goes on the wire. Chip commands use the 0x58/0x48/0x44 dialect:
//   write all chips   word 0 = reg << 24 | 0x0958          (58 09 00 reg)
//   write chip a      word 0 = reg << 24 | a << 16 | 0x0948 (48 09 a reg)
//   read chip a       word 0 = reg << 24 | a << 16 | 0x0544 (44 05 a reg)
// a write's word 1 is the value byte-reversed (value leaves MSB first).
//
// init_chain (chain already enumerated and addressed), in order:
//   - BAUD_REG read; when not 0x6C: MiscCtrl(0x1C) = 0x00201A80 to all at
//     the current rate (chips back to the 115200 class), 10 ms
//   - BAUD_REG = 0x6C
//   - PLL(0x0C) = table word of f to all, 10 ms; read PLL of chip 0 up to
//     three times (50 ms each), re-sending the PLL (20 ms) after a failed
//     first or second attempt
//   - WORK_TIME = work_time_for(f)
//   - MiscCtrl = 0x00208180 to all (cores gated, chips to 1.5625 Mbaud),
//     200 ms, BAUD_REG = 0x07, 200 ms, MiscCtrl = 0x40208180 to all, 50 ms
//   - TicketMask(0x18) = 0x000000FF to all
//   - MiscCtrl of chip 0 read back (diagnostic only), nonce FIFO emptied
// It never fails; the read-backs only log their verdicts.
//
// open_cores: 114 open-core items (word 0 = i << 2, word 1 = 0xFFFFFFFF,
// the rest 0) with 10 ms between items, counts the init nonces (one retry
// of the whole pass when none came), resets the nonce FIFO, then clears the
// core gate with MiscCtrl = 0x00200180 to all and checks chip 0's MiscCtrl
// (one re-write when gate_block still reads set).
//
// read_board_temperature: MiscCtrl of chip 0 = (old & 0xBFFE3F9F) |
// 0x40004060 (relay on), I2C commands 0x01 << 24 | dev << 16 | reg << 8 to
// register 0x20 of chip 0, polled by reads of 0x20 (bit 31 = busy, bits
// 23..16 dev, 15..8 reg, 7..0 data); sensors at 0x98, 0x9A, 0x9C identified
// by registers 0xFE/0xFF; remote (0x01) then local (0x00) temperature; relay
// off = MiscCtrl of chip 0 = 0x40200180 written three times.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include <brovand_asic/drivers/driver.hpp>

namespace brovand_asic::drivers::bm1387 {

inline constexpr std::uint16_t CHIP_ID = 0x1387;
inline constexpr std::uint32_t CORE_COUNT = 114;

// Command bytes.
inline constexpr std::uint8_t CMD_WRITE_ALL = 0x58;
inline constexpr std::uint8_t CMD_WRITE_ONE = 0x48;
inline constexpr std::uint8_t CMD_READ = 0x44;

// Chip registers.
inline constexpr std::uint8_t REG_PLL = 0x0C;
inline constexpr std::uint8_t REG_TICKET_MASK = 0x18;
inline constexpr std::uint8_t REG_MISC_CTRL = 0x1C;
inline constexpr std::uint8_t REG_I2C_COMMAND = 0x20;

// PLL read-back: bit 31 is the lock flag, the rest the programmed word.
inline constexpr std::uint32_t PLL_LOCKED = 1u << 31;

// MiscCtrl fields: bit 30 not_set_baud, bit 15 gate_block (cores take only
// open-core items), bits 12..8 baud_div.
inline constexpr std::uint32_t MISC_NOT_SET_BAUD = 1u << 30;
inline constexpr std::uint32_t MISC_GATE_BLOCK = 1u << 15;
// Whole MiscCtrl values in use. baud_div 26 is the rate of BAUD_REG 0x6C
// (115200 class), baud_div 1 that of BAUD_REG 0x07 (1,562,500 baud).
inline constexpr std::uint32_t MISC_HOT_START_115200 = 0x00201A80;  // baud_div 26
inline constexpr std::uint32_t MISC_GATED_1_5M = 0x00208180;        // gate_block, baud_div 1
inline constexpr std::uint32_t MISC_GATED_1_5M_RESEND = 0x40208180;  // the same with not_set_baud
inline constexpr std::uint32_t MISC_GATE_CLEARED = 0x00200180;      // baud_div 1
inline constexpr std::uint32_t MISC_RELAY_OFF = 0x40200180;         // chip 0 only
inline constexpr std::uint32_t MISC_RESET_VALUE = 0x40201A00;       // only compared against
// Relay on: (old & MISC_RELAY_KEEP) | MISC_RELAY_SET.
inline constexpr std::uint32_t MISC_RELAY_KEEP = 0xBFFE3F9F;
inline constexpr std::uint32_t MISC_RELAY_SET = 0x40004060;

inline constexpr std::uint32_t TICKET_MASK_256 = 0x000000FF;
// init_chain's WORK_TIME is computed for this many midstates.
inline constexpr unsigned MIDSTATES = 4;

// Words of one work item, and the open-core items sent per pass.
inline constexpr std::size_t WORK_ITEM_WORDS = 36;
inline constexpr std::size_t OPEN_CORE_ITEMS = 114;
using WorkItem = std::array<std::uint32_t, WORK_ITEM_WORDS>;

// One row of the PLL table: the word and its nominal MHz (462 stands for
// 462.5).
struct PllEntry {
    std::uint32_t word = 0;
    std::uint16_t mhz = 0;
    friend bool operator==(const PllEntry&, const PllEntry&) = default;
};
inline constexpr std::size_t PLL_ROWS = 33;
// The 33 rows, 100 to 900 MHz (no 675 row).
[[nodiscard]] const std::array<PllEntry, PLL_ROWS>& pll_table();
// f clamped to 100..900, nearest row, ties to the lower row (675 -> 650).
[[nodiscard]] PllEntry pll_for_frequency(std::uint16_t freq_mhz);
// The first row whose word equals `word` (lock bit not masked here).
[[nodiscard]] std::optional<std::uint16_t> frequency_for_pll_word(std::uint32_t word);

// WORK_TIME for f MHz: max(1, trunc(1887436.8 / (f x 1e6) x 1e8)),
// saturating (f = 0 gives 0xFFFFFFFF).
[[nodiscard]] std::uint32_t work_time_for(std::uint16_t freq_mhz);

// The bit order of each of the four bytes reversed, bytes kept in place.
[[nodiscard]] std::uint32_t reverse_bits_per_byte(std::uint32_t value);

// The 36 WORK_TX_FIFO words of a work record: work_id << 2, nbits, ntime,
// merkle tail word, then four midstate slots of eight words (slot j holds
// midstate j when there is one, else midstate 0; each midstate fully
// byte-reversed: slot word i is midstate word 7 - i with its bytes
// reversed). `work.midstates` must not be empty.
[[nodiscard]] WorkItem encode_work_item(const AsicWork& work);
// Open-core item i: word 0 = i << 2, word 1 = 0xFFFFFFFF, the rest 0.
[[nodiscard]] WorkItem open_core_item(std::uint8_t index);

// The sensor type logged for identification registers 0xFE/0xFF, or none
// when the manufacturer is not a supported sensor's.
[[nodiscard]] std::optional<std::string_view> sensor_type(std::uint8_t manufacturer_id, std::uint8_t device_id);

// The process-wide flag of the one-time first-work-item log.
[[nodiscard]] std::atomic<bool>& first_work_logged_flag();

class Bm1387Driver final : public AsicDriver {
public:
    // `first_work_logged` is the flag send_work swaps to log its first item
    // once (the process-wide one by default).
    explicit Bm1387Driver(std::atomic<bool>& first_work_logged = first_work_logged_flag())
        : m_first_work_logged(&first_work_logged) {}

    [[nodiscard]] std::uint16_t chip_id() const override { return CHIP_ID; }
    [[nodiscard]] std::string_view name() const override { return "BM1387"; }
    [[nodiscard]] std::uint32_t core_count() const override { return CORE_COUNT; }
    [[nodiscard]] std::uint32_t response_len() const override { return 9; }
    [[nodiscard]] std::uint32_t init_baud() const override { return 115200; }
    // Reported only; init_chain moves the chain to 1,562,500 baud.
    [[nodiscard]] std::uint32_t fast_baud() const override { return 6000000; }
    // Never fails (see the sequence above); blocks for about 0.72 s.
    [[nodiscard]] AsicResult<void> init_chain(const Chain& chain, std::uint8_t chip_count,
                                              std::uint16_t freq_mhz) const override;
    // The init nonces received; never fails. About 1.4 s, 2.6 s with the
    // retry.
    [[nodiscard]] AsicResult<std::uint32_t> open_cores(const Chain& chain) const override;
    // PLL word to one chip or all (0xFF), then 10 ms; never fails.
    [[nodiscard]] AsicResult<void> set_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                 std::uint16_t freq_mhz) const override;
    // Up to three reads of PLL (20 ms, then 10 ms after a miss). FifoTimeout
    // when nothing answered; InvalidParameter when the last answer is no
    // table word; another table frequency than expected is returned as is.
    [[nodiscard]] AsicResult<std::optional<std::uint16_t>> read_chip_frequency(
        const Chain& chain, std::uint8_t chip_addr, std::uint16_t expected_mhz) const override;
    [[nodiscard]] AsicResult<void> set_voltage(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) const override;
    // encode_work_item into WORK_TX_FIFO, WORK_TX_STAT_REG read (and
    // ignored) after words 3, 7, ..., 31; no wait for FIFO space.
    [[nodiscard]] AsicResult<std::uint16_t> send_work(const Chain& chain, const AsicWork& work) const override;
    // chip = (w0 & 0xFF) >> 2, work id = w1 bits 23..10, slot = bits 9..8.
    [[nodiscard]] AsicResult<DecodedNonce> decode_nonce(std::uint32_t w0, std::uint32_t w1) const override;
    [[nodiscard]] std::uint32_t job_interval_ms(std::uint8_t /*chip_count*/) const override { return 1; }
    // (d - 1, 0 for d = 0) with reverse_bits_per_byte: 512 -> 0x000080FF.
    [[nodiscard]] std::uint32_t ticket_mask(std::uint32_t difficulty) const override;
    // The table word; fbdiv carries the row's nominal MHz, the rest 0.
    [[nodiscard]] PllConfig pll_config(std::uint16_t freq_mhz) const override;
    // Through chip 0's I2C relay; none when no sensor answers or the reading
    // is out of range. Leaves chip 0's MiscCtrl at 0x40200180.
    [[nodiscard]] std::optional<float> read_board_temperature(const Chain& chain) const override;

private:
    std::atomic<bool>* m_first_work_logged;
};

}  // namespace brovand_asic::drivers::bm1387
