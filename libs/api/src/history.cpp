/*
 * Converts history samples to and from JSON and averages the hashrate over a recent window. File
 * text and generic rows go through one member list, write_sample, so both carry the same keys. On
 * the way in, the recorder's rows are copied under their mutex, and the copies are then adjusted
 * and decoded without it. Rows may name their time "timestamp" or "timestamp_s", and both
 * spellings are accepted.
 */
#include <brovand_api/history.hpp>

#include <brovand_common/json.hpp>
#include <brovand_common/json_reader.hpp>

#include <cmath>

namespace brovand_api::history {

namespace d = brovand_common::decode;

namespace {

constexpr std::string_view LEGACY_NOTE =
    "Sample predates history power provenance; legacy power_watts is retained for compatibility.";

// W needs begin_object, member and end_object. A member added here also needs a field in
// decode_spec, which skips unknown keys and would silently lose it on reading.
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
    // An absent multiplier leaves the key out instead of writing null.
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

// A new sample carries the legacy note until something sets another.
HistorySample::HistorySample() : power_note(LEGACY_NOTE) {}

std::string_view legacy_power_note() { return LEGACY_NOTE; }

const d::RecordSpec<HistorySample>& decode_spec(std::type_identity<HistorySample>) {
    using S = HistorySample;
    // Built once, on the first call, and kept for the life of the program, so the returned
    // reference stays valid.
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

std::optional<double> window_average(const std::vector<HistorySample>& samples, std::uint64_t now_s,
                                     std::uint64_t window_s) {
    // Unsigned subtraction would wrap when the window is longer than the clock value: now 100 with
    // window 300 gives cutoff 0.
    const std::uint64_t cutoff = now_s >= window_s ? now_s - window_s : 0;
    double sum = 0.0;
    std::size_t count = 0;
    for (const HistorySample& s : samples) {
        // Both ends count. With now 1000 and window 300, samples at 700 and 1000 are in, 699 and
        // 1001 are out.
        if (s.timestamp < cutoff || s.timestamp > now_s) continue;
        // One NaN or infinity would spoil the whole sum. Zero is a valid reading and lowers the
        // average: 0 and 10 give 5.
        if (!std::isfinite(s.hashrate_ghs) || s.hashrate_ghs < 0.0) continue;
        sum += s.hashrate_ghs;
        ++count;
    }
    // No usable sample gives no value, which callers can tell from a true average of 0.
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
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
    // Already an object, so begin_object and end_object have nothing to do. One writer serves one
    // row, whose object is moved out afterwards.
    nlohmann::json obj = nlohmann::json::object();
    void begin_object() {}
    void end_object() {}
    template <class T>
    void member(std::string_view k, const T& v) {
        if constexpr (std::is_floating_point_v<T>) {
            // JSON has no NaN or infinity, so such a value becomes null in the object itself,
            // before any dump.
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

}  // namespace brovand_api::history

namespace brovand_api::rest {

// Works on a copy, so the shared rows keep their form and the lock is held just for the copying.
std::vector<nlohmann::json> load_history_samples(history::HistoryRows& rows) {
    std::vector<nlohmann::json> copy;
    {
        std::lock_guard lock(rows.mutex);
        copy = rows.rows;
    }
    for (nlohmann::json& row : copy) {
        // Rows that are not objects pass through unchanged, and an existing "timestamp" wins. A
        // row with only "timestamp_s": 5 gains "timestamp": 5 and keeps both.
        if (!row.is_object() || row.contains("timestamp")) continue;
        const auto ts = row.find("timestamp_s");
        if (ts != row.end()) row["timestamp"] = *ts;
    }
    return copy;
}

// Rows that fail to decode, such as one without "temp_c", are dropped silently, so the result can
// be shorter than the input.
std::vector<history::SnapshotHistorySample> collect_history_samples(history::HistoryRows& rows) {
    std::vector<history::SnapshotHistorySample> samples;
    for (nlohmann::json& row : load_history_samples(rows)) {
        // The "timestamp" that load_history_samples copied from
        // "timestamp_s" is the same value under the recorder's own key.
        if (row.is_object() && row.contains("timestamp_s")) row.erase("timestamp");
        // The row goes back to text because the typed decoder reads text.
        auto sample = brovand_common::json::from_str<history::HistorySample>(brovand_common::json::to_string(row));
        if (sample) samples.push_back(std::move(*sample));
    }
    return samples;
}

}  // namespace brovand_api::rest
