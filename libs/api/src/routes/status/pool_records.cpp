#include <brovand_api/routes/status/status.hpp>

#include <brovand_common/wallet_mask.hpp>
#include <brovand_stratum/events.hpp>

namespace brovand_api::rest {

using brovand_common::json::Writer;

void serialize_pool_failover_status(Writer& w, const PoolFailoverStatus& s) {
    w.begin_object()
        .member("active_pool_index", s.active_pool_index)
        .member("active_pool_priority", s.active_pool_priority)
        .member("active_pool_url", s.active_pool_url)
        .member("backoff_ms", s.backoff_ms)
        .member("configured_pool_count", s.configured_pool_count)
        .member("consecutive_failures", s.consecutive_failures)
        .member("enabled", s.enabled)
        .member("event", s.event)
        .member("last_failure_pool_index", s.last_failure_pool_index)
        .member("last_failure_pool_priority", s.last_failure_pool_priority)
        .member("last_failure_reason", s.last_failure_reason)
        .member("last_switch_reason", s.last_switch_reason)
        .member("pending_share_preserved", s.pending_share_preserved)
        .member("pending_submit_correlations_cleared", s.pending_submit_correlations_cleared)
        .member("pending_submit_dropped", s.pending_submit_dropped)
        .member("shares_unresolved", s.shares_unresolved)
        .member("smart_failover_enabled", s.smart_failover_enabled)
        .member("stale_jobs_flushed_on_switch", s.stale_jobs_flushed_on_switch)
        .member("switch_count", s.switch_count)
        .member("telemetry_source", s.telemetry_source)
        .end_object();
}

void serialize_hashrate_split_status(Writer& w, const HashrateSplitStatus& s) {
    w.begin_object()
        .member("active", s.active)
        .member("active_pool_index", s.active_pool_index)
        .member("active_pool_priority", s.active_pool_priority)
        .member("active_route", s.active_route)
        .member("cycle_duration_s", s.cycle_duration_s)
        .member("cycle_remaining_s", s.cycle_remaining_s)
        .member("enabled", s.enabled)
        .member("primary_bps", s.primary_bps)
        .member("secondary_bps", s.secondary_bps)
        .member("secondary_shares", s.secondary_shares)
        .member("switch_count", s.switch_count)
        .member("telemetry_source", s.telemetry_source)
        .end_object();
}

void serialize_sv2_session_stats(Writer& w, const std::optional<Sv2SessionInfo>& stats) {
    if (!stats) {
        w.null();
        return;
    }
    const Sv2SessionInfo& s = *stats;
    w.begin_object()
        .member("bytes_decrypted", s.bytes_decrypted)
        .member("bytes_encrypted", s.bytes_encrypted)
        .member("certificate_not_after", s.certificate_not_after)
        .member("certificate_valid_from", s.certificate_valid_from)
        .member("channel_id", s.channel_id)
        .member("cipher_suite", s.cipher_suite)
        .member("handshake_latency_ms", s.handshake_latency_ms)
        .member("messages_received", s.messages_received)
        .member("messages_sent", s.messages_sent)
        .member("noise_nonce_rx", s.noise_nonce_rx)
        .member("noise_nonce_tx", s.noise_nonce_tx)
        .member("pool_pubkey_fingerprint", s.pool_pubkey_fingerprint)
        .end_object();
}

void serialize_share_efficiency(Writer& w, const std::optional<ShareEfficiency>& efficiency) {
    if (!efficiency) {
        w.null();
        return;
    }
    const ShareEfficiency& e = *efficiency;
    // The per-kilowatt-hour figures and the achieved sum exist only once
    // there is energy (and a sum) to divide: absent ones are left out.
    auto optional_member = [&w](std::string_view key, const std::optional<double>& v) {
        if (v) w.member(key, *v);
    };
    w.begin_object();
    optional_member("accepted_difficulty_per_kwh", e.accepted_difficulty_per_kwh);
    w.member("accepted_difficulty_sum", e.accepted_difficulty_sum);
    optional_member("accepted_pool_target_difficulty_per_kwh", e.accepted_pool_target_difficulty_per_kwh);
    w.member("accepted_pool_target_difficulty_sum", e.accepted_pool_target_difficulty_sum)
        .member("accepted_share_count", e.accepted_share_count);
    optional_member("accepted_shares_per_kwh", e.accepted_shares_per_kwh);
    optional_member("achieved_difficulty_per_kwh", e.achieved_difficulty_per_kwh);
    optional_member("achieved_difficulty_sum", e.achieved_difficulty_sum);
    w.member("calibrated", e.calibrated)
        .member("difficulty_source", e.difficulty_source)
        .member("estimated_wall_energy_kwh", e.estimated_wall_energy_kwh)
        .member("power_source", e.power_source)
        .member("window_s", e.window_s)
        .end_object();
}

void counters_to_value_array(Writer& w, std::span<const std::uint64_t, REJECT_REASON_COUNTERS> counters) {
    w.begin_array();
    for (const std::uint64_t n : counters) w.value(n);
    w.end_array();
}

void write_pool_block(Writer& w, const MinerState& m, std::uint64_t now_unix_s, PoolBlock form) {
    const PoolState& p = m.pool;
    const bool status = form == PoolBlock::Status;
    std::uint64_t last_share_s = 0;
    if (p.last_share_s != 0 && now_unix_s >= p.last_share_s) last_share_s = now_unix_s - p.last_share_s;
    w.key("pool")
        .begin_object()
        .member("auto_fallback_active", p.auto_fallback_active)
        .member("auto_fallback_reason", p.auto_fallback_reason)
        .member("auto_fallback_source", p.auto_fallback_source)
        .member("auto_retry_sv2_after_s", p.auto_retry_sv2_after_s)
        .member("difficulty", p.difficulty)
        .member("donating", p.donating)
        .member("donating_source", p.donating_source);
    if (status) {
        w.member("donation_active_url", brovand_stratum::redact_url(p.donation_active_url))
            .member("donation_active_worker", brovand_common::wallet_mask::mask_middle(p.donation_active_worker))
            .member("donation_pool_index", p.donation_pool_index);
    }
    w.member("encrypted", p.encrypted).member("encrypted_source", p.encrypted_source);
    w.key("failover");
    serialize_pool_failover_status(w, p.failover);
    w.member("failover_source", p.failover_source);
    w.key("hashrate_split");
    serialize_hashrate_split_status(w, p.hashrate_split);
    w.member("hashrate_split_source", p.hashrate_split_source)
        .member("last_share_s", last_share_s)
        .member("latency_ms", p.latency_ms)
        .member("latency_ms_source", p.latency_ms_source)
        .member("pool_target_difficulty", p.difficulty)
        .member("protocol", p.protocol);
    w.key("reject_reason_counts");
    counters_to_value_array(w, p.reject_reason_counts);
    w.member("reject_reason_counts_source", p.reject_reason_counts_source);
    w.key("rolling_acceptance_count_30min")
        .begin_array()
        .value(p.rolling_acceptance_accepted_30min)
        .value(p.rolling_acceptance_count_30min)
        .end_array();
    w.member("rolling_acceptance_pct_30min", p.rolling_acceptance_pct_30min)
        .member("rolling_acceptance_source", p.rolling_acceptance_source);
    w.key("share_efficiency");
    serialize_share_efficiency(w, p.share_efficiency);
    w.member("status", p.status);
    w.key("sv2_session");
    serialize_sv2_session_stats(w, p.sv2_session);
    w.member("sv2_session_source", p.sv2_session_source).member("url", brovand_stratum::redact_url(p.url));
    if (status) w.member("worst_chip_hw_err_rate", m.worst_chip_hw_err_rate);
    w.end_object();
}

}  // namespace brovand_api::rest
