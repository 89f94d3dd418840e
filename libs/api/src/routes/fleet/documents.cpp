// The three fleet documents, built from copies of the unit's own state.
#include <brovand_api/routes/fleet/fleet.hpp>

#include "ascii_case.hpp"
#include "routes/posture/observation.hpp"

#include <brovand_api/router/host_utils.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>
#include <brovand_stratum/events.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace brovand_api::rest {

namespace {

using nlohmann::json;
using brovand_common::text::trim;
using observation::saturating_add;

// The pool status words that mean the connection is up.
bool status_means_connected(std::string_view status) {
    const std::string word = ascii_case::to_lower(trim(status));
    return word == "alive" || word == "mining" || word == "proxied" || word == "connected";
}

double usable_difficulty(double difficulty) {
    if (!std::isfinite(difficulty) || difficulty < 0.0) return 0.0;
    return difficulty;
}

json acceptance_rate(std::uint64_t accepted, std::uint64_t rejected) {
    const std::uint64_t answered = saturating_add(accepted, rejected);
    if (answered == 0) return nullptr;
    return static_cast<double>(accepted) / static_cast<double>(answered);
}

// The unit's total hashrate as the listings show it: negative or NaN read
// as 0.
double shown_hashrate_ghs(double ghs) { return std::isnan(ghs) || ghs < 0.0 ? 0.0 : ghs; }

// The listing's words for the fleet classification; a unit in a curtailment
// sleep is neither starting nor mining.
std::string_view row_status(const MinerState& miner) {
    switch (classify_pool_connection(miner)) {
        case FleetMinerStatus::Online: return "alive";
        case FleetMinerStatus::Error: return "dead";
        case FleetMinerStatus::Sleeping: break;
    }
    return boards_asleep(miner) ? "sleeping" : "starting";
}

}  // namespace

const brovand_common::decode::RecordSpec<FleetDiscoverRequest>& decode_spec(std::type_identity<FleetDiscoverRequest>) {
    namespace decode = brovand_common::decode;
    static const decode::RecordSpec<FleetDiscoverRequest> spec = decode::record<FleetDiscoverRequest>(
        "FleetDiscoverRequest", decode::UnknownKeys::Skip,
        {decode::field<&FleetDiscoverRequest::include_configured>("includeConfigured"),
         decode::field<&FleetDiscoverRequest::manual_ips>("manualIps"),
         decode::field<&FleetDiscoverRequest::hint_ips>("hintIps")});
    return spec;
}

json fleet_pool_stats_document(const MinerState& miner, const brovand_api_types::hardware_info::HardwareInfo& hardware,
                               const FleetHostFacts& host, std::uint64_t now_ms) {
    const std::uint64_t now_s = now_ms / 1000;
    const PoolState& pool = miner.pool;
    const bool connected = status_means_connected(pool.status);
    const double difficulty = usable_difficulty(pool.difficulty);
    const std::uint64_t submitted = saturating_add(miner.accepted, miner.rejected);
    const std::string active_url = brovand_stratum::redact_url(pool.url);
    const std::uint32_t connected_miners = connected ? 1 : 0;
    const std::uint32_t donating_miners = pool.donating ? 1 : 0;
    // The one miner was seen at generation time.
    const std::uint64_t last_seen_s = now_s;

    json entry = {
        {"active_pool_url", active_url},
        {"connected", connected},
        {"current_difficulty", difficulty},
        {"donating", pool.donating},
        {"donation_active_url", brovand_stratum::redact_url(pool.donation_active_url)},
        {"donation_active_worker", brovand_common::wallet_mask::mask_middle(pool.donation_active_worker)},
        {"donation_pool_index", pool.donation_pool_index},
        {"failover_switch_count", pool.failover.switch_count},
        {"host", host.ip},
        {"jobs_received", 0},
        {"last_seen_s", last_seen_s},
        {"miner_id", host.hostname},
        {"model", miner_model_string(hardware)},
        {"pending_submit_dropped", pool.failover.pending_submit_dropped},
        {"shares_accepted", miner.accepted},
        {"shares_rejected", miner.rejected},
        {"shares_submitted", submitted},
        {"shares_unresolved", pool.failover.shares_unresolved},
    };
    json pool_entry = {
        {"acceptance_rate", acceptance_rate(miner.accepted, miner.rejected)},
        {"average_difficulty", difficulty},
        {"connected_miners", connected_miners},
        {"donating_miners", donating_miners},
        {"jobs_received", 0},
        {"miner_count", 1},
        {"pool_url", trim(active_url).empty() ? std::string("unconfigured") : active_url},
        {"shares_accepted", miner.accepted},
        {"shares_rejected", miner.rejected},
        {"shares_submitted", submitted},
        {"shares_unresolved", pool.failover.shares_unresolved},
    };
    const std::uint64_t since_seen = now_s > last_seen_s ? now_s - last_seen_s : 0;
    json stats = {
        {"acceptance_rate", acceptance_rate(miner.accepted, miner.rejected)},
        {"connected_miners", connected_miners},
        {"donating_miners", donating_miners},
        {"failover_switches", pool.failover.switch_count},
        {"jobs_received", 0},
        {"miner_count", 1},
        {"pending_submit_dropped", pool.failover.pending_submit_dropped},
        {"shares_accepted", miner.accepted},
        {"shares_rejected", miner.rejected},
        {"shares_submitted", submitted},
        {"shares_unresolved", pool.failover.shares_unresolved},
        {"stale_miners", since_seen > 60 ? 1 : 0},
    };
    json doc = json::object();
    doc["generated_at_s"] = now_s;
    doc["limitations"] = {
        "This endpoint aggregates the local miner state only; it does not scan LAN peers or contact pools.",
        "shares_submitted is derived from accepted + rejected replies when no pending-submit publisher is installed.",
        "connected reflects the local pool status label and is not proof of accepted shares.",
    };
    doc["miners"] = json::array({std::move(entry)});
    doc["pools"] = json::array({std::move(pool_entry)});
    doc["schema"] = "brovand-stratum::pool_api::FleetPoolStats v1";
    doc["source"] = "local_state";
    doc["stats"] = std::move(stats);
    doc["status"] = "ok";
    return doc;
}

json fleet_discover_document(const FleetDiscoverRequest& request, const MinerState& miner,
                             const brovand_api_types::hardware_info::HardwareInfo& hardware,
                             const cgminer_luxos::PowerReading& power, const FleetHostFacts& host,
                             std::uint64_t now_ms) {
    const bool measured = power.source_detail == "pmbus_measured" || power.source_detail == "adc_measured";
    json power_watts = nullptr;
    if (power.live_power_available && measured && power.wall_watts != 0) {
        power_watts = static_cast<double>(power.wall_watts);
    }
    const double ths = shown_hashrate_ghs(miner.hashrate_ghs) / 1000.0;
    const std::string firmware =
        trim(miner.version).empty() ? std::string("BROVAos") : "BROVAos v" + miner.version;

    json unit = json::object();
    unit["firmware"] = firmware;
    unit["hashrateThs"] = std::isinf(ths) ? json(nullptr) : json(ths);
    unit["hostname"] = host.hostname;
    unit["ip"] = host.ip;
    unit["mac"] = host.mac;
    unit["model"] = miner_model_string(hardware);
    unit["powerWatts"] = std::move(power_watts);
    unit["status"] = to_string(classify_pool_connection(miner));
    unit["uptimeS"] = miner.uptime_s;

    json doc = json::object();
    doc["generated_at_ms"] = now_ms;
    doc["limitations"] = {
        "This endpoint is read-only and does not scan subnets or contact other miners.",
        "Manual IP probing remains browser-side in the dashboard until LAN discovery is linked.",
        "Status is derived from local runtime state; it is not proof of pool share acceptance.",
    };
    doc["miners"] = json::array({std::move(unit)});
    doc["request"] = {
        {"hintIps", request.hint_ips},
        {"includeConfigured", request.include_configured},
        {"manualIps", request.manual_ips},
    };
    doc["source"] = "local_state";
    doc["status"] = "ok";
    return doc;
}

std::string fleet_miners_document(const MinerState& miner,
                                  const brovand_api_types::hardware_info::HardwareInfo& hardware,
                                  const FleetHostFacts& host,
                                  const brovand_api_types::MiningPipelineSnapshot& snapshot, std::uint64_t now_ms) {
    std::optional<float> hottest;
    for (const ChainState& chain : miner.chains) {
        if (!chain.temp_c || !std::isfinite(*chain.temp_c) || *chain.temp_c <= 0.0F) continue;
        if (!hottest || *chain.temp_c > *hottest) hottest = chain.temp_c;
    }
    const double ghs = shown_hashrate_ghs(miner.hashrate_ghs);
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.key("generated_at_ms").value(now_ms);
    w.key("miners").begin_array().begin_object();
    w.member("id", trim(host.hostname).empty() ? std::string("brovaos-local") : host.hostname);
    w.member("hostname", host.hostname);
    w.member("ip", host.ip);
    w.member("model", miner_model_string(hardware));
    w.key("hashrate_ghs").value(ghs);
    w.key("temp_c").value(hottest ? static_cast<double>(*hottest) : 0.0);
    w.key("fan_pwm").value(static_cast<unsigned>(std::min<std::uint8_t>(miner.fans.pwm_percent, 100)));
    w.key("status").value(row_status(miner));
    w.key("last_seen_ms").value(now_ms);
    if (snapshot.last_share_target_difficulty) {
        w.key("pool_target_difficulty").value(*snapshot.last_share_target_difficulty);
    }
    if (snapshot.last_share_achieved_difficulty) {
        w.key("achieved_difficulty").value(*snapshot.last_share_achieved_difficulty);
    }
    w.end_object().end_array();
    w.end_object();
    return out;
}

}  // namespace brovand_api::rest
