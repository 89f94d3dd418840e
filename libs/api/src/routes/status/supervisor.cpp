#include <brovand_api/routes/status/supervisor.hpp>

#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>

#include <string_view>

namespace brovand_api::rest {

namespace {

struct HolderState {
    bool installed = false;
    bool enabled = false;
    bool holds_snapshot = false;

    [[nodiscard]] std::string_view commissioning_state() const {
        if (!installed) return "unsupported";
        if (!enabled) return "disabled";
        return holds_snapshot ? "running" : "pending_tick";
    }
};

HolderState holder_state(const AppState& state) {
    HolderState h;
    if (!state.supervisor_slot) return h;
    const auto receiver = state.supervisor_slot->receiver();
    if (!receiver) return h;
    h.installed = true;
    h.enabled = state.supervisor_slot->enabled();
    h.holds_snapshot = receiver->borrow()->has_value();
    return h;
}

std::string_view note_of(std::string_view commissioning) {
    if (commissioning == "unsupported") return "thermal supervisor runtime channel is not installed on this daemon path";
    if (commissioning == "pending_tick") {
        return "thermal supervisor configured/enabled but no live tick has produced a snapshot yet";
    }
    if (commissioning == "disabled") return "thermal supervisor runtime present but disabled by configuration";
    return "thermal supervisor snapshot unavailable";
}

http::Response get_thermal_supervisor(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    return http::Response::json(200, thermal_supervisor_view(*state));
}

}  // namespace

std::optional<brovand_thermal::SupervisorSnapshot> read_thermal_supervisor_snapshot(const AppState& state) {
    if (!state.supervisor_slot) return std::nullopt;
    const auto receiver = state.supervisor_slot->receiver();
    if (!receiver) return std::nullopt;
    return *receiver->borrow();
}

std::string thermal_supervisor_view(const AppState& state) {
    // The snapshot first, then the holder state: the thermal loop may publish
    // in between, so the flags come from the second read.
    const std::optional<brovand_thermal::SupervisorSnapshot> snapshot = read_thermal_supervisor_snapshot(state);
    const HolderState holder = holder_state(state);
    const std::string_view commissioning = holder.commissioning_state();
    const bool configured_enabled = holder.installed && holder.enabled;
    const bool snapshot_available = holder.installed && holder.holds_snapshot;

    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    if (snapshot) {
        w.key("board_states").begin_array();
        for (const brovand_thermal::BoardSnapshot& b : snapshot->board_states) {
            w.begin_object()
                .member("chain_id", b.chain_id)
                .member("chip_imbalance_c", b.chip_imbalance_c)
                .member("chip_imbalance_flagged", b.chip_imbalance_flagged)
                .member("dropped_chip_sensors", b.dropped_chip_sensors)
                .member("dropped_pcb_sensors", b.dropped_pcb_sensors)
                .member("recovery_attempts", b.recovery_attempts)
                .end_object();
        }
        w.end_array();
        w.member("chip_imbalance_threshold_c", snapshot->chip_imbalance_threshold_c)
            .member("commissioning_state", commissioning)
            .member("configured_enabled", configured_enabled)
            .member("enabled", snapshot->enabled)
            .member("fan_max_pwm", snapshot->fan_max_pwm)
            .member("hydro_configured", snapshot->hydro_configured)
            .member("runtime_present", holder.installed)
            .member("secs_since_last_step", snapshot->secs_since_last_step)
            .member("snapshot_available", snapshot_available)
            .member("uptime_secs", snapshot->uptime_secs)
            .member("worst_chip_imbalance_c", snapshot->worst_chip_imbalance_c);
    } else {
        w.key("board_states").begin_array().end_array();
        w.member("commissioning_state", commissioning)
            .member("configured_enabled", configured_enabled)
            .member("enabled", configured_enabled && snapshot_available);
        w.key("fan_max_pwm").null();
        w.member("note", note_of(commissioning))
            .member("runtime_present", holder.installed)
            .member("secs_since_last_step", 0)
            .member("snapshot_available", snapshot_available)
            .member("uptime_secs", 0);
    }
    w.end_object();
    return out;
}

http::RouteList supervisor_routes() {
    return {http::Binding{
        .method = http::Method::Get, .path = "/api/thermal/supervisor",
        .handler = http::at_once(get_thermal_supervisor)}};
}

}  // namespace brovand_api::rest
