#pragma once
// The one place the API state is built, for every mode that serves the API.

#include <brovand/config/stratum.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_diagnostics/diagnostics.hpp>

#include <memory>
#include <string>

namespace brovand::daemon {

// What an API state cannot be without.
struct AppStateCore {
    brovand_api::ApiSettings settings;
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime_rx;
    // The four broadcast channels: 64, 256 (mining sync), 32, 64.
    brovand_common::sync::broadcast::Sender<std::string> ws_stats_tx;
    brovand_common::sync::broadcast::Sender<std::string> mining_sync_tx;
    brovand_common::sync::broadcast::Sender<brovand_diagnostics::DiagnosticProgress> diagnostic_progress_tx;
    brovand_common::sync::broadcast::Sender<std::string> ws_secondary_tx;
};

// A core over `diagnostic_progress_tx` with the other three broadcast
// channels created afresh at their capacities.
[[nodiscard]] AppStateCore new_app_state_core(
    brovand_api::ApiSettings settings, brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime_rx,
    brovand_common::sync::broadcast::Sender<brovand_diagnostics::DiagnosticProgress> diagnostic_progress_tx);

// An API state over `core`: an empty hardware-information slot, an empty
// history buffer, no live power or chip health; every other member at its
// default, for the caller to fill.
[[nodiscard]] std::shared_ptr<brovand_api::AppState> new_app_state(AppStateCore core);

// The API's copy of the [network_block] settings.
[[nodiscard]] brovand_api::rest::NetworkBlockSettings network_block_settings_of(
    const brovand::config::NetworkBlockConfig& config);

}  // namespace brovand::daemon
