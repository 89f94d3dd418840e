#include <brovand/history/history.hpp>

#include <brovand_api/runtime_status.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/log.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>

namespace brovand::history {

namespace fs = brovand_common::fs;
namespace blog = brovand_common::log;

namespace {

constexpr std::string_view TARGET = "brovand::history";

constexpr std::string_view UNAVAILABLE_NOTE =
    "Live power has not published positive board and wall watts for this history sample.";

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

std::string history_path(const fs::Root& root) {
    if (fs::exists(root, "/data")) return "/data/brova/history.json";
    return "/tmp/brova/history.json";
}

HistoryStore::HistoryStore() = default;

std::shared_ptr<HistoryStore> HistoryStore::load(const fs::Root& root, const std::string& path) {
    auto store = std::make_shared<HistoryStore>();
    if (!fs::metadata(root, path)) return store;
    auto text = fs::read_to_string(root, path);
    if (!text) {
        BROVAND_WARN(TARGET, "Failed to read history file — starting fresh",
                     blog::display("error", text.error().display_chain()), blog::display("path", path));
        return store;
    }
    auto samples = brovand_common::json::from_str<std::vector<HistorySample>>(*text);
    if (!samples) {
        BROVAND_WARN(TARGET, "Failed to parse history file — starting fresh",
                     blog::display("error", samples.error().message), blog::display("path", path));
        return store;
    }
    const std::size_t skip = samples->size() > HISTORY_CAPACITY ? samples->size() - HISTORY_CAPACITY : 0;
    for (std::size_t i = skip; i < samples->size(); ++i) store->push(std::move((*samples)[i]));
    BROVAND_INFO(TARGET, "History loaded from disk", blog::field("samples", store->snapshot().size()),
                 blog::display("path", path));
    return store;
}

void HistoryStore::push(HistorySample sample) {
    sample.hashrate_ghs = finite_or_zero(sample.hashrate_ghs);
    sample.power_watts = finite_or_zero(sample.power_watts);
    if (!std::isfinite(sample.temp_c)) sample.temp_c = 0.0F;
    std::lock_guard lock(m_mutex);
    if (m_samples.size() >= HISTORY_CAPACITY) m_samples.pop_front();
    m_samples.push_back(std::move(sample));
}

std::vector<HistorySample> HistoryStore::snapshot() const {
    std::lock_guard lock(m_mutex);
    return {m_samples.begin(), m_samples.end()};
}

brovand_common::Status HistoryStore::save(const fs::Root& root, const std::string& path) const {
    const std::vector<HistorySample> samples = snapshot();
    const std::string out = samples_to_file_text(samples);
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty()) {
        if (auto made = fs::create_dir_all(root, dir); !made) return made;
    }
    // A kill before the rename leaves the temporary: it is nobody else's to read.
    fs::AtomicWriteOptions options;
    options.mode = 0600;
    options.exact_mode = true;
    if (auto written = fs::atomic_write(root, path, out, options); !written) return written;
    BROVAND_INFO(TARGET, "History saved to disk", blog::field("samples", samples.size()), blog::display("path", path));
    return {};
}

HistorySample power_provenance(std::uint64_t timestamp, const brovand_api::MinerState& state,
                               const brovand::daemon::PowerReading& power) {
    HistorySample s;
    s.timestamp = timestamp;
    float temp = 0.0F;
    bool first = true;
    for (const auto& chain : state.chains) {
        // A NaN on either side loses to the other value; absent readings do
        // not take part.
        if (!chain.temp_c) continue;
        temp = first ? *chain.temp_c : std::fmax(temp, *chain.temp_c);
        first = false;
    }
    s.temp_c = temp;
    // The live power summary's words, with the sample's own names: the
    // source is the reading's label and the detail its class.
    const brovand_api::LivePowerSummary summary = brovand_api::summarize_live_power(power);
    s.power_source = summary.power_source_detail;
    s.power_source_detail = summary.power_source;
    s.live_power_available = summary.live_power_available;
    s.power_modeled = summary.power_modeled;
    s.power_calibrated = summary.power_calibrated;
    s.power_calibration_multiplier = summary.calibration_multiplier;
    s.power_note = summary.live_power_available ? summary.power_note : std::string(UNAVAILABLE_NOTE);
    s.power_watts = summary.live_power_available ? power.watts : 0.0;
    s.hashrate_ghs = state.hashrate_ghs;
    s.accepted = state.accepted;
    s.rejected = state.rejected;
    s.fan_rpm = state.fans.rpm;
    s.fan_pwm = state.fans.pwm_percent;
    s.pool_status = state.pool.status;
    return s;
}

}  // namespace brovand::history
