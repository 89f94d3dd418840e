#pragma once
// Power-on of an APW12 supply that sits behind a Kovu interface device on
// the bit-banged SMBus, after an AC power cycle:
//  - the cold-wake frames: a fixed init frame (per byte, prefixed) and
//    follow-up frame (per byte, bare), each followed by a window of
//    single-byte polls for anything but the NAK marker 0xF5;
//  - the standard cold engage: GetFwVersion gate, calibration read,
//    SetVoltage at 15.2 V, a 0.5 V/s ramp to the target, enable, settle,
//    first heartbeat;
//  - the standalone cold boot: the cold-wake cycles, then the write-only
//    cold boot, then optionally one transient SetVoltage to 13.7 V.
//
// All of them need the session exclusively and block the caller for
// seconds. None starts a heartbeat thread and none tears anything down on
// failure: the caller keeps feeding the supply and owns the session.

#include <cstdint>
#include <optional>

#include <brovand_hal/error.hpp>
#include <brovand_hal/psu/apw12.hpp>

namespace brovand_hal::psu {

inline constexpr std::uint32_t KOVU_POLL_READS_PER_WINDOW = 34;
inline constexpr std::uint8_t KOVU_NAK_MARKER = 0xF5;

struct ColdWakePollOutcome {
    std::uint32_t nak_count = 0;
    std::optional<std::uint8_t> first_non_nak;
    friend bool operator==(const ColdWakePollOutcome&, const ColdWakePollOutcome&) = default;
};

// BROVA_AM2_PSU_KOVU_COLD_WAKE_GAP_MS, trimmed decimal up to 60000; 500.
[[nodiscard]] std::uint64_t kovu_cold_wake_gap_ms();
// BROVA_AM2_PSU_KOVU_COLD_WAKE_ITERATIONS, trimmed decimal 1..=128; 8.
[[nodiscard]] std::uint32_t kovu_cold_wake_iterations();

// The fixed init frame 55 AA 04 02 06 00 0C through the prefixed per-byte
// transfer. PsuUnsupported without the Kovu per-byte mode or the GPIO
// transport; a write failure is I2c (bus 1) "Wave-55b init-frame prefixed
// write: ...".
[[nodiscard]] HalResult<void> kovu_cold_wake_init_frame(Apw121215a& session);
// The fixed follow-up frame 55 AA 04 02 04 02 0E through the bare writer.
[[nodiscard]] HalResult<void> kovu_cold_wake_follow_frame(Apw121215a& session);
// Up to 34 single-byte reads, 8 ms apart, until one is not 0xF5. Failed
// reads are skipped.
[[nodiscard]] HalResult<ColdWakePollOutcome> kovu_cold_wake_poll(Apw121215a& session);
// `iterations` cycles of init, poll, follow-up, poll, with the cycle gap
// between cycles. Whether the device answered; frame errors end it.
[[nodiscard]] HalResult<bool> kovu_cold_wake_full_cycle(Apw121215a& session, std::uint32_t iterations);

// Both refuse a non-finite target (HalError::Other) before anything else.
[[nodiscard]] HalResult<void> cold_engage_standard(Apw121215a& session, double volts);
[[nodiscard]] HalResult<void> cold_boot_sequence_kovu_standalone(Apw121215a& session, double volts);

}  // namespace brovand_hal::psu
