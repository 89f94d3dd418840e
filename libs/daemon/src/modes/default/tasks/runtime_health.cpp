#include <brovand/modes/default/tasks/runtime_health.hpp>

#include "runtime/unix_time.hpp"

#include <brovand/history/history.hpp>
#include <brovand_api/miner_state_json.hpp>
#include <brovand_api/runtime_status.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/wallet_mask.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_stratum/events.hpp>


#include <algorithm>
#include <cmath>

namespace brovand::daemon {

namespace {

constexpr std::string_view TARGET = "brovand::daemon";
namespace blog = brovand_common::log;

// BTU per hour in one watt.
constexpr double BTU_H_PER_WATT = 3.412141633;

bool positive(double v) { return std::isfinite(v) && v > 0.0; }

std::string lowered(std::string_view text) {
    return brovand_common::ascii_case::to_lower(brovand_common::text::trim(text));
}

bool since_at_least(std::uint64_t now, std::optional<std::uint64_t> then, std::uint64_t gap) {
    return !then || now < *then || now - *then >= gap;
}

// The pool as the live stream shows it: URLs in display form, the donation
// worker masked and the last share as an age in seconds (0 for none).
brovand_api::PoolView stats_pool_view(const brovand_api::PoolState& pool, std::uint64_t now_unix_s) {
    brovand_api::PoolView view = brovand_api::pool_view(pool);
    view.url = brovand_stratum::redact_url(pool.url);
    view.donation_active_url = brovand_stratum::redact_url(pool.donation_active_url);
    view.donation_active_worker = brovand_common::wallet_mask::mask_middle(pool.donation_active_worker);
    view.last_share_s = pool.last_share_s != 0 && now_unix_s > pool.last_share_s ? now_unix_s - pool.last_share_s : 0;
    return view;
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

double expected_hashrate_ghs(const brovand_asic::drivers::ChipSpec* spec,
                             const std::vector<brovand_api::ChainState>& chains) {
    if (spec == nullptr) return 0.0;
    double chips = 0.0;
    for (const auto& c : chains) chips += c.chips;
    if (chips == 0.0) chips = static_cast<double>(spec->chips_per_chain) * static_cast<double>(spec->chain_count);
    return spec->ghs_per_mhz * static_cast<double>(spec->default_freq) * chips;
}

double hashrate_floor_ghs(const config::MiningConfig& mining, double expected) {
    const double pct = mining.degraded_hashrate_alert_pct;
    if (pct > 0.0 && std::isfinite(pct) && positive(expected)) return expected * (pct / 100.0);
    return mining.degraded_hashrate_alert_floor_ghs;
}

bool HealthCondition::step(bool holds, std::uint64_t now_s) {
    if (!holds) {
        ticks = 0;
        alerted = false;
        return false;
    }
    if (ticks < UINT32_MAX) ++ticks;
    if (ticks < HEALTH_CONDITION_TICKS || alerted) return false;
    alerted = true;
    if (!since_at_least(now_s, last_alert_s, HEALTH_ALERT_COOLDOWN_S)) return false;
    last_alert_s = now_s;
    return true;
}

std::vector<AlertEvent> MiningHealthMonitor::tick(const HealthView& v) {
    std::vector<AlertEvent> out;
    const double h = v.hashrate_ghs;
    const bool hashing = h > HASHING_EPSILON_GHS;
    if (hashing) m_hashing_seen = true;

    const std::string status = lowered(v.pool_status);
    if (status == "alive" || status == "mining" || status == "donating" || status == "connected" ||
        status == "authorized") {
        m_pool_seen_healthy = true;
    }
    const bool pool_lost = status == "dead" || status == "disconnected";
    // Once the pool was seen healthy, the client's reconnect attempts are
    // part of the outage: it goes from "disconnected" to "connecting" and
    // back at every retry, and the pool is away until it is alive again.
    const bool pool_away = pool_lost || status == "connecting";
    // Without a pool's work every board reads zero: that is the pool's
    // fault, reported as such, not each board's.
    const bool without_work = pool_away || status == "auth_failed";

    // One step of a condition; a condition that held and no longer does is
    // reported cleared.
    auto step = [this, &v](HealthCondition& condition, bool holds, AlertKey key) {
        const bool held = condition.alerted;
        const bool raised = condition.step(holds, v.now_s);
        if (held && !condition.alerted) m_cleared.push_back(key);
        return raised;
    };
    if (step(m_pool_lost, v.mining_ready && m_pool_seen_healthy && pool_away,
             alert_key_of<alert::PoolDisconnected>())) {
        out.emplace_back(alert::PoolDisconnected{std::string(v.pool_url)});
    }
    if (v.held_off) {
        m_zero.hold();
    } else if (step(m_zero, v.mining_ready && m_hashing_seen && !hashing, alert_key_of<alert::MiningStopped>())) {
        out.emplace_back(alert::MiningStopped{pool_away
                                                  ? "hashrate fell to zero while mining is enabled (pool disconnected)"
                                                  : "hashrate fell to zero while mining is enabled"});
    }
    if (v.chains != nullptr) {
        for (const auto& c : *v.chains) {
            if (v.held_off) {
                m_boards[c.id].hold();
                continue;
            }
            const bool offline =
                v.mining_ready && !without_work && c.chips != 0 && !(c.hashrate_ghs > HASHING_EPSILON_GHS);
            if (step(m_boards[c.id], offline, alert_key_of<alert::HashboardOffline>(c.id))) {
                out.emplace_back(alert::HashboardOffline{c.id});
            }
        }
    }
    const double f = v.floor_ghs;
    if (f > 0.0 && h >= f) m_floor_reached = true;
    if (step(m_degraded, v.mining_ready && hashing && f > 0.0 && m_floor_reached && h < f,
             alert_key_of<alert::HashrateDegraded>())) {
        out.emplace_back(alert::HashrateDegraded{.observed_ghs = h, .floor_ghs = f});
    }
    return out;
}

void EnergyMeter::tick(brovand_common::clock::Instant now, const PowerReading& power) {
    const double dt = std::min(std::chrono::duration<double>(now - m_previous).count(), ENERGY_MAX_STEP_S);
    m_previous = now;
    if (positive(power.board_watts) && positive(power.watts) && dt > 0.0) m_watt_seconds += power.watts * dt;
}

brovand_api::FanState read_fan_state(const brovand_hal::fan::FanController* fans) {
    brovand_api::FanState out;
    if (fans == nullptr) return out;
    out.pwm_percent = static_cast<std::uint8_t>(std::min<std::uint32_t>(fans->uio.read_reg(brovand_hal::fan::REG_PWM0) & 0x7F, 100));
    const auto tachs = fans->read_tachometers();
    const std::uint32_t highest = tachs.empty() ? 0 : *std::ranges::max_element(tachs);
    out.rpm = highest * 60;
    for (const auto& [id, rpm] : fans->fan_rpms()) out.per_fan.push_back({id, rpm, out.pwm_percent});
    return out;
}

std::string stats_message(const brovand_api::MinerState& state, const PowerReading& power, std::uint64_t now_unix_s,
                          std::uint64_t uptime_s, double energy_kwh) {
    // The live power summary's words under the stream's names: the source
    // is the reading's label, the detail its class.
    const brovand_api::LivePowerSummary view = brovand_api::summarize_live_power(power);
    const bool live = view.live_power_available;
    // The publisher's own figure (wall watts over the smoothed hashrate), as
    // the API's power view shows it, and 0.0 as there when it has none: with
    // the hashrate gone (the pool away, boards off) it publishes none, and
    // the fading average here would give a figure that climbs without bound.
    const double efficiency_jth =
        power.efficiency_jth && std::isfinite(*power.efficiency_jth) ? *power.efficiency_jth : 0.0;
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object()
        .member("type", "stats")
        .member("timestamp", now_unix_s)
        .member("hashrate_ghs", finite_or_zero(state.hashrate_ghs))
        .member("hashrate_5s_ghs", finite_or_zero(state.hashrate_5s_ghs))
        .member("accepted", state.accepted)
        .member("rejected", state.rejected);
    w.key("chains");
    brovand_api::write_json(w, state.chains);
    w.key("fans");
    brovand_api::write_json(w, state.fans);
    w.key("pool");
    brovand_api::write_json(w, stats_pool_view(state.pool, now_unix_s));
    w.member("power_watts", live ? power.board_watts : 0.0)
        .member("wall_watts", live ? power.watts : 0.0)
        .member("efficiency_jth", live ? efficiency_jth : 0.0)
        .member("btu_h", live ? power.btu_h.value_or(power.watts * BTU_H_PER_WATT) : 0.0)
        .member("power_source", view.power_source_detail)
        .member("power_source_detail", view.power_source)
        .member("live_power_available", live)
        .member("power_modeled", view.power_modeled)
        .member("power_note", view.power_note)
        .member("power_calibrated", view.power_calibrated);
    if (view.calibration_multiplier) w.member("power_calibration_multiplier", *view.calibration_multiplier);
    if (state.watt_cap) {
        w.key("watt_cap");
        brovand_api::write_json(w, *state.watt_cap);
    }
    w.member("uptime_s", uptime_s).member("energy_kwh", energy_kwh).end_object();
    return out;
}

brovand_common::runtime::Task<void> runtime_health_task(brovand_common::sync::CancellationToken shutdown,
                                                        RuntimeHealthInputs in) {
    using brovand_common::runtime::select;
    auto ticks = brovand_common::clock::interval(*in.clock, std::chrono::seconds(1));
    MiningHealthMonitor monitor;
    EnergyMeter energy(in.clock->now());
    RecoveryLadder ladder(in.mining.recovery_ladder, in.root, in.ladder_path, in.restart, in.alerts);
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), ticks.tick());
        if (woke.index() == 0) break;

        const auto now = in.clock->now();
        const auto uptime = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - in.started).count());
        brovand_api::FanState fans = read_fan_state(in.fans.get());
        in.runtime.send_modify([&](brovand_api::MinerState& s) {
            s.uptime_s = uptime;
            s.fans.rpm = fans.rpm;
            s.fans.pwm_percent = fans.pwm_percent;
            s.fans.per_fan = std::move(fans.per_fan);
        });
        const brovand_api::MinerState state = *in.runtime.borrow();
        const PowerReading power = *in.power.borrow();

        energy.tick(now, power);
        (void)in.stats.send(stats_message(state, power, unix_seconds(in.clock->wall_now()), uptime, energy.kwh()));

        const bool curtailed = in.curtailed && in.curtailed->load();
        // Asleep on purpose, but not in a wake: the health checks speak again
        // once a wake has had their 30 ticks to complete.
        bool waking = false;
        if (curtailed && in.sleep) {
            if (auto cell = in.sleep->try_lock()) waking = (*cell)->state == brovand_thermal::SleepState::Waking;
        }
        const double expected = expected_hashrate_ghs(in.chip_spec, state.chains);
        const double floor = hashrate_floor_ghs(in.mining, expected);
        const std::string pool_url = state.pool.url.empty() ? in.pool_url : state.pool.url;
        for (AlertEvent& alert : monitor.tick({.now_s = uptime,
                                               .hashrate_ghs = state.hashrate_ghs,
                                               .pool_status = state.pool.status,
                                               .pool_url = pool_url,
                                               .chains = &state.chains,
                                               .floor_ghs = floor,
                                               .mining_ready = in.mining_ready,
                                               .held_off = (curtailed && !waking) ||
                                                           state.mining_stopped_reason.has_value()})) {
            const std::string kind(alert_kind_name(alert));
            std::string_view error = "channel closed";
            if (in.alerts) {
                auto sent = in.alerts->try_send(std::move(alert));
                if (sent) continue;
                error = sent.error().message();
            }
            BROVAND_DEBUG(TARGET, "mining-health alert dropped (alert channel full or closed)",
                          blog::text("event", kind), blog::display("error", error));
        }
        for (const AlertKey& key : monitor.take_cleared()) {
            if (in.alerts) in.alerts->clear(key);
        }
        ladder.tick({.now_s = uptime,
                     .curtailed = curtailed,
                     .degraded = monitor.degraded(),
                     .observed_ghs = state.hashrate_ghs,
                     .floor_ghs = floor,
                     .mining_ready = in.mining_ready,
                     .am1_s9 = in.am1_s9});
    }
    BROVAND_INFO(TARGET, "State publisher stopping");
}

}  // namespace brovand::daemon
