#include <brovand_stratum/events.hpp>

#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>

namespace brovand_stratum {

std::string_view pool_connection_state_name(PoolConnectionState state) {
    switch (state) {
        case PoolConnectionState::Disconnected: return "Disconnected";
        case PoolConnectionState::Connecting: return "Connecting";
        case PoolConnectionState::Authorized: return "Authorized";
        case PoolConnectionState::Alive: return "Alive";
        case PoolConnectionState::Donating: return "Donating";
        case PoolConnectionState::AuthFailed: return "AuthFailed";
    }
    return "Disconnected";
}

void write_json(brovand_common::json::Writer& w, const PoolFailoverStatus& s) {
    w.begin_object()
        .member("enabled", s.enabled)
        .member("smart_failover_enabled", s.smart_failover_enabled)
        .member("configured_pool_count", s.configured_pool_count)
        .member("active_pool_index", s.active_pool_index)
        .member("active_pool_priority", s.active_pool_priority)
        .member("active_pool_url", s.active_pool_url)
        .member("consecutive_failures", s.consecutive_failures)
        .member("switch_count", s.switch_count)
        .member("last_switch_reason", s.last_switch_reason)
        .member("last_failure_reason", s.last_failure_reason)
        .member("last_failure_pool_index", s.last_failure_pool_index)
        .member("last_failure_pool_priority", s.last_failure_pool_priority)
        .member("stale_jobs_flushed_on_switch", s.stale_jobs_flushed_on_switch)
        .member("pending_submit_correlations_cleared", s.pending_submit_correlations_cleared)
        .member("shares_unresolved", s.shares_unresolved)
        .member("pending_submit_dropped", s.pending_submit_dropped)
        .member("pending_share_preserved", s.pending_share_preserved)
        .member("backoff_ms", s.backoff_ms)
        .member("event", s.event)
        .member("telemetry_source", s.telemetry_source)
        .end_object();
}

void write_json(brovand_common::json::Writer& w, const HashrateSplitStatus& s) {
    w.begin_object()
        .member("enabled", s.enabled)
        .member("active", s.active)
        .member("active_route", s.active_route)
        .member("active_pool_index", s.active_pool_index)
        .member("active_pool_priority", s.active_pool_priority)
        .member("primary_bps", s.primary_bps)
        .member("secondary_bps", s.secondary_bps)
        .member("cycle_duration_s", s.cycle_duration_s)
        .member("cycle_remaining_s", s.cycle_remaining_s)
        .member("switch_count", s.switch_count)
        .member("secondary_shares", s.secondary_shares)
        .member("telemetry_source", s.telemetry_source)
        .end_object();
}

void write_json(brovand_common::json::Writer& w, const Sv2SessionStats& s) {
    w.begin_object()
        .member("cipher_suite", s.cipher_suite)
        .member("handshake_latency_ms", s.handshake_latency_ms)
        .member("pool_pubkey_fingerprint", s.pool_pubkey_fingerprint)
        .member("certificate_valid_from", s.certificate_valid_from)
        .member("certificate_not_after", s.certificate_not_after)
        .member("channel_id", s.channel_id)
        .member("noise_nonce_tx", s.noise_nonce_tx)
        .member("noise_nonce_rx", s.noise_nonce_rx)
        .member("bytes_encrypted", s.bytes_encrypted)
        .member("bytes_decrypted", s.bytes_decrypted)
        .member("messages_sent", s.messages_sent)
        .member("messages_received", s.messages_received)
        .end_object();
}

std::string redact_url(std::string_view url) {
    const std::string_view trimmed = brovand_common::text::trim(url);
    const std::size_t scheme_end = trimmed.find("://");
    if (scheme_end == std::string_view::npos) return std::string(trimmed);
    const std::string_view scheme = trimmed.substr(0, scheme_end);
    // The authority ends at the first '/' after the scheme, or at the end.
    const std::size_t host_start = scheme_end + 3;
    std::size_t slash = trimmed.find('/', host_start);
    if (slash == std::string_view::npos) slash = trimmed.size();
    std::string_view authority = trimmed.substr(host_start, slash - host_start);
    const std::string_view tail = trimmed.substr(slash);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string out;
    out.reserve(scheme.size() + 3 + authority.size() + tail.size());
    out.append(scheme).append("://").append(authority).append(tail);
    return out;
}

}  // namespace brovand_stratum
