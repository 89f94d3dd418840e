#pragma once
// The Stratum side beyond the pool list:
//  - [sv2]: Stratum V2 preference, the pool's authority key, channel kind;
//  - [job_declaration]: building our own templates from a local node through a
//    Template Provider and declaring them to the pool's Job Declarator;
//  - [stratum_proxy]: the relay run instead of mining (optional section);
//  - [hash_on_disconnect]: keep hashing the last job while the pool is away;
//  - [network_block]: the local Bitcoin node that block data comes from.
// Every text is stored as written; users interpret `channel_type` and `mode`.

#include <brovand_common/secret.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>

namespace brovand::config {

struct Sv2Config {
    bool prefer_sv2 = true;
    std::optional<std::string> pool_authority_pubkey;
    // "standard" or "extended"; any other text means standard.
    std::string channel_type = "standard";

    friend bool operator==(const Sv2Config&, const Sv2Config&) = default;
};

struct JobDeclarationConfig {
    bool enabled = false;
    std::string mode = "coinbase_only";
    std::string bitcoind_rpc_url = "http://127.0.0.1:8332";
    std::string bitcoind_rpc_user;
    brovand_common::SecretString bitcoind_rpc_password;
    // Path of the node's cookie file ("user:password" inside), not the cookie.
    std::string bitcoind_rpc_cookie;
    std::string template_provider_url = "sv2+tcp://127.0.0.1:8442";
    std::string job_declarator_url;
    std::string coinbase_output_address;
    std::uint32_t template_refresh_interval_s = 30;
    bool fallback_to_pool_templates = true;
    bool declare_tx_data = false;
    std::uint32_t coinbase_output_max_additional_size = 512;
    std::uint16_t coinbase_output_max_additional_sigops = 0;

    friend bool operator==(const JobDeclarationConfig&, const JobDeclarationConfig&) = default;
};

// Present only when its section is written, and then with `upstream_url`.
struct StratumProxyConfig {
    std::string listen_addr = "127.0.0.1:3333";
    std::string upstream_url;
    // Sessions that open with binary bytes (Stratum V2); none: `upstream_url`.
    std::optional<std::string> binary_upstream_url;

    friend bool operator==(const StratumProxyConfig&, const StratumProxyConfig&) = default;
};

struct HashOnDisconnectConfig {
    bool enabled = true;
    std::uint32_t max_ntime_advance_s = 7200;

    friend bool operator==(const HashOnDisconnectConfig&, const HashOnDisconnectConfig&) = default;
};

struct NetworkBlockConfig {
    bool enabled = false;
    std::string local_node_rpc_url = "http://127.0.0.1:8332";
    std::string local_node_rpc_user;
    brovand_common::SecretString local_node_rpc_password;
    // Path of the node's cookie file, used instead of user and password.
    std::string local_node_rpc_cookie;
    std::uint64_t request_timeout_ms = 1200;
    std::uint64_t cache_ttl_ms = 30000;
    bool public_fallback_enabled = false;

    friend bool operator==(const NetworkBlockConfig&, const NetworkBlockConfig&) = default;
};

const brovand_common::decode::RecordSpec<Sv2Config>& decode_spec(std::type_identity<Sv2Config>);
const brovand_common::decode::RecordSpec<JobDeclarationConfig>& decode_spec(std::type_identity<JobDeclarationConfig>);
const brovand_common::decode::RecordSpec<StratumProxyConfig>& decode_spec(std::type_identity<StratumProxyConfig>);
const brovand_common::decode::RecordSpec<HashOnDisconnectConfig>& decode_spec(
    std::type_identity<HashOnDisconnectConfig>);
const brovand_common::decode::RecordSpec<NetworkBlockConfig>& decode_spec(std::type_identity<NetworkBlockConfig>);

// Debug forms; passwords print as "***" (quoted, like any text).
std::ostream& operator<<(std::ostream& os, const Sv2Config& c);
std::ostream& operator<<(std::ostream& os, const JobDeclarationConfig& c);
std::ostream& operator<<(std::ostream& os, const StratumProxyConfig& c);
std::ostream& operator<<(std::ostream& os, const HashOnDisconnectConfig& c);
std::ostream& operator<<(std::ostream& os, const NetworkBlockConfig& c);

}  // namespace brovand::config
