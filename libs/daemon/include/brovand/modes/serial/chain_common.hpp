#pragma once
// Pieces the serial chain bring-ups share: the board's fast chain rate, the
// hot-start baud reset that returns chips left at a fast rate to 115200,
// the BM1362 PLL table, chip addressing and the GetAddress probe.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <brovand_asic/bringup.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand::serial_mining {

// 3,125,000 when "/dev/uio0" exists, else 3,000,000.
[[nodiscard]] std::uint32_t fast_chain_baud(const brovand_hal::HwEnv& env);

// Chain inactive and MiscCtrl reset frames at the fast rate (and 1.5625 M on
// boards with "/dev/uio0"), then 50 ms. Opens and closes its own handles;
// never fails and never reads. Nothing more is sent once `stop` reports a
// stop, and the pauses end with it.
void reset_asic_baud(const brovand_hal::HwEnv& env, std::string_view device, const brovand_hal::StopCheck& stop = {});

// Whether a bring-up logs "Opening <device> at 115200 baud for init" before
// it opens its link.
enum class OpenNotice : std::uint8_t { Quiet, Announce };

// The chain UART opened at 115200, the rate every bring-up starts at: the
// bring-up's stop first (nothing is opened once it reports one; an empty
// check never does), then the notice, then the link. A refusal carries the
// link's text under "Failed to open serial port at 115200".
[[nodiscard]] brovand_common::Result<std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend>> open_bringup_link(
    const brovand_hal::HwEnv& env, std::string_view device, const brovand_hal::StopCheck& stop, OpenNotice notice);

// A pause on `clock` that a stop the link carries ends within one slice;
// false when a stop was seen. A link without a check pauses in one sleep.
bool pause_unless_stopped(brovand_hal::HwClock& clock, const brovand_hal::serial_chain::SerialChainBackend& link,
                          brovand_hal::HwClock::Duration duration);

struct PllEntry {
    std::uint32_t word = 0;
    std::uint16_t mhz = 0;
    friend bool operator==(const PllEntry&, const PllEntry&) = default;
};
// The nearest of the 17 BM1362 table entries (400..597 MHz; a tie keeps the
// lower). Callers limit the target to 400..597 first.
[[nodiscard]] PllEntry bm1362_pll_for_mhz(std::uint16_t freq_mhz);
// The PLL a BM1362 chain's init sets for a configured frequency: the traced
// 525 MHz word at 525, else the entry nearest the target limited to 400..597.
[[nodiscard]] PllEntry bm1362_applied_pll(std::uint16_t freq_mhz);

// 256 / max(n, 1).
[[nodiscard]] constexpr unsigned chip_interval(std::uint8_t chip_count) noexcept {
    return 256U / (chip_count == 0 ? 1U : chip_count);
}
// The low 8 bits of i x interval.
[[nodiscard]] constexpr std::uint8_t chip_address(std::size_t i, unsigned interval) noexcept {
    return static_cast<std::uint8_t>((i * interval) & 0xFF);
}

// header 09 addr reg value (most significant byte first).
[[nodiscard]] std::array<std::uint8_t, 8> register_payload(std::uint8_t header, std::uint8_t addr, std::uint8_t reg,
                                                           std::uint32_t value);
// 41 09 addr reg value.
[[nodiscard]] brovand_hal::HalResult<void> write_register_one(brovand_hal::serial_chain::SerialChainBackend& link,
                                                              std::uint8_t addr, std::uint8_t reg, std::uint32_t value);
// 40 05 addr 00.
[[nodiscard]] brovand_hal::HalResult<void> set_chip_address(brovand_hal::serial_chain::SerialChainBackend& link,
                                                            std::uint8_t addr);
// 53 05 00 00.
[[nodiscard]] brovand_hal::HalResult<void> chain_inactive(brovand_hal::serial_chain::SerialChainBackend& link);

// The bring-up steps on a chain UART: 51/41 register writes, 53 chain
// inactive, 40 set address, the GetAddress probe as the count, pauses on the
// environment's clock. A transport error carries the link's text. There is
// no host-side baud divisor or work time on this link: those steps fail. A
// stop is the one the link carries.
class UartTransport final : public brovand_asic::bringup::Transport {
public:
    UartTransport(const brovand_hal::HwEnv& env, brovand_hal::serial_chain::SerialChainBackend& link)
        : m_env(env), m_link(link) {}

    brovand_common::Status write_all(std::uint8_t reg, std::uint32_t value) override;
    brovand_common::Status write_one(std::uint8_t addr, std::uint8_t reg, std::uint32_t value) override;
    brovand_common::Status chain_inactive() override;
    brovand_common::Status set_address(std::uint8_t addr) override;
    brovand_common::Status host_baud(std::uint32_t divisor) override;
    brovand_common::Status work_time(std::uint32_t value) override;
    void pause(std::chrono::milliseconds duration) override;
    brovand_common::Result<std::size_t> count() override;
    [[nodiscard]] bool stop_requested() const override { return m_link.stop_requested(); }

private:
    const brovand_hal::HwEnv& m_env;
    brovand_hal::serial_chain::SerialChainBackend& m_link;
};

}  // namespace brovand::serial_mining
