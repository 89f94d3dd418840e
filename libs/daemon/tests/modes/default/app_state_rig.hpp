#pragma once
// An API state for the tests of the default mode's API glue: its channels
// and every other member at its default.

#include <brovand_api/state.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/watch.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brovand::daemon::test {

inline std::shared_ptr<brovand_api::AppState> default_app_state(
    std::shared_ptr<brovand_api::OperatingModeCell> operating_mode = nullptr) {
    namespace broadcast = brovand_common::sync::broadcast;
    return std::make_shared<brovand_api::AppState>(brovand_api::AppState{
        .settings = {},
        .runtime_rx = brovand_common::sync::watch::channel(brovand_api::MinerState{}).second,
        .runtime_tx = std::nullopt,
        .operating_mode = std::move(operating_mode),
        .ws_stats_tx = broadcast::channel<std::string>(brovand_api::WS_STATS_CAPACITY).first,
        .mining_sync_tx = broadcast::channel<std::string>(brovand_api::MINING_SYNC_CAPACITY).first,
        .diagnostic_progress_tx =
            broadcast::channel<brovand_diagnostics::DiagnosticProgress>(brovand_api::DIAGNOSTIC_PROGRESS_CAPACITY)
                .first,
        .ws_secondary_tx = broadcast::channel<std::string>(brovand_api::WS_SECONDARY_CAPACITY).first,
        .autotuner_status = {},
        .autotuner_telemetry = {},
        .diagnostics = nullptr,
        .mode_label = {},
    });
}

}  // namespace brovand::daemon::test
