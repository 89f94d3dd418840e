#pragma once
// Starting the API servers: the cgminer-compatible listener and the
// HTTP/WebSocket server, each on a task of its own. Start-up itself never
// fails over a port: a listener that cannot bind logs its ERROR and ends,
// and the rest of the daemon runs on.

#include <brovand_api/http/connection.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_api/router/router.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brovand_api {

// The monotonic clock's reading at the first API start, in milliseconds
// (at least 1; 0 until then; a later start never moves it). The liveness
// views count their uptime from it against `monotonic_ms`, so the wall clock
// stepping (NTP setting a board without a real-time clock) does not move it.
extern std::atomic<std::uint64_t> API_STARTED_MONOTONIC_MS;

// The monotonic clock in milliseconds, on the scale of API_STARTED_MONOTONIC_MS
// (the system's steady clock when `clock` is null).
[[nodiscard]] std::uint64_t monotonic_ms(const brovand_common::clock::Clock* clock);

struct ApiServerHandles {
    // Not valid when no cgminer listener was asked for.
    brovand_common::runtime::JoinHandle<void> cgminer;
    brovand_common::runtime::JoinHandle<void> http;
};

// Stamps the start, copies the two [api] switches and the development proxy
// value into the state's authentication runtime (creating it when the state
// has none), tightens the authentication store's modes, spawns the listeners into `scope` (which must outlive them;
// the process's scope keeps them for the life of the daemon) and logs INFO
// "API servers started". No cgminer_port: only the HTTP server runs. Does not
// suspend.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Result<ApiServerHandles>> start_api_servers(
    brovand_common::runtime::TaskScope& scope, std::shared_ptr<AppState> state,
    std::optional<std::uint16_t> cgminer_port, std::uint16_t http_port);

// The listener tasks. cgminer binds 127.0.0.1, or 0.0.0.0 with
// cgminer_bind_lan; HTTP binds http_bind (a numeric address or a name).
[[nodiscard]] brovand_common::runtime::Task<void> serve_cgminer(std::uint16_t port, std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<void> serve_http(std::string bind, std::uint16_t port,
                                                             std::shared_ptr<AppState> state);

// The application behind every HTTP connection: the REST router plus GET
// "/" and GET "/ws" (both also HEAD; other methods 405 with "allow"), with
// the request guard in front.
[[nodiscard]] std::shared_ptr<const http::Service> make_api_service(rest::Router router);

}  // namespace brovand_api

namespace brovand_api::dashboard {

// GET "/": 404 with the plain-text notice that the dashboard is served
// elsewhere.
[[nodiscard]] http::Response root_notice();

}  // namespace brovand_api::dashboard
