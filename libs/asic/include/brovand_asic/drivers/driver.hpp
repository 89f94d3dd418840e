#pragma once
// The chip-family driver interface. One driver per family sits behind
// AsicDriver; a driver reaches the chips of one chain through the chain's
// FPGA engine (command FIFO for register traffic, work FIFOs for work and
// nonces). Drivers are shared by every chain of their family and hold no
// state of their own (BM1398's midstate code excepted), so every operation
// is const. All operations block their caller, sleeps included, on the
// chain's HwClock.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <brovand_asic/error.hpp>

namespace brovand_hal::fpga_chain {
class FpgaChain;
}

namespace brovand_asic::pic {
struct Pic16DirectHandle;
}

namespace brovand_asic::drivers {

template <class T>
using AsicResult = std::expected<T, AsicError>;

using Chain = brovand_hal::fpga_chain::FpgaChain;

// One nonce reply of the FPGA's nonce FIFO, split by the family's rule.
struct DecodedNonce {
    // The first reply word as delivered.
    std::uint32_t nonce = 0;
    std::uint16_t work_id = 0;
    // The chip that found it, from nonce bits.
    std::uint8_t chip_index = 0;
    // Low byte of the second reply word, passed through.
    std::uint8_t extra_byte = 0;
    // Midstate slot of the work item (0 for families without slots).
    std::uint8_t midstate_index = 0;
    friend bool operator==(const DecodedNonce&, const DecodedNonce&) = default;
};

// A PLL0 setting: the register word and the dividers it encodes.
struct PllConfig {
    std::uint32_t register_word = 0;
    std::uint16_t fbdiv = 0;
    std::uint8_t refdiv = 0;
    std::uint8_t post1 = 0;
    std::uint8_t post2 = 0;
    friend bool operator==(const PllConfig&, const PllConfig&) = default;
};

using Midstate = std::array<std::uint8_t, 32>;

// The dispatcher's work record, one per send_work.
struct AsicWork {
    // Never empty from the dispatcher; the midstate families refuse an empty
    // list.
    std::vector<Midstate> midstates;
    std::uint32_t version = 0;
    std::uint32_t nbits = 0;
    std::uint32_t ntime = 0;
    // The last 4 bytes of the merkle root, in header order.
    std::array<std::uint8_t, 4> merkle_tail{};
    std::array<std::uint8_t, 32> merkle_root{};
    std::array<std::uint8_t, 32> prev_block_hash{};
    std::uint16_t work_id = 0;
    // FPGA midstate-count code: 2 = four slots, 3 = eight.
    std::uint8_t midstate_shift = 0;

    // The merkle tail as the FPGA's third header-tail word (header bytes
    // read little-endian, like nbits and ntime).
    [[nodiscard]] std::uint32_t merkle_tail_word() const {
        return static_cast<std::uint32_t>(merkle_tail[0]) | static_cast<std::uint32_t>(merkle_tail[1]) << 8 |
               static_cast<std::uint32_t>(merkle_tail[2]) << 16 | static_cast<std::uint32_t>(merkle_tail[3]) << 24;
    }
};

class AsicDriver {
public:
    virtual ~AsicDriver() = default;

    [[nodiscard]] virtual std::uint16_t chip_id() const = 0;
    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual std::uint32_t core_count() const = 0;
    // Bytes of one chip reply frame, AA 55 included.
    [[nodiscard]] virtual std::uint32_t response_len() const = 0;
    [[nodiscard]] virtual std::uint32_t init_baud() const = 0;
    [[nodiscard]] virtual std::uint32_t fast_baud() const = 0;
    // The family's register bring-up of an enumerated and addressed chain,
    // ending at its fast baud and the target frequency.
    [[nodiscard]] virtual AsicResult<void> init_chain(const Chain& chain, std::uint8_t chip_count,
                                                      std::uint16_t freq_mhz) const = 0;
    // The core-opening pass; the count of nonces it drained. Default: 0,
    // nothing touched.
    [[nodiscard]] virtual AsicResult<std::uint32_t> open_cores(const Chain& chain) const;
    // PLL0 of one chip (0xFF: all chips).
    [[nodiscard]] virtual AsicResult<void> set_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                         std::uint16_t freq_mhz) const = 0;
    // PLL0 of one chip read back as MHz (0xFF reads chip 0). Default: no
    // reading.
    [[nodiscard]] virtual AsicResult<std::optional<std::uint16_t>> read_chip_frequency(
        const Chain& chain, std::uint8_t chip_addr, std::uint16_t expected_mhz) const;
    // The chain voltage through the hash board's PIC16, where the family's
    // boards carry one.
    [[nodiscard]] virtual AsicResult<void> set_voltage(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) const = 0;
    // Encodes one work item into WORK_TX_FIFO; the work id it is reported
    // under. Pacing is the caller's.
    [[nodiscard]] virtual AsicResult<std::uint16_t> send_work(const Chain& chain, const AsicWork& work) const = 0;
    [[nodiscard]] virtual AsicResult<DecodedNonce> decode_nonce(std::uint32_t w0, std::uint32_t w1) const = 0;
    // clock / (16 x baud) - 1 in u32 arithmetic; a baud of 0, or one whose
    // 16 x baud wraps to 0, counts as 1. Default: wraps to 0xFFFFFFFF when
    // the quotient is 0.
    [[nodiscard]] virtual std::uint32_t fpga_baud_divisor(std::uint32_t baud, std::uint32_t clock) const;
    // The FPGA CTRL word of the family. Default: 12.
    [[nodiscard]] virtual std::uint32_t fpga_ctrl_value() const;
    // Pacing of work for a chain of that many chips, ms.
    [[nodiscard]] virtual std::uint32_t job_interval_ms(std::uint8_t chip_count) const = 0;
    // The TicketMask register value for a share difficulty.
    [[nodiscard]] virtual std::uint32_t ticket_mask(std::uint32_t difficulty) const = 0;
    [[nodiscard]] virtual PllConfig pll_config(std::uint16_t freq_mhz) const = 0;
    // The board temperature read through the chips. Default: none.
    [[nodiscard]] virtual std::optional<float> read_board_temperature(const Chain& chain) const;
};

// ---- shared driver services ---------------------------------------------------

// Production baud divisor: clock / (16 x baud) - 1, wrapping to 0xFFFFFFFF
// when the quotient is 0; baud 0 (or 16 x baud wrapping to 0) counts as 1.
[[nodiscard]] std::uint32_t baud_divisor_wrapping(std::uint32_t baud, std::uint32_t clock);
// d - 1, 0 for d = 0.
[[nodiscard]] constexpr std::uint32_t ticket_mask_plain(std::uint32_t difficulty) {
    return difficulty == 0 ? 0 : difficulty - 1;
}

// Most replies one drain of the command reply FIFO reads, and most responses
// one drain of the nonce FIFO reads, before it gives up on a FIFO that never
// reports empty.
inline constexpr std::uint32_t REPLY_DRAIN_CAP = 1001;
inline constexpr std::uint32_t NONCE_DRAIN_CAP = 32768;

// Discards the command reply FIFO: at most REPLY_DRAIN_CAP replies; true when
// it emptied, false (one WARN with chain_id) when the cap was hit.
bool drain_reply_fifo(const Chain& chain, std::string_view target);

// PLL0 (register 0x08) of one chip: drains the reply FIFO, sends the read
// command, waits 20 ms and takes the next reply's register value. None when
// no reply came, or when the drain hit its cap.
[[nodiscard]] AsicResult<std::optional<std::uint32_t>> read_pll0_register(const Chain& chain, std::uint8_t chip_addr);

// PIC16 DAC code of a voltage: round(1608.420446 - 170.423497 x mV / 1000),
// halves away from zero, saturated to 0..255 (NaN gives 0).
[[nodiscard]] std::uint8_t pic16_voltage_code(std::uint16_t millivolts);
// Sets a PIC16 board's voltage with pic16_voltage_code; the controller's
// failure is returned as it is.
[[nodiscard]] AsicResult<void> pic16_set_voltage_mv(pic::Pic16DirectHandle& pic, std::uint16_t millivolts);

// Writes one chip register through CMD_TX_FIFO: the command word (command
// byte, length 9, chip, register) then the value with its bytes reversed.
void write_register(const Chain& chain, std::uint8_t command, std::uint8_t chip, std::uint8_t reg,
                    std::uint32_t value);

}  // namespace brovand_asic::drivers
