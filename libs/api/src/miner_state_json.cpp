#include <brovand_api/miner_state_json.hpp>

namespace brovand_api {

namespace {

using brovand_common::json::Writer;

// A member written only when the value is present.
template <class T>
void member_if(Writer& w, std::string_view key, const std::optional<T>& v) {
    if (!v) return;
    w.key(key);
    if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
        w.value(*v);
    } else {
        write_json(w, *v);
    }
}

}  // namespace

PoolView pool_view(const PoolState& p) {
    PoolView v;
    v.url = p.url;
    v.status = p.status;
    v.difficulty = p.difficulty;
    v.last_share_s = p.last_share_s;
    v.protocol = p.protocol;
    v.encrypted = p.encrypted;
    v.donating = p.donating;
    v.donation_active_url = p.donation_active_url;
    v.donation_active_worker = p.donation_active_worker;
    v.donation_pool_index = p.donation_pool_index;
    v.share_efficiency = p.share_efficiency;
    v.auto_fallback_active = p.auto_fallback_active;
    v.auto_retry_sv2_after_s = p.auto_retry_sv2_after_s;
    v.auto_fallback_reason = p.auto_fallback_reason;
    v.failover = p.failover;
    v.sv2_session = p.sv2_session;
    return v;
}

void write_json(Writer& w, const ChainState& c) {
    w.begin_object()
        .member("id", c.id)
        .member("chips", c.chips)
        .member("frequency_mhz", c.frequency_mhz)
        .member("voltage_mv", c.voltage_mv)
        .member("temp_c", c.temp_c)
        .member("temp_source", c.temp_source)
        .member("hashrate_ghs", c.hashrate_ghs)
        .member("errors", c.errors)
        .member("status", c.status);
    if (c.reason) w.member("reason", *c.reason);
    w.end_object();
}

void write_json(Writer& w, const std::vector<ChainState>& chains) {
    w.begin_array();
    for (const ChainState& c : chains) write_json(w, c);
    w.end_array();
}

void write_json(Writer& w, const FanState& f) {
    w.begin_object().member("pwm", f.pwm_percent).member("rpm", f.rpm);
    if (!f.per_fan.empty()) {
        w.key("per_fan").begin_array();
        for (const FanEntry& e : f.per_fan) {
            w.begin_object().member("id", e.id).member("rpm", e.rpm).member("pwm_percent", e.pwm).end_object();
        }
        w.end_array();
    }
    w.end_object();
}

void write_json(Writer& w, const PoolView& p) {
    w.begin_object()
        .member("url", p.url)
        .member("status", p.status)
        .member("difficulty", p.difficulty)
        .member("last_share_s", p.last_share_s);
    member_if(w, "protocol", p.protocol);
    member_if(w, "encrypted", p.encrypted);
    member_if(w, "donating", p.donating);
    member_if(w, "donation_active_url", p.donation_active_url);
    member_if(w, "donation_active_worker", p.donation_active_worker);
    member_if(w, "donation_pool_index", p.donation_pool_index);
    member_if(w, "share_efficiency", p.share_efficiency);
    member_if(w, "auto_fallback_active", p.auto_fallback_active);
    member_if(w, "auto_retry_sv2_after_s", p.auto_retry_sv2_after_s);
    member_if(w, "auto_fallback_reason", p.auto_fallback_reason);
    if (p.failover) {
        w.key("failover");
        brovand_stratum::write_json(w, *p.failover);
    }
    if (p.sv2_session) {
        w.key("sv2_session");
        brovand_stratum::write_json(w, *p.sv2_session);
    }
    w.end_object();
}

void write_json(Writer& w, const ShareEfficiency& e) {
    w.begin_object()
        .member("window_s", e.window_s)
        .member("accepted_share_count", e.accepted_share_count)
        .member("accepted_difficulty_sum", e.accepted_difficulty_sum)
        .member("accepted_pool_target_difficulty_sum", e.accepted_pool_target_difficulty_sum);
    member_if(w, "achieved_difficulty_sum", e.achieved_difficulty_sum);
    w.member("estimated_wall_energy_kwh", e.estimated_wall_energy_kwh);
    member_if(w, "accepted_shares_per_kwh", e.accepted_shares_per_kwh);
    member_if(w, "accepted_difficulty_per_kwh", e.accepted_difficulty_per_kwh);
    member_if(w, "accepted_pool_target_difficulty_per_kwh", e.accepted_pool_target_difficulty_per_kwh);
    member_if(w, "achieved_difficulty_per_kwh", e.achieved_difficulty_per_kwh);
    w.member("difficulty_source", e.difficulty_source)
        .member("power_source", e.power_source)
        .member("calibrated", e.calibrated)
        .end_object();
}

void write_json(Writer& w, const PowerCapState& c) {
    w.begin_object()
        .member("cap_watts", c.cap_watts)
        .member("headroom_watts", c.headroom_watts)
        .member("overage_watts", c.overage_watts)
        .member("utilization_pct", c.utilization_pct)
        .member("throttling", c.throttling)
        .end_object();
}

std::string ShareEfficiency::to_json() const {
    std::string out;
    Writer w(out);
    write_json(w, *this);
    return out;
}

}  // namespace brovand_api
