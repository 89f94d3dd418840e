#include <brovand/config/pool.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/text.hpp>

#include "debug_forms.hpp"

#include <ostream>

namespace brovand::config {

namespace d = brovand_common::decode;
namespace text = brovand_common::text;

using detail::debug_record;
using detail::debug_secret;

const d::RecordSpec<PoolEndpoint>& decode_spec(std::type_identity<PoolEndpoint>) {
    static const d::RecordSpec<PoolEndpoint> spec = d::record<PoolEndpoint>(
        "PoolEndpoint", d::UnknownKeys::Refuse,
        {d::field<&PoolEndpoint::url>("url", d::Need::Required), d::field<&PoolEndpoint::worker>("worker"),
         d::field<&PoolEndpoint::password>("password"), d::field<&PoolEndpoint::sv2_url>("sv2_url"),
         d::field<&PoolEndpoint::protocol>("protocol"), d::field<&PoolEndpoint::split_bps>("split_bps"),
         d::field<&PoolEndpoint::priority>("priority")});
    return spec;
}

const d::RecordSpec<PoolConfig>& decode_spec(std::type_identity<PoolConfig>) {
    static const d::RecordSpec<PoolConfig> spec = d::record<PoolConfig>(
        "PoolConfig", d::UnknownKeys::Refuse,
        {d::field<&PoolConfig::url>("url"),
         d::field<&PoolConfig::worker>("worker"),
         d::field<&PoolConfig::password>("password"),
         d::field<&PoolConfig::sv2_url>("sv2_url"),
         d::field<&PoolConfig::protocol>("protocol"),
         d::field<&PoolConfig::routing_mode>("routing_mode"),
         d::field<&PoolConfig::split_cycle_duration_s>("split_cycle_duration_s"),
         d::field<&PoolConfig::split_bps>("split_bps"),
         d::field<&PoolConfig::priority>("priority"),
         d::field<&PoolConfig::failover1>("failover1"),
         d::field<&PoolConfig::failover2>("failover2"),
         d::field<&PoolConfig::smart_failover_enabled>("smart_failover_enabled"),
         d::field<&PoolConfig::smart_failover_drive>("smart_failover_drive"),
         d::field<&PoolConfig::primary_return_stability_secs>("primary_return_stability_secs"),
         d::field<&PoolConfig::no_notify_failover_secs>("no_notify_failover_secs"),
         d::field<&PoolConfig::reject_rate_failover_pct>("reject_rate_failover_pct"),
         d::field<&PoolConfig::reject_rate_failover_min_samples>("reject_rate_failover_min_samples")});
    return spec;
}

std::ostream& operator<<(std::ostream& os, const PoolEndpoint& c) {
    return os << text::debug_struct("PoolEndpoint")
                     .field("url", text::debug(c.url))
                     .field("worker", text::debug(c.worker))
                     .field("password", debug_secret(c.password))
                     .field("sv2_url", text::debug(c.sv2_url))
                     .field("protocol", text::debug(c.protocol))
                     .field("split_bps", text::debug(c.split_bps))
                     .field("priority", text::debug(c.priority))
                     .finish();
}

std::ostream& operator<<(std::ostream& os, const PoolConfig& c) {
    return os << text::debug_struct("PoolConfig")
                     .field("url", text::debug(c.url))
                     .field("worker", text::debug(c.worker))
                     .field("password", debug_secret(c.password))
                     .field("sv2_url", text::debug(c.sv2_url))
                     .field("protocol", text::debug(c.protocol))
                     .field("routing_mode", text::debug(c.routing_mode))
                     .field("split_cycle_duration_s", text::debug(c.split_cycle_duration_s))
                     .field("split_bps", text::debug(c.split_bps))
                     .field("priority", text::debug(c.priority))
                     .field("failover1", debug_record(c.failover1))
                     .field("failover2", debug_record(c.failover2))
                     .field("smart_failover_enabled", text::debug(c.smart_failover_enabled))
                     .field("smart_failover_drive", text::debug(c.smart_failover_drive))
                     .field("primary_return_stability_secs", text::debug(c.primary_return_stability_secs))
                     .field("no_notify_failover_secs", text::debug(c.no_notify_failover_secs))
                     .field("reject_rate_failover_pct", text::debug(c.reject_rate_failover_pct))
                     .field("reject_rate_failover_min_samples", text::debug(c.reject_rate_failover_min_samples))
                     .finish();
}

}  // namespace brovand::config
