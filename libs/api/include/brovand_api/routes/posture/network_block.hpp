#pragma once
// GET "/api/network/block": where block and mempool data would come from.
// The answer reports the configured local Bitcoin node as a capability only:
// no RPC call, no public service, no cache, every block and mempool figure
// null. The one live fact is the pool job of the newest recent share.

#include <brovand_api/http/types.hpp>
#include <brovand_api/share_history.hpp>
#include <brovand_common/secret.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

// The API's copy of the [network_block] settings, taken when the API starts.
struct NetworkBlockSettings {
    bool enabled = false;
    std::string local_node_rpc_url = "http://127.0.0.1:8332";
    std::string local_node_rpc_user;
    brovand_common::SecretString local_node_rpc_password;
    std::string local_node_rpc_cookie;
    std::uint64_t request_timeout_ms = 1200;
    std::uint64_t cache_ttl_ms = 30000;
    bool public_fallback_enabled = false;

    friend bool operator==(const NetworkBlockSettings&, const NetworkBlockSettings&) = default;
};

// The node URL as the answer may show it: scheme, "://", host[:port] and
// path, without user information, query or fragment; a text without "://"
// is only trimmed.
[[nodiscard]] std::string node_endpoint_label(std::string_view url);

// "cookie_file", "user_password" or "none", from which credential settings
// are non-blank.
[[nodiscard]] std::string_view node_credential_mode(const NetworkBlockSettings& settings);

// The whole answer for `history` (oldest first) at `now_ms`.
[[nodiscard]] nlohmann::json network_block_document(const NetworkBlockSettings& settings,
                                                    const std::vector<share_history::ShareHistoryEntry>& history,
                                                    std::uint64_t now_ms);

[[nodiscard]] http::Response network_block(http::Request request,
                                                                          std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList network_block_routes();

}  // namespace brovand_api::rest
