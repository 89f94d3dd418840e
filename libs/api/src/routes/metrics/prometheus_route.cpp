// GET /metrics: one Prometheus scrape of the live state, computed afresh on
// every request from copies taken one lock at a time.

#include <brovand_api/routes/diagnostics/reports.hpp>

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/history.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/config/config_cache.hpp>
#include <brovand_api/routes/status/supervisor.hpp>
#include <brovand_api/routes/pools/pool_words.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>
#include <brovand_common/wallet_mask.hpp>
#include <brovand_stratum/events.hpp>

#include "routes/diagnostics/off_reactor.hpp"

#include <cmath>

namespace brovand_api::rest {

namespace {

namespace prom = brovand_api_types::prometheus;
using brovand_common::decode::Kind;
using brovand_common::decode::Node;

// Enabled with a non-blank target; absent without the table.
std::optional<bool> integration_up(const Node& root, std::string_view section, std::string_view target_key) {
    const Node* table = table_member(root, section);
    if (table == nullptr || table->kind != Kind::Table) return std::nullopt;
    const Node* enabled = table_member(*table, "enabled");
    const Node* target = table_member(*table, target_key);
    const bool on = enabled != nullptr && enabled->kind == Kind::Bool && enabled->boolean;
    const bool has_target = target != nullptr && target->kind == Kind::String &&
                            !brovand_common::text::trim(target->text).empty();
    return on && has_target;
}

prom::IntegrationState state_of(std::optional<bool> flag) {
    if (!flag) return prom::IntegrationState::NotReported;
    return *flag ? prom::IntegrationState::Up : prom::IntegrationState::Down;
}

std::string mode_label(brovand_api_types::OperatingMode mode) {
    switch (mode) {
        case brovand_api_types::OperatingMode::Home: return "home";
        case brovand_api_types::OperatingMode::Standard: return "standard";
        default: return "hacker";
    }
}

}  // namespace

IntegrationFlags mqtt_enabled_in_config(const Node& table) {
    return IntegrationFlags{integration_up(table, "mqtt", "broker"), integration_up(table, "webhook", "url")};
}

prom::PrometheusSnapshot metrics_snapshot(const AppState& state) {
    // 1-4: one copy per lock.
    const MinerState runtime = *state.runtime_rx.borrow();
    const LivePowerState live = state.live_power ? LivePowerState(*state.live_power->borrow()) : LivePowerState{};
    const HardwareInfo info = current_hardware_info(state);
    std::vector<history::HistorySample> samples;
    if (state.history_rows) samples = collect_history_samples(*state.history_rows);
    // 5. Wall clock in whole seconds.
    const auto wall = brovand_common::clock::wall_now_or_system(state.clock);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
    const std::uint64_t now = ms > 0 ? static_cast<std::uint64_t>(ms) / 1000U : 0;

    prom::PrometheusSnapshot s;
    // 6. Rolling averages.
    s.hashrate_15m_ghs = history::window_average(samples, now, 900);
    s.hashrate_24h_ghs = history::window_average(samples, now, 86'400);
    // 7. Autotuner: the status it publishes as it tunes.
    const auto tuner = published_autotuner_status(state);
    s.autotuner_enabled = tuner.enabled;
    s.autotuner_percent_complete = tuner.percent_complete;
    s.autotuner_active_chips = tuner.active_chips;
    s.autotuner_total_chips = tuner.total_chips;
    if (tuner.silicon_grades) {
        s.silicon_grades = prom::SiliconGrades{tuner.silicon_grades->a, tuner.silicon_grades->b,
                                               tuner.silicon_grades->c, tuner.silicon_grades->d};
    }
    // 8. Thermal supervisor.
    if (auto sup = read_thermal_supervisor_snapshot(state)) {
        s.thermal_supervisor_enabled = sup->enabled;
        s.chip_imbalance_threshold_celsius = static_cast<double>(sup->chip_imbalance_threshold_c);
        if (sup->worst_chip_imbalance_c) s.chip_imbalance_worst_celsius = static_cast<double>(*sup->worst_chip_imbalance_c);
        for (const auto& b : sup->board_states) s.chip_imbalance_flagged = s.chip_imbalance_flagged || b.chip_imbalance_flagged;
    }
    // 9. Integrations, from the configured intent only.
    if (state.config_cache) {
        const IntegrationFlags flags = mqtt_enabled_in_config(load_daemon_config(state.root, *state.config_cache));
        s.mqtt_up = state_of(flags.mqtt);
        s.webhook_up = state_of(flags.webhook);
    }
    // 10. Power.
    const cgminer_luxos::PowerReading power = cgminer_luxos::classify_power_source(live, runtime, info.chip_type);
    s.power_live_available = power.live_power_available;
    s.power_modeled = power.modeled;
    s.power_source = power.source;
    s.power_source_detail = power.source_detail;
    s.power_watts = static_cast<double>(power.watts);
    s.wall_watts = static_cast<double>(power.wall_watts);
    s.efficiency_jth = power.efficiency_jth;
    s.btu_h = power.btu_h;
    // 11. Fans: the aggregate stands in for an empty per-fan list.
    if (runtime.fans.per_fan.empty()) {
        s.fans.push_back(prom::PrometheusFan{0, runtime.fans.rpm, runtime.fans.pwm_percent});
    } else {
        for (const FanEntry& f : runtime.fans.per_fan) s.fans.push_back(prom::PrometheusFan{f.id, f.rpm, f.pwm});
    }
    // 12. Chains.
    for (const ChainState& c : runtime.chains) {
        s.chains.push_back(prom::PrometheusChain{c.id, c.hashrate_ghs, c.errors, c.chips, c.frequency_mhz, c.voltage_mv,
                                                 c.temp_c});
        s.chains.back().nonces = c.nonces;
        s.chains.back().failure = c.reason;
    }
    // 13. Labels.
    s.version = runtime.version;
    s.model = info.chip_type;
    s.model_source = brovand_common::text::trim(info.chip_type).empty() ? "unknown" : "hardware_info.chip_type";
    s.mode = mode_label(runtime.operating_mode);
    s.hashrate_ghs = runtime.hashrate_ghs;
    s.hashrate_5s_ghs = runtime.hashrate_5s_ghs;
    s.shares_accepted = runtime.accepted;
    s.shares_rejected = runtime.rejected;
    // 14. Pool.
    s.pool_connected = pool_status_is_connected(runtime.pool.status);
    s.pool_connecting = pool_status_is_connecting(runtime.pool.status);
    s.pool = brovand_stratum::redact_url(runtime.pool.url);
    s.worker = brovand_common::wallet_mask::mask_middle(runtime.pool.worker);
    s.pool_difficulty = runtime.pool.difficulty;
    s.pool_latency_ms = runtime.pool.latency_ms;
    s.uptime_seconds = runtime.uptime_s;
    s.donation_active = runtime.pool.donating;
    return s;
}

brovand_common::runtime::Task<http::Response> prometheus_metrics(http::Request /*request*/,
                                                                 std::shared_ptr<AppState> state) {
    // The configuration file and the history are read: off the reactor.
    return diag::off_reactor([state = std::move(state)] {
        http::Response r;
        r.status = 200;
        r.headers.set("content-type", "text/plain; version=0.0.4; charset=utf-8");
        r.body = brovand_api_types::prometheus::render(metrics_snapshot(*state));
        return r;
    });
}

}  // namespace brovand_api::rest
