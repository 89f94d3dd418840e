#include <brovand/modes/default/router_config.hpp>

#include <utility>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/wallet_mask.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/router.hpp>

namespace brovand::daemon {

namespace blog = brovand_common::log;
namespace rt = brovand_stratum::router;

RouterEndpoint clone_pool_endpoint(const brovand::config::PoolEndpoint& endpoint) {
    return RouterEndpoint{
        .url = endpoint.url,
        .worker = endpoint.worker,
        .password = endpoint.password,
        .sv2_url = endpoint.sv2_url,
        .protocol = endpoint.protocol,
        .split_bps = endpoint.split_bps,
    };
}

RouterDonationConfig router_donation(const brovand::config::DonationConfig& donation) {
    return RouterDonationConfig{
        .enabled = donation.enabled,
        .percent = donation.percent,
        .cycle_duration_s = donation.cycle_duration_s,
        .pool_url = donation.pool_url,
        .worker = donation.worker,
        .password = donation.password,
        .fallback_enabled = donation.fallback_enabled,
        .fallback_pool_url = donation.fallback_pool_url,
        .fallback_worker = donation.fallback_worker,
        .fallback_password = donation.fallback_password,
    };
}

StratumRouterConfig build_stratum_router_config(const brovand::config::BrovandConfig& config,
                                                brovand::config::DonationConfig donation, bool version_rolling,
                                                bool extended_channel) {
    const auto& pool = config.pool;
    StratumRouterConfig out;
    out.suggest_difficulty = config.mining.suggest_difficulty;
    out.url = pool.url;
    out.worker = pool.worker;
    out.password = pool.password;
    out.sv2_url = pool.sv2_url;
    out.protocol = pool.protocol;
    out.split_bps = pool.split_bps;
    out.donation = router_donation(donation);
    if (pool.failover1) out.failover1 = clone_pool_endpoint(*pool.failover1);
    if (pool.failover2) out.failover2 = clone_pool_endpoint(*pool.failover2);
    out.split_cycle_duration_s = pool.split_cycle_duration_s;
    out.primary_return_stability_secs =
        pool.primary_return_stability_secs.value_or(rt::DEFAULT_PRIMARY_RETURN_STABILITY_SECS);
    out.no_notify_failover_secs = pool.no_notify_failover_secs.value_or(rt::DEFAULT_NO_NOTIFY_FAILOVER_SECS);
    out.reject_rate_failover_min_samples =
        pool.reject_rate_failover_min_samples.value_or(rt::DEFAULT_REJECT_RATE_FAILOVER_MIN_SAMPLES);
    out.routing_mode = pool.routing_mode;
    out.router_protocol = pool.protocol;
    out.sv2_max_frame_bytes = rt::SV2_MAX_FRAME_BYTES;
    out.v1_max_line_bytes = rt::V1_MAX_LINE_BYTES;
    out.version_rolling_mask = config.mining.version_rolling_mask;
    // Unset: the pool side admits every miner unless a mode sets a rate.
    out.nominal_hashrate_ghs = 0.0F;
    out.smart_failover_enabled = pool.smart_failover_enabled;
    out.smart_failover_drive = pool.smart_failover_drive;
    out.version_rolling = version_rolling;
    out.hash_on_disconnect = config.hash_on_disconnect.enabled;
    out.sv2_extended_channel = extended_channel;
    out.reject_rate_failover_pct = pool.reject_rate_failover_pct.value_or(0);
    return out;
}

bool default_run_extended_channel(const brovand::config::BrovandConfig& config) {
    // A Job Declaration setup always needs an extended channel, whatever the
    // channel type says.
    return brovand_common::ascii_case::equals_ignoring_case(config.sv2.channel_type, "extended") ||
           config.job_declaration.enabled;
}

StratumRouterConfig default_run_router_config(const brovand::config::BrovandConfig& config) {
    return build_stratum_router_config(config, config.donation, config.mining.version_rolling,
                                       default_run_extended_channel(config));
}

brovand_api::PoolAddresses pool_addresses(const StratumRouterConfig& config) {
    return {.v1_url = config.url, .sv2_url = brovand_stratum::router::sv2_endpoint_url(config).value_or("")};
}

void log_pool_connect(const brovand::config::BrovandConfig& config) {
    BROVAND_INFO("brovand::daemon", "Connecting to mining pool — this is where your hashpower earns bitcoin",
                 blog::text("pool", brovand_stratum::redact_url(config.pool.url)),
                 blog::text("worker", brovand_common::wallet_mask::mask_middle(config.pool.worker)),
                 blog::debug("protocol", config.pool.protocol));
}

}  // namespace brovand::daemon
