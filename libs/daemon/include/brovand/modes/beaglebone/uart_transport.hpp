#pragma once
// The byte link to one BM1362 chain of the BeagleBone: the kernel tty
// (through SerialChainBackend) or the SoC UART's registers mapped from
// /dev/mem. Register waits are poll-bounded busy waits; only the timed read
// looks at the clock.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <brovand_asic/bm1362/uart_transport.hpp>
#include <brovand_common/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/serial.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand::am3_bb_mining {

enum class DispatchOutcome : std::uint8_t { Sent, WriteFailed, FrameTooLong, ChainOutOfRange };

class Am335xUartTransport final : public brovand_asic::bm1362::ByteTransport {
public:
    static constexpr std::uint32_t DRAIN_POLLS = 1'000'000;
    static constexpr std::uint32_t THRE_POLLS = 1'000'000;
    static constexpr std::uint32_t FLUSH_MAX_BYTES = 256;
    static constexpr std::uint32_t FLUSH_IDLE_POLLS = 100'000;

    Am335xUartTransport(std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> kernel,
                        std::shared_ptr<brovand_hal::HwClock> clock);
    Am335xUartTransport(brovand_hal::serial::DevmemUart devmem, std::shared_ptr<brovand_hal::HwClock> clock);

    [[nodiscard]] bool is_devmem() const { return std::holds_alternative<brovand_hal::serial::DevmemUart>(m_link); }
    // "devmem" or "kernel".
    [[nodiscard]] std::string_view backend_name() const { return is_devmem() ? "devmem" : "kernel"; }

    // Never fails: a kernel read error is logged and reads as 0 bytes.
    [[nodiscard]] std::size_t read_timeout(std::span<std::uint8_t> buffer, std::uint64_t timeout_ms) override;
    [[nodiscard]] brovand_common::Status set_baud(std::uint32_t baud);
    [[nodiscard]] brovand_common::Status drain_tx();
    void flush_input();
    // 55 AA then `payload` (command bytes with their CRC-5).
    [[nodiscard]] brovand_common::Status write_frame(std::span<const std::uint8_t> payload);
    // `frame` as it is; Sent or WriteFailed.
    [[nodiscard]] DispatchOutcome send_raw(std::span<const std::uint8_t> frame);

private:
    [[nodiscard]] brovand_common::Status write_bytes(std::span<const std::uint8_t> bytes);
    [[nodiscard]] bool devmem_tx_idle() const;
    void devmem_spin_until_idle(std::uint32_t polls) const;

    std::variant<std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend>, brovand_hal::serial::DevmemUart>
        m_link;
    std::shared_ptr<brovand_hal::HwClock> m_clock;
};

// Once over every chain before the mining transport takes the links over:
// drain, read off what the chips still send (at most 12 reads of 512 bytes,
// 10 ms each), flush, report.
void drain_residual_rx_before_handoff(std::span<Am335xUartTransport* const> transports);

// The first min(len, max) bytes as "AA 55 13".
[[nodiscard]] std::string hex_preview(std::span<const std::uint8_t> bytes, std::size_t max);

}  // namespace brovand::am3_bb_mining
