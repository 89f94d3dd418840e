#pragma once
// What the single- and dual-chain serial loops share: the work frame of a
// built work, the run-average and 60-second hashrates, the telemetry copy,
// the measured-rail read and a few field forms.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brovand/modes/s19j_hybrid/chain.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_stratum/work.hpp>

namespace brovand::s19j_hybrid_mining {

inline constexpr std::string_view FAN_FAULT_TEXT_SERIAL =
    "AM2 serial-dispatch FAN FAULT (commanded PWM>0 but 0 RPM across all fans while at/above the hot threshold for 3 "
    "consecutive polls) — cutting hash POWER first, then holding fans at the configured home cap (<=30 PWM, NOT a "
    "blast)";
inline constexpr std::string_view FAN_FAULT_TEXT_DUAL =
    "AM2 dual-chain FAN FAULT (commanded PWM>0 but 0 RPM across all fans while at/above the hot threshold for 3 "
    "consecutive polls) — cutting hash POWER first, then holding fans at the configured home cap (<=30 PWM, NOT a "
    "blast)";

// dsPIC address - 0x20 when below 4.
[[nodiscard]] std::optional<std::uint8_t> chain_id_for_dspic(std::uint8_t addr);
// "0x2A".
using brovand_common::hex2;
[[nodiscard]] std::string debug_opt(const std::optional<std::uint8_t>& v);

struct HashrateRates {
    double average_ghs = 0.0;
    double window_ghs = 0.0;
};
// Each nonce the chips report meets their ticket difficulty of 256.
inline constexpr std::uint64_t CHIP_TICKET_DIFFICULTY = 256;
// The work behind `nonces` chip nonces, in difficulty thousandths.
[[nodiscard]] constexpr std::uint64_t chip_work_milli(std::uint64_t nonces) {
    return nonces * CHIP_TICKET_DIFFICULTY * 1000;
}

// The status tick's two estimates from the work done so far (difficulty
// thousandths). The chips' nonces measure it, not the pool's accepted shares:
// a few shares at a high pool difficulty would show many times the unit's
// rate, and none for minutes while the chips hash on.
class HashrateWindow {
public:
    [[nodiscard]] HashrateRates update(brovand_common::clock::Instant now, brovand_common::clock::Instant start,
                                       std::uint64_t difficulty_milli);

private:
    std::deque<std::pair<brovand_common::clock::Instant, double>> m_samples;
};

// The pool-session record under its read lock; defaults without one.
[[nodiscard]] brovand_stratum::acceptance_tracker::PoolSessionTelemetry copy_telemetry(const SharedPoolTelemetry* lock);

// One measured-rail read of the controller (framed 0x89/0x8A firmware only),
// published as advisory telemetry.
void at3_read(const std::optional<brovand_hal::i2c::I2cServiceHandle>& service, std::optional<std::uint8_t> chain_id,
              std::optional<std::uint8_t> fw, std::uint8_t addr, const HybridLaunch& launch);

// Sends the shares the nonce matcher cut from one read, in order. The
// matcher's count `shares_submitted` includes them, so they are numbered on
// from where it stood before; each one sent is announced through
// `announce(number, nonce)` ("0x" and upper-case hex). False once the share
// channel closed (logged), the rest unsent. The vector outlives the sends.
[[nodiscard]] brovand_common::runtime::Task<bool> send_cut_shares(
    ShareSender* shares, std::vector<brovand_stratum::ShareSubmission>* found, std::uint64_t shares_submitted,
    std::function<void(std::uint64_t, std::string)> announce);

// One runtime sample of a serial loop's thermal supervisor: the board
// temperature, or the trip's text once the supervisor tripped or the fans
// stalled, after the hash power was cut, the fans capped and the launch
// cancelled. `loop` ("serial-dispatch", "dual-chain") names the loop in the
// texts and the hard-stop reasons.
[[nodiscard]] brovand_common::runtime::Task<std::expected<float, std::string>> supervise_serial_loop(
    HybridLaunch* launch, Am2ThermalSupervisor* thermal, std::string loop, std::string fan_fault_text);

}  // namespace brovand::s19j_hybrid_mining
