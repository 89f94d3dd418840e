#include <brovand_api/routes/history/stats.hpp>

#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/config/config_cache.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_api/routes/status/power_summary.hpp>
#include <brovand_api/routes/status/status.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_stratum/events.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace brovand_api::rest {

namespace {

using brovand_common::json::Writer;

constexpr std::string_view SCOPE_TEXT =
    "Accepted/rejected shares are tracked at miner pool-session scope; this firmware does not attribute shares to "
    "individual chains.";
constexpr std::string_view HEAT_REUSE_NOTE =
    "Heat-reuse credit values the resistive electric heating this miner displaces. Set "
    "[home].heating_offset_fraction (0..1) to the share of heat that offsets heating you'd otherwise pay for. "
    "Defaults to 0 (no credit).";
constexpr std::string_view NOT_TRACKED = "not_tracked_per_chain";

std::uint64_t unix_seconds(brovand_common::clock::SystemTime t) {
    const auto since = t.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string two_decimals(double v) { return fmt::format("{:.2f}", v); }

void write_chain(Writer& w, const ChainState& c) {
    w.begin_object()
        .member("accepted", 0)
        .member("accepted_source", NOT_TRACKED)
        .member("chips", c.chips)
        .member("errors", c.errors)
        .member("frequency_mhz", c.frequency_mhz)
        .member("frequency_source", chain_frequency_source(c))
        .member("hashrate_ghs", c.hashrate_ghs)
        .member("hashrate_ths", c.hashrate_ghs / 1000.0)
        .member("hw_errors", c.errors)
        .member("id", c.id)
        .member("rejected", 0)
        .member("rejected_source", NOT_TRACKED);
    w.key("share_accounting")
        .begin_object()
        .member("reason", SCOPE_TEXT)
        .member("scope", "miner_pool_session")
        .member("source", NOT_TRACKED)
        .member("tracked", false)
        .end_object();
    w.member("status", c.status)
        .member("temp_c", chain_temp_c(c))
        .member("temp_source", c.temp_source)
        .member("voltage_mv", c.voltage_mv)
        .member("voltage_v", c.voltage_mv / 1000.0)
        .end_object();
}

void write_pool(Writer& w, const StatsInputs& in) { write_pool_block(w, in.miner, in.now_unix_s, PoolBlock::Stats); }

void write_profitability(Writer& w, const StatsInputs& in) {
    const cgminer_luxos::PowerReading& power = in.power;
    // Cost is only ever worked out from a live wall reading: a static model
    // would show a bill for power nobody measured.
    std::uint32_t cost_watts = 0;
    bool modeled = false;
    std::string_view note =
        "Live power has not published a positive wall reading; cost and circuit estimates are suppressed instead of "
        "using static fallback power.";
    if (power.live_power_available) {
        cost_watts = power.wall_watts;
        modeled = power.modeled;
        note = modeled ? "Cost and circuit estimates are computed from live modeled wall power, not a direct "
                         "wall-meter measurement."
                       : "Cost and circuit estimates are computed from live measured wall power.";
    }
    const double rate = std::max(in.rate.electricity_rate, 0.0);
    const double fraction = std::clamp(in.heating_offset_fraction, 0.0, 1.0);
    const double kwh_per_day = static_cast<double>(cost_watts) * 24.0 / 1000.0;
    const double daily = rate * kwh_per_day;
    const double credit = rate * ((fraction * static_cast<double>(cost_watts) * 24.0) / 1000.0);
    const double net = std::max(daily - credit, 0.0);

    w.key("profitability_summary")
        .begin_object()
        .member("currency", in.rate.currency)
        .member("daily_electricity_cost_note", note)
        .member("daily_electricity_cost_power_live_available", power.live_power_available)
        .member("daily_electricity_cost_power_modeled", modeled)
        .member("daily_electricity_cost_power_source_detail", power.source_detail)
        .member("daily_electricity_cost_power_watts", cost_watts)
        .member("daily_electricity_cost_usd", two_decimals(daily))
        .member("electricity_rate_calibrated", in.rate.electricity_rate_calibrated)
        .member("electricity_rate_kwh", in.rate.electricity_rate)
        .member("heat_reuse_credit_usd_per_day", two_decimals(credit))
        .member("heat_reuse_note", HEAT_REUSE_NOTE)
        .member("heating_offset_fraction", in.heating_offset_fraction)
        .member("net_daily_cost_after_heat_credit_usd", two_decimals(net));
    w.key("network_difficulty");
    if (!in.network) {
        w.null();
    } else {
        const NetworkStatsSnapshot& n = *in.network;
        w.begin_object();
        w.key("difficulty");
        if (n.difficulty > 0.0 && std::isfinite(n.difficulty)) {
            w.value(n.difficulty);
        } else {
            w.null();
        }
        w.member("difficulty_change_percent", n.difficulty_change_percent)
            .member("fetched_at_ms", n.fetched_at_ms)
            .member("network_hashrate_ehs", n.network_hashrate_ehs)
            .member("source", n.source)
            .end_object();
    }
    w.end_object();
}

}  // namespace

std::optional<NetworkStatsSnapshot> network_stats_snapshot() { return std::nullopt; }

StatsInputs take_stats_inputs(const AppState& state) {
    StatsInputs in;
    in.mode = state.operating_mode ? state.operating_mode->get() : brovand_api_types::OperatingMode::Standard;
    in.miner = *state.runtime_rx.borrow();
    if (state.live_power) in.live = *state.live_power->borrow();
    std::string chip_type;
    if (state.hardware_info) {
        if (auto info = state.hardware_info->get()) chip_type = std::move(info->chip_type);
    }
    in.power = cgminer_luxos::classify_power_source(in.live, in.miner, chip_type);

    const brovand_common::clock::RealClock system_clock;
    const brovand_common::clock::Clock& clock =
        state.clock ? *state.clock : static_cast<const brovand_common::clock::Clock&>(system_clock);
    in.now_unix_s = unix_seconds(clock.wall_now());
    const TomlValue table = state.config_cache ? load_daemon_config(state.root, *state.config_cache) : toml_table();
    const WallPowerReading wall{in.power.wall_watts, in.power.live_power_available, in.power.source_detail};
    in.targeting = evaluate_power_target(&table, in.mode, static_cast<std::int64_t>(in.now_unix_s), wall);
    in.rate = read_electricity_rate(table);
    if (const TomlValue* home = table_get(table, "home"); home != nullptr) {
        const TomlValue* f = table_get(*home, "heating_offset_fraction");
        if (f != nullptr && f->kind == TomlKind::Float) in.heating_offset_fraction = f->number;
    }
    in.network = network_stats_snapshot();
    return in;
}

std::string stats_answer(const StatsInputs& in) {
    const MinerState& m = in.miner;
    std::string out;
    out.reserve(4096);
    Writer w(out);
    w.begin_object().member("accepted", m.accepted);
    w.key("chains").begin_array();
    for (const ChainState& c : m.chains) write_chain(w, c);
    w.end_array();
    w.key("fans").begin_object().member("pwm", m.fans.pwm_percent).member("rpm", m.fans.rpm).end_object();
    w.member("hashrate_ghs", m.hashrate_ghs).member("hashrate_ths", m.hashrate_ghs / 1000.0);
    write_pool(w, in);
    w.key("power");
    brovand_common::json::write(
        w, live_power_summary(in.power, in.live.per_chain_watts, in.live.runtime_limits, m.watt_cap, in.targeting));
    write_profitability(w, in);
    w.member("rejected", m.rejected);
    w.key("share_accounting")
        .begin_object()
        .member("per_chain_source", NOT_TRACKED)
        .member("per_chain_tracked", false)
        .member("reason", SCOPE_TEXT)
        .member("totals_scope", "miner_pool_session")
        .member("totals_source", "miner_state.accepted_rejected")
        .member("totals_tracked", true)
        .end_object();
    w.key("share_efficiency");
    serialize_share_efficiency(w, m.pool.share_efficiency);
    w.member("tuning_status", "unavailable").member("uptime_s", m.uptime_s).end_object();
    return out;
}

std::string get_stats(const AppState& state) { return stats_answer(take_stats_inputs(state)); }

}  // namespace brovand_api::rest
