#pragma once
// The sample history of the mining run: one sample every five minutes,
// 24 hours of them, kept in memory, loaded from its file at start and
// written back atomically at graceful shutdown, so the API's charts survive
// restarts. Each sample says where its power figure came from.

#include <brovand/modes/default/power_reading.hpp>
#include <brovand_api/history.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::history {

// 24 hours at one sample per five minutes.
inline constexpr std::size_t HISTORY_CAPACITY = 288;

using brovand_api::history::HistorySample;
using brovand_api::history::HistoryRows;
using brovand_api::history::legacy_power_note;
using brovand_api::history::samples_to_file_text;
using brovand_api::history::samples_to_json;

// "/data/brova/history.json" when "/data" exists under `root`, else
// "/tmp/brova/history.json".
[[nodiscard]] std::string history_path(const brovand_common::fs::Root& root);

class HistoryStore {
public:
    HistoryStore();

    // A missing file gives an empty store silently; an unreadable or
    // malformed one (any bad sample rejects the whole file) gives an empty
    // store and a warning. More than 288 samples keep the last 288.
    [[nodiscard]] static std::shared_ptr<HistoryStore> load(const brovand_common::fs::Root& root,
                                                            const std::string& path);

    // Appends, dropping the oldest once 288 are held. Non-finite hashrate,
    // power and temperature are stored as 0.0: written as null they would
    // make the whole file unreadable at the next start.
    void push(HistorySample sample);
    // A copy of every sample, oldest first.
    [[nodiscard]] std::vector<HistorySample> snapshot() const;
    // Writes the samples as one compact JSON array, atomically (the
    // directory is created when missing).
    [[nodiscard]] brovand_common::Status save(const brovand_common::fs::Root& root, const std::string& path) const;

private:
    mutable std::mutex m_mutex;
    std::deque<HistorySample> m_samples;
};

// Whether a recorder keeps the sample of this tick (called once per tick).
// The tick at the recorder's start comes during bring-up: it is kept only
// when the run already hashes, so the averages never count the bring-up as
// zero hashrate. Every later tick is kept, zero or not: a unit that has not
// hashed five minutes on (a pool outage from the start, a fault) is not
// mining, and its history and averages must say so rather than go on with
// the rate the loaded samples carry.
class MiningStartGate {
public:
    [[nodiscard]] bool admit(const brovand_api::MinerState& state) {
        m_open = m_open || !m_first_tick || state.hashrate_ghs > 0.0;
        m_first_tick = false;
        return m_open;
    }

private:
    bool m_first_tick = true;
    bool m_open = false;
};

// One sample from copies of the runtime state and the live power reading.
[[nodiscard]] HistorySample power_provenance(std::uint64_t timestamp, const brovand_api::MinerState& state,
                                             const brovand::daemon::PowerReading& power);

}  // namespace brovand::history
