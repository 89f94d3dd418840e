#pragma once
// The Job Declaration routes: the settings record the dashboard exchanges
// (the keys of the [job_declaration] section), its normalisation, the
// status route that sets the saved settings beside the running
// supervisor's, the save route and the connection test.

#include <brovand_api/http/types.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_common::clock {
class Clock;
}

namespace brovand_stratum::v2::jd {
struct JdRuntimeStatus;
}

namespace brovand_api::routes::jd {

// The [job_declaration] settings with their defaults; every body key is
// optional.
struct JdConfigRequest {
    bool enabled = false;
    std::string mode = "coinbase_only";
    std::string bitcoind_rpc_url = "http://127.0.0.1:8332";
    std::string bitcoind_rpc_user;
    std::string bitcoind_rpc_password;
    std::string bitcoind_rpc_cookie;
    std::string template_provider_url = "sv2+tcp://127.0.0.1:8442";
    std::string job_declarator_url;
    std::string coinbase_output_address;
    std::uint32_t template_refresh_interval_s = 30;
    bool fallback_to_pool_templates = true;
    bool declare_tx_data = false;
    std::uint32_t coinbase_output_max_additional_size = 512;
    std::uint16_t coinbase_output_max_additional_sigops = 0;

    friend bool operator==(const JdConfigRequest&, const JdConfigRequest&) = default;
};
// The saved settings are the same record.
using JobDeclarationConfig = JdConfigRequest;

// "coinbase_only" or "full_template"; else "unsupported Job Declaration
// mode '<text as folded>'".
[[nodiscard]] std::expected<std::string, std::string> normalize_jd_mode(std::string_view mode);
// Canonical mode, trimmed texts (not the password), refresh interval in
// 5..300, declare_tx_data tied to the mode, and both endpoints required when
// enabled.
[[nodiscard]] std::expected<JdConfigRequest, std::string> normalize_jd_request(JdConfigRequest request);
// The settings without the password (a flag says whether one is set); keys
// sorted.
[[nodiscard]] nlohmann::json jd_config_view(const JdConfigRequest& config);

// The section of a parsed configuration document, key by key (a value of
// the wrong kind keeps its default), normalised; a section that does not
// normalise reads as the defaults.
[[nodiscard]] JobDeclarationConfig jd_config_from_document(const rest::TomlValue& root);
// The saved settings; every failure reads as the defaults.
[[nodiscard]] JobDeclarationConfig load_daemon_config(const brovand_common::fs::Root& root);
[[nodiscard]] brovand_stratum::v2::jd::JdRuntimeStatus clone_mining_state(
    const brovand_stratum::v2::jd::JdRuntimeStatus& status);
// null, or the custom-job bridge status with its keys sorted.
[[nodiscard]] nlohmann::json serialize_jd_status(const std::optional<CustomJobRecord>& status);

// The connection test's limits and its TCP seam (tests shorten the limits
// and stand in for a network that never answers).
using TcpConnector =
    std::function<brovand_common::runtime::Task<std::optional<std::string>>(std::string host, std::uint16_t port)>;
struct JdCheckOptions {
    std::chrono::milliseconds rpc_timeout{4000};
    std::chrono::milliseconds probe_timeout{2000};
    // The most of a node's reply that is read; a full block template is a
    // few megabytes.
    std::size_t rpc_body_cap = 16 * 1024 * 1024;
    // Empty: resolve and connect for real. Gives the error text of a failed
    // attempt, nothing on success.
    TcpConnector connector;
};

// 34255 for "tcp", "sv2", "sv2+tcp", "stratum2+tcp"; "tp+tcp" 8442, "jd+tcp"
// 8443, "stratum+tcp" 3333, "http" 80, "https" 443; none otherwise.
[[nodiscard]] std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);

// The "bitcoind_rpc" check object of the settings' node: getblockchaininfo
// and then getblocktemplate.
[[nodiscard]] brovand_common::runtime::Task<nlohmann::json> check_bitcoind_rpc(
    JdConfigRequest request, brovand_common::fs::Root root, JdCheckOptions options,
    std::shared_ptr<brovand_common::clock::Clock> clock);
// One TCP connection to a Stratum V2 endpoint, closed at once; the check
// object under `label`.
[[nodiscard]] brovand_common::runtime::Task<nlohmann::json> probe_endpoint(
    std::string label, std::string url, JdCheckOptions options, std::shared_ptr<brovand_common::clock::Clock> clock);

// POST /api/jd/test-connection with the standing limits and real
// connections; test_connection_with takes them as given.
[[nodiscard]] brovand_common::runtime::Task<http::Response> test_connection(http::Request request,
                                                                            std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> test_connection_with(http::Request request,
                                                                                 std::shared_ptr<AppState> state,
                                                                                 JdCheckOptions options);

[[nodiscard]] brovand_common::runtime::Task<http::Response> jd_status(http::Request request,
                                                                      std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> update_jd_config(http::Request request,
                                                                             std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList jd_routes();

}  // namespace brovand_api::routes::jd
