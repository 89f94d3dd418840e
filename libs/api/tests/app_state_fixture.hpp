#pragma once
// A shared state for tests of request handling: files resolve under `root`,
// time comes from `clock` (the real clock when none is given), the
// authentication runtime follows both and takes its two flags from the
// settings; everything else is at its default.

#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/state.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brovand_api::test {

inline std::shared_ptr<AppState> app_state(brovand_common::fs::Root root, ApiSettings settings = {},
                                           std::shared_ptr<brovand_common::clock::Clock> clock = {},
                                           std::shared_ptr<auth::RandomSource> random = {}) {
    namespace sync = brovand_common::sync;
    // Members left out take their defaults, so members added to the state
    // later need no change here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    auto state = std::make_shared<AppState>(AppState{
        .settings = std::move(settings),
        .runtime_rx = sync::watch::channel(MinerState{}).second,
        .ws_stats_tx = sync::broadcast::channel<std::string>(WS_STATS_CAPACITY).first,
        .mining_sync_tx = sync::broadcast::channel<std::string>(MINING_SYNC_CAPACITY).first,
        .diagnostic_progress_tx =
            sync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(DIAGNOSTIC_PROGRESS_CAPACITY).first,
        .ws_secondary_tx = sync::broadcast::channel<std::string>(WS_SECONDARY_CAPACITY).first,
        .root = std::move(root),
    });
#pragma GCC diagnostic pop
    state->clock = clock ? std::move(clock) : std::make_shared<brovand_common::clock::RealClock>();
    state->auth = std::make_shared<auth::AuthRuntime>(state->root, state->clock,
                                                      random ? std::move(random) : auth::system_random_source());
    state->auth->websocket_tickets_enabled = state->settings.websocket_tickets;
    state->auth->metrics_require_auth = state->settings.metrics_require_auth;
    return state;
}

// Resolves the hardware as an exactly identified S9 (BM1387 on an am2 Zynq
// board): the identity whose support tier grants every write capability.
inline void grant_every_capability(AppState& state) {
    brovand_api_types::hardware_info::HardwareInfo info;
    info.chip_type = "BM1387";
    info.identification_confidence = "exact";
    info.control_board = "Zynq am2-s17";
    info.identification_note = std::nullopt;
    state.hardware_info->set(std::move(info));
}

// The records of the state's audit ring, oldest first, and how many there
// are, each read under the ring's lock.
inline std::vector<brovand_api_types::audit_log::AuditRecord> audit_records(const AppState& state) {
    const std::lock_guard lock(state.audit_ring->mutex);
    return state.audit_ring->ring.tail(state.audit_ring->ring.size());
}
inline std::size_t audit_count(const AppState& state) {
    const std::lock_guard lock(state.audit_ring->mutex);
    return state.audit_ring->ring.size();
}

}  // namespace brovand_api::test
