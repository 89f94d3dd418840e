#include <brovand/config/stratum.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/text.hpp>

#include "debug_forms.hpp"

#include <ostream>

namespace brovand::config {

namespace d = brovand_common::decode;
namespace text = brovand_common::text;

using detail::debug_secret;

const d::RecordSpec<Sv2Config>& decode_spec(std::type_identity<Sv2Config>) {
    static const d::RecordSpec<Sv2Config> spec = d::record<Sv2Config>(
        "Sv2Config", d::UnknownKeys::Refuse,
        {d::field<&Sv2Config::prefer_sv2>("prefer_sv2"),
         d::field<&Sv2Config::pool_authority_pubkey>("pool_authority_pubkey"),
         d::field<&Sv2Config::channel_type>("channel_type")});
    return spec;
}

const d::RecordSpec<JobDeclarationConfig>& decode_spec(std::type_identity<JobDeclarationConfig>) {
    using J = JobDeclarationConfig;
    static const d::RecordSpec<J> spec = d::record<J>(
        "JobDeclarationConfig", d::UnknownKeys::Refuse,
        {d::field<&J::enabled>("enabled"),
         d::field<&J::mode>("mode"),
         d::field<&J::bitcoind_rpc_url>("bitcoind_rpc_url"),
         d::field<&J::bitcoind_rpc_user>("bitcoind_rpc_user"),
         d::field<&J::bitcoind_rpc_password>("bitcoind_rpc_password"),
         d::field<&J::bitcoind_rpc_cookie>("bitcoind_rpc_cookie"),
         d::field<&J::template_provider_url>("template_provider_url"),
         d::field<&J::job_declarator_url>("job_declarator_url"),
         d::field<&J::coinbase_output_address>("coinbase_output_address"),
         d::field<&J::template_refresh_interval_s>("template_refresh_interval_s"),
         d::field<&J::fallback_to_pool_templates>("fallback_to_pool_templates"),
         d::field<&J::declare_tx_data>("declare_tx_data"),
         d::field<&J::coinbase_output_max_additional_size>("coinbase_output_max_additional_size"),
         d::field<&J::coinbase_output_max_additional_sigops>("coinbase_output_max_additional_sigops")});
    return spec;
}

const d::RecordSpec<StratumProxyConfig>& decode_spec(std::type_identity<StratumProxyConfig>) {
    static const d::RecordSpec<StratumProxyConfig> spec = d::record<StratumProxyConfig>(
        "StratumProxyConfig", d::UnknownKeys::Refuse,
        {d::field<&StratumProxyConfig::listen_addr>("listen_addr"),
         d::field<&StratumProxyConfig::upstream_url>("upstream_url", d::Need::Required),
         d::field<&StratumProxyConfig::binary_upstream_url>("binary_upstream_url")});
    return spec;
}

const d::RecordSpec<HashOnDisconnectConfig>& decode_spec(std::type_identity<HashOnDisconnectConfig>) {
    static const d::RecordSpec<HashOnDisconnectConfig> spec = d::record<HashOnDisconnectConfig>(
        "HashOnDisconnectConfig", d::UnknownKeys::Refuse,
        {d::field<&HashOnDisconnectConfig::enabled>("enabled"),
         d::field<&HashOnDisconnectConfig::max_ntime_advance_s>("max_ntime_advance_s")});
    return spec;
}

const d::RecordSpec<NetworkBlockConfig>& decode_spec(std::type_identity<NetworkBlockConfig>) {
    using N = NetworkBlockConfig;
    static const d::RecordSpec<N> spec = d::record<N>(
        "NetworkBlockConfig", d::UnknownKeys::Refuse,
        {d::field<&N::enabled>("enabled"), d::field<&N::local_node_rpc_url>("local_node_rpc_url"),
         d::field<&N::local_node_rpc_user>("local_node_rpc_user"),
         d::field<&N::local_node_rpc_password>("local_node_rpc_password"),
         d::field<&N::local_node_rpc_cookie>("local_node_rpc_cookie"),
         d::field<&N::request_timeout_ms>("request_timeout_ms"), d::field<&N::cache_ttl_ms>("cache_ttl_ms"),
         d::field<&N::public_fallback_enabled>("public_fallback_enabled")});
    return spec;
}

std::ostream& operator<<(std::ostream& os, const Sv2Config& c) {
    return os << text::debug_struct("Sv2Config")
                     .field("prefer_sv2", text::debug(c.prefer_sv2))
                     .field("pool_authority_pubkey", text::debug(c.pool_authority_pubkey))
                     .field("channel_type", text::debug(c.channel_type))
                     .finish();
}

std::ostream& operator<<(std::ostream& os, const JobDeclarationConfig& c) {
    return os << text::debug_struct("JobDeclarationConfig")
                     .field("enabled", text::debug(c.enabled))
                     .field("mode", text::debug(c.mode))
                     .field("bitcoind_rpc_url", text::debug(c.bitcoind_rpc_url))
                     .field("bitcoind_rpc_user", text::debug(c.bitcoind_rpc_user))
                     .field("bitcoind_rpc_password", debug_secret(c.bitcoind_rpc_password))
                     .field("bitcoind_rpc_cookie", text::debug(c.bitcoind_rpc_cookie))
                     .field("template_provider_url", text::debug(c.template_provider_url))
                     .field("job_declarator_url", text::debug(c.job_declarator_url))
                     .field("coinbase_output_address", text::debug(c.coinbase_output_address))
                     .field("template_refresh_interval_s", text::debug(c.template_refresh_interval_s))
                     .field("fallback_to_pool_templates", text::debug(c.fallback_to_pool_templates))
                     .field("declare_tx_data", text::debug(c.declare_tx_data))
                     .field("coinbase_output_max_additional_size", text::debug(c.coinbase_output_max_additional_size))
                     .field("coinbase_output_max_additional_sigops",
                            text::debug(c.coinbase_output_max_additional_sigops))
                     .finish();
}

std::ostream& operator<<(std::ostream& os, const StratumProxyConfig& c) {
    return os << text::debug_struct("StratumProxyConfig")
                     .field("listen_addr", text::debug(c.listen_addr))
                     .field("upstream_url", text::debug(c.upstream_url))
                     .field("binary_upstream_url", text::debug(c.binary_upstream_url))
                     .finish();
}

std::ostream& operator<<(std::ostream& os, const HashOnDisconnectConfig& c) {
    return os << text::debug_struct("HashOnDisconnectConfig")
                     .field("enabled", text::debug(c.enabled))
                     .field("max_ntime_advance_s", text::debug(c.max_ntime_advance_s))
                     .finish();
}

std::ostream& operator<<(std::ostream& os, const NetworkBlockConfig& c) {
    return os << text::debug_struct("NetworkBlockConfig")
                     .field("enabled", text::debug(c.enabled))
                     .field("local_node_rpc_url", text::debug(c.local_node_rpc_url))
                     .field("local_node_rpc_user", text::debug(c.local_node_rpc_user))
                     .field("local_node_rpc_password", debug_secret(c.local_node_rpc_password))
                     .field("local_node_rpc_cookie", text::debug(c.local_node_rpc_cookie))
                     .field("request_timeout_ms", text::debug(c.request_timeout_ms))
                     .field("cache_ttl_ms", text::debug(c.cache_ttl_ms))
                     .field("public_fallback_enabled", text::debug(c.public_fallback_enabled))
                     .finish();
}

}  // namespace brovand::config
