#pragma once
// The pool router's configuration as every mining mode builds it from the
// loaded configuration, and the two switches only the default run computes.
// No validation here: pool URLs were checked when the configuration loaded,
// and the router's connection code checks them again.

#include <brovand/config/config.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_stratum/router_config.hpp>

namespace brovand::daemon {

using brovand_stratum::router::RouterDonationConfig;
using brovand_stratum::router::RouterEndpoint;
using brovand_stratum::router::StratumRouterConfig;

// One failover pool without its priority, which the router does not use.
[[nodiscard]] RouterEndpoint clone_pool_endpoint(const brovand::config::PoolEndpoint& endpoint);

// The [donation] section as the router takes it.
[[nodiscard]] RouterDonationConfig router_donation(const brovand::config::DonationConfig& donation);

// Copies the pool, failover, split and smart-failover settings, resolves the
// unset thresholds (900 s, 300 s, 100 samples, 0 %), takes the donation slice
// the caller passes and sets the two switches from the arguments. The
// configured hash rate stays 0.0 (unset). Cannot fail.
[[nodiscard]] StratumRouterConfig build_stratum_router_config(const brovand::config::BrovandConfig& config,
                                                              brovand::config::DonationConfig donation,
                                                              bool version_rolling, bool extended_channel);

// The default run's extended-channel switch: sv2.channel_type equal to
// "extended" in any ASCII case, else job_declaration.enabled.
[[nodiscard]] bool default_run_extended_channel(const brovand::config::BrovandConfig& config);

// The default run's record: the configured [donation] section,
// mining.version_rolling and default_run_extended_channel.
[[nodiscard]] StratumRouterConfig default_run_router_config(const brovand::config::BrovandConfig& config);

// The addresses a router of `config` dials: its V1 URL and its Stratum V2
// endpoint.
[[nodiscard]] brovand_api::PoolAddresses pool_addresses(const StratumRouterConfig& config);

// INFO "Connecting to mining pool — this is where your hashpower earns
// bitcoin" with the redacted pool URL, the masked worker and the configured
// protocol (None when unset).
void log_pool_connect(const brovand::config::BrovandConfig& config);

}  // namespace brovand::daemon
