#pragma once
// The diagnostics runner's shared state as the API holds it: runs keyed by
// test id behind a lock, the ids of the last 10 runs, and the runtime state
// the runs read. Running diagnostics comes with the diagnostics subsystem;
// until then the record exists so the API state can hold it.

#include <brovand_api/miner_state.hpp>
#include <brovand_common/sync/watch.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brovand_diagnostics {

inline constexpr std::size_t RECENT_RUNS = 10;

// One progress record of a run, sent on the API's diagnostic-progress channel.
struct DiagnosticProgress {
    std::array<std::uint8_t, 16> test_id{};
    std::uint64_t elapsed_s = 0;
    std::uint64_t eta_s = 0;
    std::string type = "diagnostic_progress";
    std::string phase_name;
    std::string detail;
    std::uint8_t phase = 0;
    std::uint8_t progress_pct = 0;
    std::string test_type;
};

struct DiagnosticRun {
    std::string test_type;
    DiagnosticProgress last_progress;
};

class DiagnosticsService {
public:
    explicit DiagnosticsService(brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime);

    [[nodiscard]] static std::shared_ptr<DiagnosticsService> create(
        brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime);

    [[nodiscard]] std::size_t run_count() const;
    [[nodiscard]] std::deque<std::string> recent_runs() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, DiagnosticRun> m_runs;
    std::deque<std::string> m_recent;  // at most RECENT_RUNS
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> m_runtime;
};

}  // namespace brovand_diagnostics
