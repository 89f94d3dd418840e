#include <brovand_api/routes/status/power_summary.hpp>

#include <brovand_api/nullable_json.hpp>

#include <nlohmann/json.hpp>

#include <cmath>

namespace brovand_api::rest {

namespace {

using nlohmann::json;
using brovand_api::nullable_json::finite_or_null;
using brovand_api::nullable_json::optional_or_null;

}  // namespace

json f64_slice_to_json_array(std::span<const double> values) {
    json out = json::array();
    for (double v : values) out.push_back(finite_or_null(v));
    return out;
}

json serialize_frequency_ceiling(std::span<const FrequencyCeilingEntry> entries) {
    json out = json::array();
    for (const FrequencyCeilingEntry& e : entries) {
        json o = json::object();
        o["active_sources"] = e.active_sources;
        o["chain_id"] = e.chain_id;
        o["dominant_source"] = optional_or_null(e.dominant_source);
        o["effective_ceiling_mhz"] = optional_or_null(e.effective_ceiling_mhz);
        out.push_back(std::move(o));
    }
    return out;
}

json serialize_power_cap_summary(const PowerCapState& cap) {
    json o = json::object();
    o["cap_watts"] = cap.cap_watts;
    o["headroom_watts"] = finite_or_null(cap.headroom_watts);
    o["overage_watts"] = finite_or_null(cap.overage_watts);
    o["throttling"] = cap.throttling;
    o["utilization_pct"] = finite_or_null(cap.utilization_pct);
    return o;
}

json serialize_power_target_summary(const PowerTargetSummary& s) {
    json o = json::object();
    o["active"] = s.active;
    o["comparison"] = optional_or_null(s.comparison);
    o["current_wall_watts"] = s.current_wall_watts;
    o["current_wall_watts_measured"] = s.current_wall_watts_measured;
    o["current_wall_watts_source_detail"] = optional_or_null(s.current_wall_watts_source_detail);
    o["delta_watts"] = optional_or_null(s.delta_watts);
    o["mode"] = optional_or_null(s.mode);
    o["preset"] = optional_or_null(s.preset);
    o["schedule_label"] = optional_or_null(s.schedule_label);
    o["source"] = optional_or_null(s.source);
    o["target_watts"] = optional_or_null(s.target_watts);
    return o;
}

json live_power_summary(const cgminer_luxos::PowerReading& reading, std::span<const double> per_chain_watts,
                        std::span<const FrequencyCeilingEntry> ceilings, const std::optional<PowerCapState>& watt_cap,
                        PowerTargetSummary targeting) {
    json o = json::object();
    o["btu_h"] = finite_or_null(reading.btu_h);
    o["calibrated"] = reading.calibrated;
    o["calibration_multiplier"] =
        reading.calibration_multiplier ? finite_or_null(*reading.calibration_multiplier) : json(nullptr);
    o["efficiency_jth"] = finite_or_null(reading.efficiency_jth);
    o["live_power_available"] = reading.live_power_available;
    o["modeled"] = reading.modeled;
    o["note"] = reading.note;
    o["per_chain_watts"] = f64_slice_to_json_array(per_chain_watts);
    o["runtime_limits"] = serialize_frequency_ceiling(ceilings);
    o["source"] = reading.source;
    o["source_detail"] = reading.source_detail;
    o["targeting"] = serialize_power_target_summary(targeting);
    o["wall_watts"] = reading.wall_watts;
    o["watt_cap"] = watt_cap ? serialize_power_cap_summary(*watt_cap) : json(nullptr);
    o["watts"] = reading.watts;
    return o;
}

CalibratedPowerProjection project_calibrated_power(const cgminer_luxos::PowerReading& reading, double multiplier) {
    CalibratedPowerProjection p;
    if (reading.live_power_available) {
        p.projected_wall_watts = multiplier * reading.wall_watts;
        p.projected_unit_watts = multiplier * reading.watts;
        p.reported_wall_watts = reading.wall_watts;
        p.reported_unit_watts = reading.watts;
        p.calibration_multiplier = multiplier;
        p.calibrated = true;
    } else {
        p.calibration_multiplier = reading.calibration_multiplier;
        p.calibrated = reading.calibrated;
    }
    p.source = reading.source;
    p.source_detail = reading.source_detail;
    p.note = reading.note;
    p.live_power_available = reading.live_power_available;
    p.modeled = reading.modeled;
    return p;
}

}  // namespace brovand_api::rest
