#include <brovand_api/cgminer_luxos/commands.hpp>

#include <brovand_api/cgminer/commands.hpp>
#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/cgminer_luxos/rest_reuse.hpp>
#include <brovand_api/state.hpp>

#include <nlohmann/json.hpp>

#include <cmath>

namespace brovand_api::cgminer_luxos {

namespace {

constexpr std::size_t EVENTS_LIMIT = 32;
constexpr std::size_t AUDIT_LIMIT = 64;

nlohmann::json real(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

template <class T>
nlohmann::json optional_value(const std::optional<T>& v) {
    if (!v) return nullptr;
    if constexpr (std::is_floating_point_v<T>) return real(*v);
    return *v;
}

nlohmann::json reply_of(const AppState& state, const char* section, nlohmann::json entries, std::uint16_t code,
                        const char* msg) {
    nlohmann::json sections = nlohmann::json::object();
    sections[section] = std::move(entries);
    return luxos_reply(sections, status_success_with_description(state, code, msg));
}

nlohmann::json event_entry(const share_history::ShareHistoryEntry& e) {
    return {
        {"difficulty", optional_value(e.difficulty)},
        {"errorCode", optional_value(e.error_code)},
        {"errorMsg", optional_value(e.error_msg)},
        {"extranonce2", optional_value(e.extranonce2)},
        {"jobId", e.job_id},
        {"nonce", optional_value(e.nonce)},
        {"ntime", optional_value(e.ntime)},
        {"protocolMetaPresent", e.protocol_meta_present},
        {"result", e.result},
        {"targetDifficulty", optional_value(e.target_difficulty)},
        {"timestampMs", e.timestamp_ms},
        {"version", optional_value(e.version)},
        {"versionBits", optional_value(e.version_bits)},
        {"workerName", optional_value(e.worker_name)},
    };
}

// The record with its event's members beside "actor", "schema_version" and
// "timestamp_ms", and the event's tag as "event".
nlohmann::json flat_audit_record(const brovand_api_types::audit_log::AuditRecord& record) {
    nlohmann::json parsed = nlohmann::json::parse(brovand_api_types::audit_log::to_json(record), nullptr, false);
    if (!parsed.is_object()) return nlohmann::json::object();
    auto event = parsed.find("event");
    if (event == parsed.end() || !event->is_object()) return parsed;
    nlohmann::json members = std::move(*event);
    parsed.erase("event");
    for (auto& [key, value] : members.items()) parsed[key] = std::move(value);
    return parsed;
}

}  // namespace

nlohmann::json metrics_reply(const AppState& state) {
    const MinerState ms = *state.runtime_rx.borrow();
    const LivePowerState live = state.live_power ? LivePowerState(*state.live_power->borrow()) : LivePowerState{};
    const auto info = cgminer::hardware_info_or_unknown(state);
    const PowerReading power = classify_power_source(live, ms, info.chip_type);

    double temperature = 0.0;
    for (const ChainState& chain : ms.chains) {
        if (chain.temp_c && static_cast<double>(*chain.temp_c) > temperature) temperature = *chain.temp_c;
    }
    nlohmann::json entry = {
        {"Accepted", ms.accepted},
        {"Elapsed", ms.uptime_s},
        {"MHS 5s", real(ms.hashrate_5s_ghs * 1000.0)},
        {"MHS av", real(ms.hashrate_ghs * 1000.0)},
        {"Power", power.live_power_available ? power.watts : 0},
        {"Power Calibrated", power.calibrated},
        {"Power Calibration Multiplier", optional_value(power.calibration_multiplier)},
        {"Power Live Available", power.live_power_available},
        {"Power Modeled", power.modeled},
        {"Power Note", power.live_power_available
                           ? power.note
                           : std::string("Live power has not published a positive reading; LuxOS-compatible Power "
                                         "fields are suppressed to 0 instead of using static fallback power.")},
        {"Power Source", power.source},
        {"Power Source Detail", power.source_detail},
        {"Rejected", ms.rejected},
        {"Temperature", real(temperature)},
        {"Wall Power", power.live_power_available ? power.wall_watts : 0},
    };
    return reply_of(state, "METRICS", nlohmann::json::array({std::move(entry)}), 70, "Metrics");
}

nlohmann::json events_reply(const AppState& state) {
    const std::vector<share_history::ShareHistoryEntry> history = state.recent_share_history->snapshot();
    nlohmann::json events = nlohmann::json::array();
    for (auto it = history.rbegin(); it != history.rend() && events.size() < EVENTS_LIMIT; ++it) {
        events.push_back(event_entry(*it));
    }
    return reply_of(state, "EVENTS", std::move(events), 22, "Events");
}

nlohmann::json limits_reply(const AppState& state) {
    nlohmann::json entry = {
        {"_BROVAFieldSources",
         {{"fan_pwm.default", "home-mode fan cap (PWM 30)"},
          {"voltage_mv.max", "config::validate am2 chip-rail ceiling (14500 mV)"}}},
        {"fan_pwm", {{"default", 30}, {"max", 100}, {"min", 0}}},
        {"frequency_mhz", {{"default", 500}, {"max", 900}, {"min", 100}}},
        {"voltage_mv", {{"default", 13700}, {"max", 14500}, {"min", 5000}}},
    };
    return reply_of(state, "LIMITS", nlohmann::json::array({std::move(entry)}), 33, "Limits");
}

nlohmann::json systemaudit_reply(const AppState& state) {
    std::vector<brovand_api_types::audit_log::AuditRecord> records;
    if (state.audit_ring) {
        std::lock_guard lock(state.audit_ring->mutex);
        records = state.audit_ring->ring.tail(AUDIT_LIMIT);
    }
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& record : records) {
        entries.push_back(flat_audit_record(record));
    }
    return reply_of(state, "SYSTEMAUDIT", std::move(entries), 22, "System audit");
}

nlohmann::json healthchip_reply(const AppState& state) {
    const MinerState ms = *state.runtime_rx.borrow();
    nlohmann::json entries = nlohmann::json::array();
    for (const ChainState& chain : ms.chains) {
        entries.push_back({
            {"Chips", chain.chips},
            {"Frequency", chain.frequency_mhz},
            {"HardwareErrors", chain.errors},
            {"ID", chain.id},
            {"Status", chain.status},
            {"Temperature", chain.temp_c ? real(*chain.temp_c) : nlohmann::json(nullptr)},
            {"Voltage", static_cast<double>(chain.voltage_mv) / 1000.0},
        });
    }
    return reply_of(state, "HEALTHCHIP", std::move(entries), 9, "Chip health");
}

}  // namespace brovand_api::cgminer_luxos
