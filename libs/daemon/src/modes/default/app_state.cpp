#include <brovand/modes/default/app_state.hpp>

#include <brovand/config/load.hpp>
#include <brovand_api/history.hpp>
#include <brovand_api/config/config_checks.hpp>

namespace brovand::daemon {

namespace broadcast = brovand_common::sync::broadcast;

AppStateCore new_app_state_core(
    brovand_api::ApiSettings settings, brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime_rx,
    broadcast::Sender<brovand_diagnostics::DiagnosticProgress> diagnostic_progress_tx) {
    return AppStateCore{
        .settings = std::move(settings),
        .runtime_rx = std::move(runtime_rx),
        .ws_stats_tx = broadcast::channel<std::string>(brovand_api::WS_STATS_CAPACITY).first,
        .mining_sync_tx = broadcast::channel<std::string>(brovand_api::MINING_SYNC_CAPACITY).first,
        .diagnostic_progress_tx = std::move(diagnostic_progress_tx),
        .ws_secondary_tx = broadcast::channel<std::string>(brovand_api::WS_SECONDARY_CAPACITY).first,
    };
}

std::shared_ptr<brovand_api::AppState> new_app_state(AppStateCore core) {
    // Every configuration write the API makes is checked by the loader that
    // reads the file at the next start.
    brovand_api::rest::install_loader_check(&brovand::config::loader_refusal);
    // The remaining members start at their defaults; the caller fills the
    // ones it has.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    auto state = std::make_shared<brovand_api::AppState>(
        brovand_api::AppState{.settings = std::move(core.settings),
                              .runtime_rx = std::move(core.runtime_rx),
                              .ws_stats_tx = std::move(core.ws_stats_tx),
                              .mining_sync_tx = std::move(core.mining_sync_tx),
                              .diagnostic_progress_tx = std::move(core.diagnostic_progress_tx),
                              .ws_secondary_tx = std::move(core.ws_secondary_tx)});
#pragma GCC diagnostic pop
    state->history_rows = std::make_shared<brovand_api::history::HistoryRows>();
    return state;
}

brovand_api::rest::NetworkBlockSettings network_block_settings_of(
    const brovand::config::NetworkBlockConfig& config) {
    return brovand_api::rest::NetworkBlockSettings{
        .enabled = config.enabled,
        .local_node_rpc_url = config.local_node_rpc_url,
        .local_node_rpc_user = config.local_node_rpc_user,
        .local_node_rpc_password = config.local_node_rpc_password,
        .local_node_rpc_cookie = config.local_node_rpc_cookie,
        .request_timeout_ms = config.request_timeout_ms,
        .cache_ttl_ms = config.cache_ttl_ms,
        .public_fallback_enabled = config.public_fallback_enabled,
    };
}

}  // namespace brovand::daemon
