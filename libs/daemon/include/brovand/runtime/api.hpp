#pragma once
// The API start of the arrangements whose mode does not start the API core
// itself (the board-target gate, the BeagleBone, relay and S19j hybrid modes,
// and the management-only states): a fresh API state with placeholder runtime
// data, the runtime-health reader installed process-wide, the notification
// services, then both servers.

#include <brovand/config/config.hpp>
#include <brovand/modes/default/boot_records.hpp>
#include <brovand_api/serde_types.hpp>
#include <brovand_api/server.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_grpc/control.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::runtime::api {

// The arrangement the APIs serve: the relay mode is Proxy, the S19j hybrid
// mode Hybrid, everything else Native.
enum class ApiMode : std::uint8_t { Native = 0, Proxy = 1, Hybrid = 2 };

// "native", "proxy", "hybrid".
[[nodiscard]] std::string_view mode_word(ApiMode mode);
// "BROVA_OS (proxy mode)".
[[nodiscard]] std::string mode_label(ApiMode mode);

// The running mode's own runtime-state channel.
struct LiveState {
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> rx;
    brovand_common::sync::watch::Sender<brovand_api::MinerState> tx;
    // The mode's share results, which the API serves (best share, share
    // list, share events); empty: the API's own, which nothing fills.
    brovand_api::share_history::ShareFeeds shares{};
};

// The cgminer port the relay mode leaves alone: the other firmware's miner
// answers there and the relay's health poll reads it.
inline constexpr std::uint16_t RELAY_RESERVED_CGMINER_PORT = 4028;

// The cgminer port to serve, or none: in Proxy mode port 4028 belongs to the
// other miner.
[[nodiscard]] std::optional<std::uint16_t> cgminer_port_to_serve(ApiMode mode, std::uint16_t configured);

// The placeholder state served while no live producer exists: the defaults
// with pool status "Proxied", the configured pool protocol (else "sv1") and
// the firmware version of "/etc/brovaos-version" (else "0.9.0").
[[nodiscard]] brovand_api::MinerState placeholder_miner_state(const brovand_common::fs::Root& root,
                                                              const config::BrovandConfig& config);

// Suspends once, for the server start. The servers' tasks go into `scope`,
// which keeps them for the life of the process. Success: INFO "API servers
// online (proxy/hybrid mode) — ..."; failure: ERROR "Failed to start API
// servers in proxy/hybrid mode — dashboard will be unreachable" and the error
// comes back. Diagnostic jobs keep time on `clock` (the system clock when
// none is given). The API serves the mode's boot records when it has them.
// With a live state it also streams the stats message and fills the gRPC
// read slot of `grpc_slots` (see start_live_state_services).
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Result<brovand_api::ApiServerHandles>> start_api(
    brovand_common::runtime::TaskScope& scope, brovand_common::fs::Root root, config::BrovandConfig config,
    ApiMode api_mode, std::optional<brovand_api::serde_types::RuntimeHealthReceiver> runtime_health,
    std::optional<LiveState> live_state, brovand_common::sync::CancellationToken shutdown,
    std::shared_ptr<brovand_common::clock::Clock> clock = nullptr,
    std::shared_ptr<brovand_silicon_profiles::registry::SharedProfileRegistry> profiles = nullptr,
    brovand::daemon::BootRecords boot = {}, std::shared_ptr<brovand_api_grpc::InstallSlots> grpc_slots = nullptr);

}  // namespace brovand::runtime::api
