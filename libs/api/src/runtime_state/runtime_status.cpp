#include <brovand_api/runtime_status.hpp>

#include <brovand_autotuner/power_budget.hpp>
#include <brovand_common/text.hpp>

#include <cmath>

namespace brovand_api {

namespace {

constexpr std::string_view MEASURED_NOTE = "Power is sourced from live measured telemetry.";
constexpr std::string_view CALIBRATED_NOTE =
    "Power is modeled from live runtime state with an operator wall-meter calibration.";
constexpr std::string_view MODELED_NOTE =
    "Power is modeled from the live dispatcher estimate; it is not a direct wall-meter measurement.";

bool positive(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

std::string label_honest_default() { return "honest_default"; }
std::string label_config() { return "config"; }

LivePowerProvenance classify_live_power_label(std::string_view label, bool calibrated) {
    using brovand_autotuner::power_budget::PowerProvenance;
    switch (brovand_autotuner::power_budget::classify_power_source(label, calibrated).value_or(PowerProvenance::Modelled)) {
        case PowerProvenance::PsuReported: return {"pmbus_measured", false, MEASURED_NOTE};
        case PowerProvenance::SensorMeasured: return {"adc_measured", false, MEASURED_NOTE};
        case PowerProvenance::CalibratedEstimate: return {"wall_calibrated_estimate", true, CALIBRATED_NOTE};
        case PowerProvenance::Modelled: break;
    }
    return {"live_runtime_model", true, MODELED_NOTE};
}

std::string_view live_power_label(std::string_view source) {
    return brovand_common::text::trim(source).empty() ? std::string_view("live_power_watch") : source;
}

bool live_power_available(const LivePowerState& power) { return positive(power.watts) && positive(power.board_watts); }

LivePowerSummary summarize_live_power(const LivePowerState& power) {
    LivePowerSummary s;
    if (!live_power_available(power)) {
        s.power_source = "live_power_unavailable";
        s.power_note = "Live power has not published positive board and wall watts.";
        s.power_source_detail = "unavailable";
        return s;
    }
    s.power_source_detail = std::string(live_power_label(power.source));
    const LivePowerProvenance provenance = classify_live_power_label(s.power_source_detail, power.calibrated);
    s.power_source = std::string(provenance.kind);
    s.power_modeled = provenance.modeled;
    s.power_note = std::string(provenance.note);
    s.live_power_available = true;
    s.power_calibrated = power.calibrated;
    s.calibration_multiplier = power.calibration_multiplier;
    return s;
}

bool source_is_not_manual(std::string_view source) { return brovand_common::text::trim(source) != "manual"; }

std::string_view power_input_mode(std::string_view source, bool live, bool degraded, bool stale) {
    if (!source_is_not_manual(source)) return "manual_runtime";
    if (live && !degraded && !stale) return "telemetry_live";
    return "telemetry_degraded";
}

void record_boot_milestone(BootMilestones& milestones, std::uint8_t code, std::uint64_t now_unix_ms) {
    std::lock_guard lock(milestones.mutex);
    brovand_api_types::firmware_boot_timeline::mark_stage_once(milestones.entries, code, now_unix_ms);
}

MiningHandoffState MiningHandoffState::initial(bool relay_active) {
    MiningHandoffState s;
    s.relay_active = relay_active;
    if (relay_active) {
        s.scrape_url = "http://127.0.0.1:4028";
        s.mode = HandoffMode::HandoffMining;
    }
    return s;
}

brovand_common::sync::OnceCell<SharedHandoffState>& handoff_state_slot() {
    static brovand_common::sync::OnceCell<SharedHandoffState> slot;
    return slot;
}

void install_handoff_state(brovand_common::sync::OnceCell<SharedHandoffState>& slot, SharedHandoffState handle) {
    if (!handle) return;
    (void)slot.set(std::move(handle));
}

void install_handoff_state(SharedHandoffState handle) { install_handoff_state(handoff_state_slot(), std::move(handle)); }

MiningHandoffState handoff_state(const brovand_common::sync::OnceCell<SharedHandoffState>& slot) {
    const SharedHandoffState* installed = slot.get();
    if (installed == nullptr) return MiningHandoffState::initial(false);
    std::lock_guard lock((*installed)->mutex);
    return (*installed)->state;
}

MiningHandoffState handoff_state() { return handoff_state(handoff_state_slot()); }

}  // namespace brovand_api
