#include <brovand/runtime/api.hpp>
#include <brovand/runtime/hardware_info.hpp>

#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/runtime_status.hpp>

#include <brovand/modes/default/app_state.hpp>
#include <brovand/modes/default/boot_api.hpp>

#include <brovand/runtime/notifications.hpp>
#include <brovand/runtime/live_state_services.hpp>
#include <brovand_api_types/operating_mode.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_diagnostics/diagnostics.hpp>

#include <utility>

namespace brovand::runtime::api {

namespace {

namespace blog = brovand_common::log;
namespace fs = brovand_common::fs;
namespace watch = brovand_common::sync::watch;
namespace broadcast = brovand_common::sync::broadcast;
using brovand_api::AppState;
using brovand_api::MinerState;

constexpr std::string_view TARGET = "brovand::runtime::api";

std::string read_trimmed_or(const fs::Root& root, std::string_view path, std::string_view fallback) {
    brovand_common::Result<std::string> content = fs::read_to_string(root, path);
    if (!content) return std::string(fallback);
    return std::string(brovand_common::text::trim(*content));
}

}  // namespace

std::string_view mode_word(ApiMode mode) {
    switch (mode) {
        case ApiMode::Native:
            return "native";
        case ApiMode::Proxy:
            return "proxy";
        case ApiMode::Hybrid:
            return "hybrid";
    }
    return "native";
}

std::string mode_label(ApiMode mode) { return "BROVA_OS (" + std::string(mode_word(mode)) + " mode)"; }

std::optional<std::uint16_t> cgminer_port_to_serve(ApiMode mode, std::uint16_t configured) {
    if (mode == ApiMode::Proxy && configured == RELAY_RESERVED_CGMINER_PORT) return std::nullopt;
    return configured;
}

MinerState placeholder_miner_state(const fs::Root& root, const config::BrovandConfig& config) {
    MinerState state;
    state.version = read_trimmed_or(root, "/etc/brovaos-version", "0.9.0");
    state.pool.protocol = config.pool.protocol.value_or("sv1");
    state.pool.status = "Proxied";
    return state;
}

brovand_common::runtime::Task<brovand_common::Result<brovand_api::ApiServerHandles>> start_api(
    brovand_common::runtime::TaskScope& scope, fs::Root root, config::BrovandConfig config, ApiMode api_mode,
    std::optional<brovand_api::serde_types::RuntimeHealthReceiver> runtime_health, std::optional<LiveState> live_state,
    brovand_common::sync::CancellationToken shutdown, std::shared_ptr<brovand_common::clock::Clock> clock,
    std::shared_ptr<brovand_silicon_profiles::registry::SharedProfileRegistry> profiles,
    brovand::daemon::BootRecords boot, std::shared_ptr<brovand_api_grpc::InstallSlots> grpc_slots) {
    const std::string word(mode_word(api_mode));
    const brovand_api::ApiSettings settings = brovand::daemon::api_settings_of(config.api);
    const brovand_api_types::OperatingMode operating_mode =
        brovand_api_types::parse_operating_mode(config.mode.active);

    if (runtime_health) {
        brovand_api::serde_types::install_global_once(brovand_api::serde_types::runtime_health_slot(),
                                                      runtime_health);
        if (runtime_health) {
            runtime_health.reset();
            BROVAND_WARN(TARGET, "runtime health channel already installed; keeping existing publisher",
                         blog::text("mode", word));
        }
    }

    // The relay hands the hashing to the unit's other miner: its hand-off
    // record says so from the start.
    if (api_mode == ApiMode::Proxy) {
        auto handoff = std::make_shared<brovand_api::HandoffStateCell>();
        handoff->state = brovand_api::MiningHandoffState::initial(true);
        brovand_api::install_handoff_state(std::move(handoff));
    }

    std::optional<watch::Receiver<MinerState>> runtime_rx;
    std::optional<watch::Sender<MinerState>> runtime_tx;
    const bool live = live_state.has_value();
    if (live_state) {
        runtime_rx.emplace(std::move(live_state->rx));
        runtime_tx.emplace(std::move(live_state->tx));
    } else {
        // The sender goes at once: the API serves this fixed snapshot.
        auto channel = watch::channel(placeholder_miner_state(root, config));
        runtime_rx.emplace(std::move(channel.second));
    }
    auto diagnostic_progress_tx =
        broadcast::channel<brovand_diagnostics::DiagnosticProgress>(brovand_api::DIAGNOSTIC_PROGRESS_CAPACITY).first;
    // Diagnostic jobs get a scope of their own on the mode's executor, held by
    // the service, so they end with the API state rather than with the call.
    if (!clock) clock = std::make_shared<brovand_common::clock::RealClock>();
    std::shared_ptr<brovand_diagnostics::DiagnosticsService> diagnostics =
        brovand_diagnostics::DiagnosticsService::create(
            diagnostic_progress_tx, std::make_shared<brovand_common::runtime::TaskScope>(scope.executor()),
            clock);

    std::shared_ptr<AppState> state =
        brovand::daemon::new_app_state(brovand::daemon::new_app_state_core(settings, std::move(*runtime_rx),
                                                                           std::move(diagnostic_progress_tx)));
    state->root = root;
    state->clock = std::move(clock);
    state->shutdown = shutdown;
    state->auth = std::make_shared<brovand_api::auth::AuthRuntime>(state->root, state->clock,
                                                                 brovand_api::auth::system_random_source());
    state->runtime_tx = std::move(runtime_tx);
    if (live_state && live_state->shares.history) state->recent_share_history = live_state->shares.history;
    if (live_state && live_state->shares.mining_sync) state->mining_sync_tx = *live_state->shares.mining_sync;
    state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(operating_mode);
    state->autotuner_status = brovand_autotuner::telemetry::AutotunerStatus::runtime_unavailable();
    state->autotuner_telemetry = brovand_autotuner::telemetry::unavailable_telemetry();
    state->diagnostics = std::move(diagnostics);
    state->mode_label = mode_label(api_mode);
    // The chip family behind the nominal hashrate and the modelled power; the
    // relay has no hash boards of its own to name.
    if (api_mode != ApiMode::Proxy) state->hardware_info->set(hardware_info::identify_hardware(root, config));
    if (profiles) state->profiles = std::move(profiles);
    brovand::daemon::install_boot_records(*state, boot);

    std::string network_identity = read_trimmed_or(root, "/sys/class/net/eth0/address", "00:00:00:00:00:00");

    notifications::start_notifications(notifications::NotificationSettings::from_config(config), std::nullopt,
                                       std::move(network_identity), config.general.hostname, state->ws_stats_tx,
                                       state->mining_sync_tx, shutdown, brovand_api::mqtt::app_state_command_sink(state),
                                       notifications::NotificationSeams{
                                           .root = state->root, .clock = state->clock, .scope = &scope});
    // A mode's own state changes: the live stream, the MQTT state and the
    // gRPC reads follow it. The fixed placeholder has nothing to follow.
    if (live) brovand::runtime::start_live_state_services(scope, config, state, std::move(grpc_slots), shutdown);

    const std::optional<std::uint16_t> cgminer_port = cgminer_port_to_serve(api_mode, settings.cgminer_port);
    brovand_common::runtime::Task<brovand_common::Result<brovand_api::ApiServerHandles>> starting =
        brovand_api::start_api_servers(scope, state, cgminer_port, settings.http_port);
    brovand_common::Result<brovand_api::ApiServerHandles> servers = co_await std::move(starting);
    if (!servers) {
        BROVAND_ERROR(TARGET, "Failed to start API servers in proxy/hybrid mode — dashboard will be unreachable",
                      blog::display("error", servers.error().message()), blog::text("mode", word));
        co_return servers;
    }
    BROVAND_INFO(TARGET, "API servers online (proxy/hybrid mode) — dashboard on :{}, CGMiner API on :{}",
                 settings.http_port, settings.cgminer_port, blog::field("cgminer_port", settings.cgminer_port),
                 blog::field("http_port", settings.http_port), blog::text("mode", word));
    co_return servers;
}

}  // namespace brovand::runtime::api
