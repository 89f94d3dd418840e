#include <brovand/history.hpp>

#include <brovand_autotuner/power_budget.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>

namespace brovand::history {

namespace fs = brovand_common::fs;
namespace d = brovand_common::decode;
namespace blog = brovand_common::log;

namespace {

constexpr std::string_view TARGET = "brovand::history";

constexpr std::string_view LEGACY_NOTE =
    "Sample predates history power provenance; legacy power_watts is retained for compatibility.";
constexpr std::string_view MEASURED_NOTE = "Power is sourced from live measured telemetry.";
constexpr std::string_view CALIBRATED_NOTE =
    "Power is modeled from live runtime state with an operator wall-meter calibration.";
constexpr std::string_view MODELED_NOTE =
    "Power is modeled from the live dispatcher estimate; it is not a direct wall-meter measurement.";
constexpr std::string_view UNAVAILABLE_NOTE =
    "Live power has not published positive board and wall watts for this history sample.";

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

bool positive(double v) { return std::isfinite(v) && v > 0.0; }

template <class W>
void write_sample(W& w, const HistorySample& s) {
    w.begin_object();
    w.member("timestamp", s.timestamp);
    w.member("hashrate_ghs", s.hashrate_ghs);
    w.member("power_watts", s.power_watts);
    w.member("power_source", s.power_source);
    w.member("power_source_detail", s.power_source_detail);
    w.member("live_power_available", s.live_power_available);
    w.member("power_modeled", s.power_modeled);
    w.member("power_calibrated", s.power_calibrated);
    if (s.power_calibration_multiplier) w.member("power_calibration_multiplier", *s.power_calibration_multiplier);
    w.member("power_note", s.power_note);
    w.member("temp_c", s.temp_c);
    w.member("fan_pwm", s.fan_pwm);
    w.member("fan_rpm", s.fan_rpm);
    w.member("accepted", s.accepted);
    w.member("rejected", s.rejected);
    w.member("pool_status", s.pool_status);
    w.end_object();
}

}  // namespace

HistorySample::HistorySample() : power_note(LEGACY_NOTE) {}

std::string_view legacy_power_note() { return LEGACY_NOTE; }

const d::RecordSpec<HistorySample>& decode_spec(std::type_identity<HistorySample>) {
    using S = HistorySample;
    static const d::RecordSpec<S> spec = d::record<S>(
        "HistorySample", d::UnknownKeys::Skip,
        {d::field<&S::timestamp>("timestamp", d::Need::Required, {"timestamp_s"}),
         d::field<&S::hashrate_ghs>("hashrate_ghs", d::Need::Required),
         d::field<&S::power_watts>("power_watts", d::Need::Required),
         d::field<&S::power_source>("power_source"),
         d::field<&S::power_source_detail>("power_source_detail"),
         d::field<&S::live_power_available>("live_power_available"),
         d::field<&S::power_modeled>("power_modeled"),
         d::field<&S::power_calibrated>("power_calibrated"),
         d::field<&S::power_calibration_multiplier>("power_calibration_multiplier"),
         d::field<&S::power_note>("power_note"),
         d::field<&S::temp_c>("temp_c", d::Need::Required),
         d::field<&S::fan_pwm>("fan_pwm", d::Need::Required),
         d::field<&S::fan_rpm>("fan_rpm", d::Need::Required),
         d::field<&S::accepted>("accepted", d::Need::Required),
         d::field<&S::rejected>("rejected", d::Need::Required),
         d::field<&S::pool_status>("pool_status", d::Need::Required)});
    return spec;
}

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
                     blog::display("error", text.error().message()), blog::display("path", path));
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
    if (auto written = fs::atomic_write(root, path, out); !written) return written;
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
    if (!positive(power.board_watts) || !positive(power.watts)) {
        s.power_source = "unavailable";
        s.power_source_detail = "live_power_unavailable";
        s.live_power_available = false;
        s.power_modeled = false;
        s.power_calibrated = false;
        s.power_watts = 0.0;
        s.power_note = UNAVAILABLE_NOTE;
    } else {
        s.power_source = brovand_common::text::trim(power.source).empty() ? "live_power_watch" : power.source;
        using brovand_autotuner::power_budget::PowerProvenance;
        const auto cls = brovand_autotuner::power_budget::classify_power_source(s.power_source, power.calibrated);
        switch (cls.value_or(PowerProvenance::Modelled)) {
            case PowerProvenance::PsuReported:
                s.power_source_detail = "pmbus_measured";
                s.power_modeled = false;
                s.power_note = MEASURED_NOTE;
                break;
            case PowerProvenance::SensorMeasured:
                s.power_source_detail = "adc_measured";
                s.power_modeled = false;
                s.power_note = MEASURED_NOTE;
                break;
            case PowerProvenance::CalibratedEstimate:
                s.power_source_detail = "wall_calibrated_estimate";
                s.power_modeled = true;
                s.power_note = CALIBRATED_NOTE;
                break;
            case PowerProvenance::Modelled:
                s.power_source_detail = "live_runtime_model";
                s.power_modeled = true;
                s.power_note = MODELED_NOTE;
                break;
        }
        s.live_power_available = true;
        s.power_calibrated = power.calibrated;
        s.power_calibration_multiplier = power.calibration_multiplier;
        s.power_watts = power.watts;
    }
    s.hashrate_ghs = state.hashrate_ghs;
    s.accepted = state.accepted;
    s.rejected = state.rejected;
    s.fan_rpm = state.fans.rpm;
    s.fan_pwm = state.fans.pwm_percent;
    s.pool_status = state.pool.status;
    return s;
}

std::string samples_to_file_text(const std::vector<HistorySample>& samples) {
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_array();
    for (const HistorySample& s : samples) write_sample(w, s);
    w.end_array();
    return out;
}

namespace {

// Builds a generic object through the same member list as the file.
struct JsonObjectWriter {
    nlohmann::json obj = nlohmann::json::object();
    void begin_object() {}
    void end_object() {}
    template <class T>
    void member(std::string_view k, const T& v) {
        if constexpr (std::is_floating_point_v<T>) {
            obj[std::string(k)] = std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
        } else {
            obj[std::string(k)] = v;
        }
    }
};

}  // namespace

std::vector<nlohmann::json> samples_to_json(const std::vector<HistorySample>& samples) {
    std::vector<nlohmann::json> rows;
    rows.reserve(samples.size());
    for (const HistorySample& s : samples) {
        JsonObjectWriter w;
        write_sample(w, s);
        rows.push_back(std::move(w.obj));
    }
    return rows;
}

}  // namespace brovand::history
