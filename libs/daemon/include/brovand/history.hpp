#pragma once
// The sample history of the mining run: one sample per recorder tick, kept
// in memory, loaded from its file at start and written back atomically at
// the end of the run, so the API's charts survive restarts.

#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brovand::history {

struct HistorySample {
    // Wall-clock milliseconds since the Unix epoch.
    std::uint64_t timestamp_ms = 0;
    double hashrate_ghs = 0.0;
    double power_w = 0.0;
    friend bool operator==(const HistorySample&, const HistorySample&) = default;
};

// "/data/brova/history.json" when "/data" exists under `root`, else
// "/tmp/brova/history.json".
[[nodiscard]] std::string history_path(const brovand_common::fs::Root& root);

class HistoryStore {
public:
    // A missing, unreadable or malformed file gives an empty store.
    [[nodiscard]] static std::shared_ptr<HistoryStore> load(const brovand_common::fs::Root& root,
                                                            const std::string& path);

    void push(HistorySample sample);
    // A copy of every sample, oldest first.
    [[nodiscard]] std::vector<HistorySample> snapshot() const;
    // Writes the samples as a JSON array, atomically (the directory is
    // created when missing).
    [[nodiscard]] brovand_common::Status save(const brovand_common::fs::Root& root, const std::string& path) const;

private:
    mutable std::mutex m_mutex;
    std::vector<HistorySample> m_samples;
};

// One compact JSON object per sample: {"timestamp_ms":..,"hashrate_ghs":..,"power_w":..}.
[[nodiscard]] std::vector<std::string> samples_to_json(const std::vector<HistorySample>& samples);

// The converted rows the API serves, shared with the recorder.
struct HistoryRows {
    std::mutex mutex;
    std::vector<std::string> rows;
};

}  // namespace brovand::history
