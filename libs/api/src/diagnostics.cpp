/*
 * Holds the diagnostics service's construction and its read accessors, which take the mutex so
 * that they see the run records in a consistent state.
 */
#include <brovand_api/diagnostics.hpp>

#include <utility>

namespace brovand_diagnostics {

DiagnosticsService::DiagnosticsService(brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime)
    : m_runtime(std::move(runtime)) {}

std::shared_ptr<DiagnosticsService> DiagnosticsService::create(
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime) {
    return std::make_shared<DiagnosticsService>(std::move(runtime));
}

std::size_t DiagnosticsService::run_count() const {
    std::lock_guard lock(m_mutex);
    return m_runs.size();
}

// Returns a copy, so the caller can walk it after the lock is released.
std::deque<std::string> DiagnosticsService::recent_runs() const {
    std::lock_guard lock(m_mutex);
    return m_recent;
}

}  // namespace brovand_diagnostics
