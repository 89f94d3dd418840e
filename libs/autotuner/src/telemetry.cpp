// Characterization telemetry: samples of the open run, completed runs shared
// by every snapshot that lists them, and the snapshot's publication.

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <brovand_autotuner/telemetry.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/unix_time.hpp>

namespace brovand_autotuner {
namespace {

using Instant = telemetry::TelemetryRecord::Instant;

// Falls back to the steady clock when no clock is given. Instants that are later subtracted must
// come from the same source, or the elapsed time means nothing.
Instant mono_now(const brovand_common::clock::Clock* clock) {
    return clock != nullptr ? clock->now() : std::chrono::steady_clock::now();
}

double seconds_between(Instant from, Instant to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

namespace telemetry {

// Joins the two per-chip arrays into one record. The index must lie within counts, which is not
// checked here; to_json keeps to that by looping up to chip_count(). The frequency list may be
// shorter, and a chip without an entry reports 0 MHz.
ChipTelemetry TelemetrySample::chip(std::size_t index) const {
    ChipTelemetry c;
    c.chip_index = static_cast<std::uint8_t>(index);
    c.nonces = counts[index].nonces;
    c.errors = counts[index].errors;
    c.freq_mhz = index < freq_mhz.size() ? freq_mhz[index] : 0;
    return c;
}

// Keeps the runs ordered oldest first in a fixed number of slots. When they are full, each run
// moves down one slot, which drops the one at index 0, and the new run goes last. A snapshot that
// still holds the dropped run keeps it alive through its own shared pointer.
void CompletedRuns::push(value_type run) {
    if (m_size == MAX_COMPLETED_RUNS) {
        for (std::size_t i = 1; i < m_size; ++i) m_runs[i - 1] = std::move(m_runs[i]);
        --m_size;
    }
    m_runs[m_size++] = std::move(run);
}

// Keeps both clocks: the instant is for measuring durations, the Unix time for reporting when the
// run began. Samples left from a run that was never finished are discarded here.
void TelemetryRecord::open_run(Instant now, std::uint64_t unix_s) {
    run_started = now;
    run_started_at = unix_s;
    // Swapping with an empty vector also gives back the memory, whereas clear() would keep the
    // capacity.
    std::vector<TelemetrySample>().swap(samples);
}

CharacterizationTelemetry unavailable_telemetry() {
    CharacterizationTelemetry t;
    t.message = "Autotuner runtime telemetry unavailable";
    return t;
}

// Closes the open run and files it among the completed ones, whether or not it ran to its end; the
// completed flag records which. Without an open run it does nothing, so a second call adds no
// empty run.
void finish_characterization_run(TelemetryRecord& record, bool completed, Instant now) {
    if (!record.run_started) return;
    auto run = std::make_shared<CharacterizationRun>();
    run->started_at = record.run_started_at;
    run->duration_s = seconds_between(*record.run_started, now);
    run->completed = completed;
    run->samples = std::move(record.samples);
    // A finished run gets no more samples, so the spare capacity left from growing is released
    // before the run is kept.
    run->samples.shrink_to_fit();
    record.samples = {};
    // Must come after the duration is computed, which reads this value. Clearing it is what makes
    // update_chain_telemetry ignore further windows until another run is opened.
    record.run_started.reset();
    record.completed.push(std::move(run));
}

// Nests runs, samples and chips as arrays. The per-chip records are put together by chip() only at
// this point, since a sample stores its counts and frequencies in separate lists. The decision key
// is always null.
nlohmann::json to_json(const CharacterizationTelemetry& t) {
    nlohmann::json runs = nlohmann::json::array();
    for (const auto& run : t.runs) {
        nlohmann::json samples = nlohmann::json::array();
        for (const TelemetrySample& s : run->samples) {
            nlohmann::json chips = nlohmann::json::array();
            for (std::size_t j = 0; j < s.chip_count(); ++j) {
                const ChipTelemetry c = s.chip(j);
                chips.push_back({{"chip_index", c.chip_index},
                                 {"nonces", c.nonces},
                                 {"errors", c.errors},
                                 {"freq_mhz", c.freq_mhz},
                                 {"decision", nullptr}});
            }
            samples.push_back({{"elapsed_s", s.elapsed_s},
                               {"chain_id", s.chain_id},
                               {"chips", std::move(chips)},
                               {"board_temp_c", s.board_temp_c ? nlohmann::json(*s.board_temp_c) : nullptr},
                               {"tuner_state", tuner::phase_text(s.tuner_state)},
                               {"difficulty", s.difficulty}});
        }
        runs.push_back({{"started_at", run->started_at},
                        {"duration_s", run->duration_s},
                        {"completed", run->completed},
                        {"samples", std::move(samples)}});
    }
    return nlohmann::json{{"live_runtime", t.live_runtime},
                          {"recording", t.recording},
                          {"runs", std::move(runs)},
                          {"last_update_s", t.last_update_s},
                          {"message", t.message}};
}

}  // namespace telemetry

namespace tuner {

// Adds one measurement window to the open run and then publishes. Windows that arrive while no run
// is open are ignored altogether, without a new status.
void update_chain_telemetry(AutoTuner& t, const chip_stats::ChipStatsSnapshot& window) {
    telemetry::TelemetryRecord& record = t.characterization;
    if (!record.run_started) return;

    // A full run stops growing, but the status below is still sent, so last_update_s keeps
    // advancing while later windows go unrecorded.
    if (record.samples.size() < telemetry::MAX_RUN_SAMPLES) {
        const profile::TuningProfile* chain_profile = nullptr;
        if (const auto it = t.profiles.find(window.chain_id); it != t.profiles.end()) chain_profile = &it->second;

        telemetry::TelemetrySample sample;
        const std::size_t chips = window.nonces.size();
        sample.counts.reserve(chips);
        sample.freq_mhz.reserve(chips);
        for (std::size_t j = 0; j < chips; ++j) {
            // The error list may be shorter than the nonce list; chips past its end count as
            // having no errors.
            const std::uint64_t errors = j < window.errors.size() ? window.errors[j] : 0;
            sample.counts.push_back({window.nonces[j], errors});
            // A chip is listed at its profile's operating frequency when the chain has a profile
            // that reaches this index. Otherwise it is listed at the tuner's current_mhz.
            const bool profiled = chain_profile != nullptr && chain_profile->chips.size() > j;
            sample.freq_mhz.push_back(profiled ? chain_profile->chips[j].operating_mhz : t.current_mhz);
        }
        sample.elapsed_s = seconds_between(*record.run_started, mono_now(t.clock.get()));
        sample.chain_id = window.chain_id;
        sample.board_temp_c = window.board_temp_c;
        sample.tuner_state = t.phase;
        sample.difficulty = window.difficulty;
        record.samples.push_back(std::move(sample));
    }
    characterization_telemetry_status(t);
}

// Sends the finished runs together with a message that fits the state. Samples of a run still
// being recorded are not in the snapshot; they appear once finish_characterization_run has moved
// them into the completed list.
void characterization_telemetry_status(const AutoTuner& t) {
    if (!t.telemetry_tx) return;
    const telemetry::TelemetryRecord& record = t.characterization;

    telemetry::CharacterizationTelemetry snapshot;
    // Copies the pointers to the runs, not their samples, so publishing after every window stays
    // cheap however long the runs are.
    snapshot.runs = record.completed;
    // Recording is tested first: with an older run stored and a new one open, the message speaks
    // of the recording while the runs list still shows the older one.
    if (record.recording()) {
        snapshot.message = "Autotuner characterization telemetry recording in progress";
        snapshot.recording = true;
    } else if (!record.completed.empty()) {
        snapshot.message =
            fmt::format("{} completed autotuner characterization run(s) available", record.completed.size());
    } else {
        snapshot.message = "No completed autotuner characterization telemetry runs captured yet";
    }
    snapshot.live_runtime = true;
    snapshot.last_update_s = brovand_common::clock::unix_seconds_now(t.clock);
    (void)t.telemetry_tx->send(std::move(snapshot));
}

}  // namespace tuner
}  // namespace brovand_autotuner
