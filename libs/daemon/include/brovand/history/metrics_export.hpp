#pragma once
// The metrics exporter of the mining run: every 5 seconds one row of
// operating figures goes into three rolling tables (the last minute at 5 s,
// the last hour at 1 min, the last day at 5 min), kept as "5s.csv",
// "1m.csv" and "5m.csv" for operators' tools. A file is rewritten when its
// table changed: /data is the unit's flash, and rewriting the two slow
// tables every tick would put some 440 MB a day of unchanged text on it.

#include <brovand/modes/default/power_reading.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api_types/metrics_csv.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace brovand::metrics_export {

using brovand_api_types::metrics_csv::MetricsCsvSample;

inline constexpr std::chrono::seconds EXPORT_PERIOD{5};
inline constexpr std::size_t RING_5S = 12;
inline constexpr std::size_t RING_1M = 60;
inline constexpr std::size_t RING_5M = 288;

// BROVAOS_METRICS_DIR when set; else "/data/metrics" when "/data" exists
// under `root`; else "/tmp/brova/metrics".
[[nodiscard]] std::string metrics_dir(const brovand_common::fs::Root& root);

// The three rings and the counters between ticks.
class MetricsRings {
public:
    MetricsRings();
    // Builds the tick's row from copies of the state and the power reading
    // and files it into the rings (every 12th tick into the 1-minute ring,
    // every 60th into the 5-minute ring).
    void tick(std::uint64_t timestamp_ms, const brovand_api::MinerState& state, const daemon::PowerReading& power);

    [[nodiscard]] const std::deque<MetricsCsvSample>& five_seconds() const { return m_5s; }
    [[nodiscard]] const std::deque<MetricsCsvSample>& one_minute() const { return m_1m; }
    [[nodiscard]] const std::deque<MetricsCsvSample>& five_minutes() const { return m_5m; }

    // Writes into `dir` (created when missing) each file whose ring changed
    // since it was last written (all three at first) or that is missing,
    // each through its ".csv.tmp" sibling; stops at the first failure, after
    // which the next call writes all three again.
    [[nodiscard]] brovand_common::Status write(const brovand_common::fs::Root& root, const std::string& dir);

private:
    std::deque<MetricsCsvSample> m_5s;
    std::deque<MetricsCsvSample> m_1m;
    std::deque<MetricsCsvSample> m_5m;
    std::uint64_t m_prev_accepted = 0;
    std::uint64_t m_prev_rejected = 0;
    std::uint64_t m_ticks = 0;
    // One bit per file, in the order 5s, 1m, 5m: its ring changed since the
    // file was last written.
    std::uint8_t m_unwritten = ALL_FILES;
    static constexpr std::uint8_t ALL_FILES = 0b111;
};

// One row from the state and the power reading; the share deltas are left 0.
[[nodiscard]] MetricsCsvSample metrics_row(std::uint64_t timestamp_ms, const brovand_api::MinerState& state,
                                           const daemon::PowerReading& power);

// The task: a tick at once, then every 5 s (missed ticks made up back to
// back); ends on the token. `clock` outlives it.
[[nodiscard]] brovand_common::runtime::Task<void> metrics_export_task(
    brovand_common::sync::CancellationToken shutdown,
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime, daemon::PowerReadingReceiver power,
    brovand_common::fs::Root root, brovand_common::clock::Clock& clock);

// Spawns the exporter into `scope` and returns at once.
[[nodiscard]] brovand_common::runtime::JoinHandle<void> spawn_metrics_exporter(
    brovand_common::runtime::TaskScope& scope, brovand_common::sync::CancellationToken shutdown,
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime, daemon::PowerReadingReceiver power,
    brovand_common::fs::Root root, brovand_common::clock::Clock& clock);

}  // namespace brovand::metrics_export
