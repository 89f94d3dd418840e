#include <brovand/config/mining.hpp>

#include <brovand_common/decode.hpp>

namespace brovand::config {

namespace decode = brovand_common::decode;
using decode::field;
using decode::Need;
using decode::UnknownKeys;

const decode::RecordSpec<MiningPipelineSnapshotConfig>& decode_spec(std::type_identity<MiningPipelineSnapshotConfig>) {
    using R = MiningPipelineSnapshotConfig;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "MiningPipelineSnapshotConfig", UnknownKeys::Refuse,
        {field<&R::enabled>("enabled"), field<&R::stale_after_ms>("stale_after_ms")});
    return spec;
}

const decode::RecordSpec<HashrateRecoveryLadderConfig>& decode_spec(std::type_identity<HashrateRecoveryLadderConfig>) {
    using R = HashrateRecoveryLadderConfig;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "HashrateRecoveryLadderConfig", UnknownKeys::Refuse,
        {field<&R::enabled>("enabled"), field<&R::max_attempts>("max_attempts"), field<&R::cooldown_s>("cooldown_s"),
         field<&R::startup_grace_s>("startup_grace_s"), field<&R::post_wake_grace_s>("post_wake_grace_s"),
         field<&R::recovered_margin_pct>("recovered_margin_pct"), field<&R::recovered_hold_s>("recovered_hold_s"),
         field<&R::give_up_backoff_s>("give_up_backoff_s")});
    return spec;
}

const decode::RecordSpec<MiningConfig>& decode_spec(std::type_identity<MiningConfig>) {
    using R = MiningConfig;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "MiningConfig", UnknownKeys::Refuse,
        {
            field<&R::enabled>("enabled"),
            field<&R::frequency_mhz>("frequency_mhz"),
            field<&R::voltage_mv>("voltage_mv"),
            field<&R::suggest_difficulty>("suggest_difficulty"),
            field<&R::passthrough>("passthrough"),
            field<&R::version_rolling>("version_rolling"),
            field<&R::version_rolling_mask>("version_rolling_mask"),
            field<&R::degraded_hashrate_alert_floor_ghs>("degraded_hashrate_alert_floor_ghs"),
            field<&R::degraded_hashrate_alert_pct>("degraded_hashrate_alert_pct"),
            field<&R::pipeline_snapshot>("pipeline_snapshot"),
            field<&R::recovery_ladder>("recovery_ladder"),
            field<&R::serial_device>("serial_device"),
            field<&R::serial_devices>("serial_devices"),
            field<&R::serial_chip_count>("serial_chip_count"),
            field<&R::min_chip_fraction>("min_chip_fraction"),
            field<&R::enforce_mixed_chip_id_refusal_on_xil25>("enforce_mixed_chip_id_refusal_on_xil25"),
            field<&R::serial_chip_type>("serial_chip_type"),
            field<&R::fpga_chain_base>("fpga_chain_base"),
            field<&R::fpga_chain_id>("fpga_chain_id"),
            field<&R::model>("model"),
            field<&R::skip_fifo_reset>("skip_fifo_reset"),
            field<&R::skip_board_temp>("skip_board_temp"),
            field<&R::am2_first_work_timeline>("am2_first_work_timeline"),
            field<&R::am2_force_braiins_glitch_mirror_write>("am2_force_braiins_glitch_mirror_write", Need::Default,
                                                             {"am2_force_uart_relay_init"}),
            field<&R::am2_reset_hold_ms>("am2_reset_hold_ms"),
            field<&R::am2_post_enable_settle_ms>("am2_post_enable_settle_ms"),
            field<&R::am2_pll_ramp>("am2_pll_ramp"),
            field<&R::am2_no_nonce_timeout_s>("am2_no_nonce_timeout_s"),
            field<&R::am2_post_eeprom_dspic_grace_ms>("am2_post_eeprom_dspic_grace_ms"),
            field<&R::am2_dspic_warmup_before_get_version>("am2_dspic_warmup_before_get_version"),
            field<&R::am2_fan_gate_before_pic>("am2_fan_gate_before_pic"),
            field<&R::stale_age_divisor>("stale_age_divisor"),
        });
    return spec;
}

}  // namespace brovand::config
