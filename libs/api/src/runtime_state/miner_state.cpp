#include <brovand_api/miner_state.hpp>

#include <algorithm>

namespace brovand_api {

namespace {

std::string_view status_word(brovand_stratum::PoolConnectionState state) {
    using brovand_stratum::PoolConnectionState;
    switch (state) {
        case PoolConnectionState::Disconnected: return "disconnected";
        case PoolConnectionState::Connecting: return "connecting";
        case PoolConnectionState::Authorized: return "authorized";
        case PoolConnectionState::Alive: return "mining";
        case PoolConnectionState::Donating: return "donating";
        case PoolConnectionState::AuthFailed: return "auth_failed";
    }
    return "connecting";
}

}  // namespace

void show_chain_off(ChainState& chain, std::string_view status) {
    chain.hashrate_ghs = 0.0;
    if (chain.reason) return;
    chain.status = std::string(status);
    chain.temp_c.reset();
    chain.temp_source.reset();
}

void show_board_powered_off(ChainState& chain, std::string_view status) {
    show_chain_off(chain, status);
    chain.voltage_mv = 0;
}

void clear_hashrates(MinerState& state) {
    const auto cleared = [](std::optional<HashrateWindows>& w) {
        if (w) w = HashrateWindows{};
    };
    state.hashrate_ghs = 0.0;
    state.hashrate_5s_ghs = 0.0;
    cleared(state.windows);
    for (ChainState& chain : state.chains) {
        chain.hashrate_ghs = 0.0;
        cleared(chain.windows);
    }
}

void apply_pool_telemetry(MinerState& state, const brovand_stratum::acceptance_tracker::PoolSessionTelemetry& t,
                          const PoolAddresses& addresses) {
    PoolState& pool = state.pool;
    // The link is encrypted while a V2 session runs (its figures are there);
    // from a dropped connection to the next handshake the pool is still a V2
    // one, unlinked.
    pool.encrypted = t.sv2_session.has_value();
    pool.encrypted_source = std::string(t.sv2_session_active_source);
    if (t.sv2_session_active) {
        pool.protocol = "sv2";
    } else if (pool.encrypted_source == "stratum_status") {
        pool.protocol = "sv1";
    }
    pool.sv2_session = t.sv2_session;
    pool.sv2_session_source = std::string(t.sv2_session_source);
    pool.donating = t.donating;
    pool.donation_active_url = t.donation_active_url;
    pool.donation_active_worker = t.donation_active_worker;
    pool.donating_source = std::string(t.donation_source);
    pool.donation_pool_index = t.donation_pool_index;
    pool.auto_retry_sv2_after_s = t.auto_retry_sv2_after_s;
    pool.auto_fallback_active = t.auto_fallback_active;
    pool.auto_fallback_reason = t.auto_fallback_reason;
    pool.auto_fallback_source = std::string(t.auto_fallback_source);
    // A V2 session publishes no failover record: without its own address the
    // pool would show the V1 URL (or nothing) while the unit mines on V2.
    if (!pool.donating) {
        if (t.sv2_session_active && !addresses.sv2_url.empty()) {
            pool.url = addresses.sv2_url;
        } else if (t.failover && !t.failover->active_pool_url.empty()) {
            pool.url = t.failover->active_pool_url;
        } else if (t.auto_fallback_active && !addresses.v1_url.empty()) {
            pool.url = addresses.v1_url;
        }
    }
    pool.failover = t.failover.value_or(PoolFailoverStatus{});
    pool.failover_source = std::string(t.failover_source);
    pool.hashrate_split = t.hashrate_split;
    pool.latency_ms = t.latency_ms;
    pool.hashrate_split_source = std::string(t.hashrate_split_source);
    pool.latency_ms_source = std::string(t.latency_ms_source);
    pool.reject_reason_counts = t.rejects_by_reason;
    pool.reject_reason_counts_source = std::string(t.reject_reason_counts_source);
    pool.rolling_acceptance_pct_30min = t.rolling_acceptance_pct_30min;
    pool.rolling_acceptance_count_30min = t.rolling_total;
    pool.rolling_acceptance_accepted_30min = t.rolling_accepted;
    pool.rolling_acceptance_source = std::string(t.rolling_acceptance_source);
    pool.status = std::string(status_word(t.state));
}

std::uint8_t reachable_fan_max_pwm(const MinerState& state, std::uint8_t configured_max_pwm) {
    return state.fan_cap_pwm ? std::min(*state.fan_cap_pwm, configured_max_pwm) : configured_max_pwm;
}

void show_pool_session_ended(MinerState& state) {
    state.pool.status = std::string(status_word(brovand_stratum::PoolConnectionState::Disconnected));
}

}  // namespace brovand_api
