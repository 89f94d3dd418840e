#pragma once
// [mining]: the main switch, chip clock and rail voltage, what the miner asks
// of its pool, the chain transport and model override, and the timings and
// switches of the AM2 bring-up; with its two sub-tables.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace brovand_common::decode {
template <class R>
class RecordSpec;
}  // namespace brovand_common::decode

namespace brovand::config {

// mining.pipeline_snapshot
struct MiningPipelineSnapshotConfig {
    bool enabled = false;
    std::uint64_t stale_after_ms = 5000;

    friend bool operator==(const MiningPipelineSnapshotConfig&, const MiningPipelineSnapshotConfig&) = default;
};

// mining.recovery_ladder
struct HashrateRecoveryLadderConfig {
    bool enabled = false;
    std::uint32_t max_attempts = 3;
    std::uint64_t cooldown_s = 600;
    std::uint64_t startup_grace_s = 900;
    std::uint64_t post_wake_grace_s = 120;
    std::uint8_t recovered_margin_pct = 5;
    std::uint64_t recovered_hold_s = 60;
    std::uint64_t give_up_backoff_s = 3600;

    friend bool operator==(const HashrateRecoveryLadderConfig&, const HashrateRecoveryLadderConfig&) = default;
};

// [mining]. Fields in declaration order, which is also the positional order.
struct MiningConfig {
    bool enabled = false;
    std::uint16_t frequency_mhz = 650;
    // Per-chain chip rail; 0 leaves the voltage to the board profile.
    std::uint16_t voltage_mv = 0;
    std::uint64_t suggest_difficulty = 8192;
    bool passthrough = false;
    bool version_rolling = true;
    std::uint32_t version_rolling_mask = 0x1FFFE000;
    double degraded_hashrate_alert_floor_ghs = 0.0;
    double degraded_hashrate_alert_pct = 0.0;
    MiningPipelineSnapshotConfig pipeline_snapshot;
    HashrateRecoveryLadderConfig recovery_ladder;
    std::optional<std::string> serial_device;
    std::optional<std::vector<std::string>> serial_devices;
    std::optional<std::uint8_t> serial_chip_count;
    std::optional<float> min_chip_fraction;
    bool enforce_mixed_chip_id_refusal_on_xil25 = false;
    std::optional<std::string> serial_chip_type;
    // Hexadecimal address as text; parsed where it is used.
    std::optional<std::string> fpga_chain_base;
    std::optional<std::uint8_t> fpga_chain_id;
    std::optional<std::string> model;
    bool skip_fifo_reset = false;
    bool skip_board_temp = false;
    bool am2_first_work_timeline = false;
    // Also read under its older name `am2_force_uart_relay_init`.
    bool am2_force_braiins_glitch_mirror_write = false;
    std::uint64_t am2_reset_hold_ms = 4000;
    std::uint64_t am2_post_enable_settle_ms = 4000;
    bool am2_pll_ramp = true;
    std::uint64_t am2_no_nonce_timeout_s = 90;
    std::uint64_t am2_post_eeprom_dspic_grace_ms = 2000;
    bool am2_dspic_warmup_before_get_version = true;
    bool am2_fan_gate_before_pic = true;
    std::uint32_t stale_age_divisor = 4;

    friend bool operator==(const MiningConfig&, const MiningConfig&) = default;
};

// Readers (keyed and positional forms).
[[nodiscard]] const brovand_common::decode::RecordSpec<MiningConfig>& decode_spec(std::type_identity<MiningConfig>);
[[nodiscard]] const brovand_common::decode::RecordSpec<MiningPipelineSnapshotConfig>& decode_spec(
    std::type_identity<MiningPipelineSnapshotConfig>);
[[nodiscard]] const brovand_common::decode::RecordSpec<HashrateRecoveryLadderConfig>& decode_spec(
    std::type_identity<HashrateRecoveryLadderConfig>);

}  // namespace brovand::config
