#pragma once
// Starting the API servers: the cgminer-compatible listener and the
// HTTP/WebSocket server, each on a task of its own. Start-up itself never
// fails over a port: a listener that cannot bind logs its ERROR and ends,
// and the rest of the daemon runs on.
//
// Serving requests is not built yet: both listeners accept connections and
// close them.

#include <brovand_api/state.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace brovand_api {

struct ApiServerHandles {
    // Not valid when no cgminer listener was asked for.
    brovand_common::runtime::JoinHandle<void> cgminer;
    brovand_common::runtime::JoinHandle<void> http;
};

// Spawns the listeners into `scope` (which must outlive them; the process's
// scope keeps them for the life of the daemon) and logs INFO "API servers
// started". No cgminer_port: only the HTTP server runs. Does not suspend.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Result<ApiServerHandles>> start_api_servers(
    brovand_common::runtime::TaskScope& scope, std::shared_ptr<AppState> state,
    std::optional<std::uint16_t> cgminer_port, std::uint16_t http_port);

// The listener tasks. cgminer binds 127.0.0.1, or 0.0.0.0 with
// cgminer_bind_lan; HTTP binds http_bind.
[[nodiscard]] brovand_common::runtime::Task<void> serve_cgminer(std::uint16_t port, std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<void> serve_http(std::string bind, std::uint16_t port,
                                                             std::shared_ptr<AppState> state);

}  // namespace brovand_api
